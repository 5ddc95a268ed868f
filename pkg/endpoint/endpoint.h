#pragma once
// Address literals and the test of whether an endpoint can be dialled from outside its own
// network. Parsing is our own so that both builds read addresses the same way.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumarest::endpoint {

struct Addr {
  bool v6 = false;
  // IPv4 in the first four bytes; IPv4-mapped IPv6 literals are read as IPv4.
  std::array<std::uint8_t, 16> bytes{};

  int Bits() const { return v6 ? 128 : 32; }
  bool operator==(const Addr&) const = default;
};

struct Prefix {
  Addr addr;
  int bits = 0;
  bool Contains(const Addr& a) const;
};

// An IPv4 dotted quad (no leading zeros) or an IPv6 literal without a zone.
std::optional<Addr> ParseAddr(std::string_view text);
// "addr/bits"; the address need not be the network's first.
std::optional<Prefix> ParsePrefix(std::string_view text);

// The host of "host:port" or "[v6]:port"; the whole text when it has no port form.
std::string_view HostPart(std::string_view endpoint);

// True when the endpoint's host is an address literal that cannot be reached from outside:
// loopback, private, link-local, link-local multicast or shared address space (100.64.0.0/10).
bool IsUndialable(std::string_view endpoint);

}  // namespace lumarest::endpoint
