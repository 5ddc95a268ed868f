#pragma once
// The host's listening TCP sockets (Windows: the extended TCP tables; Linux: /proc/net/tcp and tcp6).
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::platform {

struct ListeningSocket {
  std::array<std::uint8_t, 16> ip{};  // IPv4 in IPv4-mapped form
  bool hasIP = true;
  int port = 0;
  // Listening on every address: no address, 0.0.0.0 or ::.
  bool Wildcard() const;
  bool operator==(const ListeningSocket&) const = default;
};

// The IPv4 table's listeners, then the IPv6 table's; an error of either table and no list.
common::Result<std::vector<ListeningSocket>> ListeningTcp();

// One extended TCP table (owner-process rows) as the kernel hands it over; family 2 or 23.
// A count promising more rows than the bytes hold is an error, not a partial list.
common::Result<std::vector<ListeningSocket>> ParseTcpTable(const std::uint8_t* data, std::size_t size, int family);
// The text of /proc/net/tcp (v6 false) or /proc/net/tcp6: the rows in state LISTEN.
common::Result<std::vector<ListeningSocket>> ParseProcNetTcp(std::string_view text, bool v6);

}  // namespace lumarest::platform
