#pragma once
// The host's listening TCP sockets (Windows: the extended TCP tables; Linux: a sock_diag dump of the
// listeners, or /proc/net/tcp and tcp6 where the kernel has no such dump).
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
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

#ifndef _WIN32
// Each Linux source alone, for tests and benchmarks. The sock_diag one fails with kNotExist where the
// kernel has no such dump (no socket, or a family refused); ListeningTcp reads /proc in its place.
common::Result<std::vector<ListeningSocket>> SockDiagListeningTcp();
common::Result<std::vector<ListeningSocket>> ProcListeningTcp();
#endif

// One extended TCP table (owner-process rows) as the kernel hands it over; family 2 or 23.
// A count promising more rows than the bytes hold is an error, not a partial list.
common::Result<std::vector<ListeningSocket>> ParseTcpTable(const std::uint8_t* data, std::size_t size, int family);
// The text of /proc/net/tcp (v6 false) or /proc/net/tcp6: the rows in state LISTEN.
common::Result<std::vector<ListeningSocket>> ParseProcNetTcp(std::string_view text, bool v6);

// One read's worth of a sock_diag dump (Linux netlink, inet_diag messages): the LISTEN rows in
// order, and whether the dump's end message came. Every message must carry the request's sequence
// number and our socket's port id. An error message from the kernel (or an end message carrying
// one) is an error, and its errno goes to *kernelError when asked for; so is any malformed message.
struct SockDiagBatch {
  std::vector<ListeningSocket> sockets;
  bool done = false;
};
common::Result<SockDiagBatch> ParseSockDiagListeners(const std::uint8_t* data, std::size_t size, std::uint32_t seq,
                                                     std::uint32_t portId, int* kernelError = nullptr);

// Reads one dump to its end message, a datagram per call of read. read fills at most room bytes and
// returns the datagram's whole length (more than room: it was cut short, an error); 0 is a read that
// brought nothing. Past maxBytes in all or maxReads reads without the end, the dump is refused.
// *firstReplyError: the kernel's errno when the very first read answered the request with an error
// (the kernel refusing the dump itself, not failing halfway), else 0.
struct SockDiagLimits {
  std::size_t maxBytes = 32 * 1024 * 1024;
  std::size_t maxReads = 1 << 16;
  std::size_t room = 64 * 1024;
};
using SockDiagRead = std::function<common::Result<std::size_t>(std::uint8_t* buf, std::size_t room)>;
common::Result<std::vector<ListeningSocket>> ReadSockDiagDump(const SockDiagRead& read, std::uint32_t seq,
                                                              std::uint32_t portId, int* firstReplyError,
                                                              const SockDiagLimits& limits = {});

}  // namespace lumarest::platform
