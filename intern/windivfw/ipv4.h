#pragma once
// IPv4 addresses as host-order numbers, and the packet field access of the gateway's loops.
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumarest::windivfw {

// Strict dotted quad: four decimal parts 0-255, no leading zeros, nothing else.
std::optional<std::uint32_t> ParseIPv4(std::string_view text);
std::string FormatIPv4(std::uint32_t ip);

// An address for a log line: it becomes text only when the line is written, so a packet whose
// trace lines are off formats nothing.
struct IPv4Text {
  std::uint32_t addr;
};
// How many addresses were written as text so far (by either form above).
std::uint64_t AddressesFormatted();
namespace detail {
extern std::atomic<std::uint64_t> addressesFormatted;
}

struct Network {
  std::uint32_t addr = 0;  // masked
  std::uint32_t mask = 0;
  int prefix = 0;
  bool Contains(std::uint32_t ip) const { return (ip & mask) == addr; }
  std::uint32_t Broadcast() const { return addr | ~mask; }
  std::string String() const { return FormatIPv4(addr) + "/" + std::to_string(prefix); }
};

// "a.b.c.d/n"; the error text says why, like a CIDR parser would.
struct NetworkParse {
  std::optional<Network> net;
  std::string error;
};
NetworkParse ParseNetwork(std::string_view text);

namespace pkt {

inline std::uint16_t Get16(std::span<const std::uint8_t> p, std::size_t off) {
  return static_cast<std::uint16_t>(p[off] << 8 | p[off + 1]);
}
inline std::uint32_t Get32(std::span<const std::uint8_t> p, std::size_t off) {
  return std::uint32_t(Get16(p, off)) << 16 | Get16(p, off + 2);
}
inline void Put16(std::span<std::uint8_t> p, std::size_t off, std::uint16_t v) {
  p[off] = static_cast<std::uint8_t>(v >> 8);
  p[off + 1] = static_cast<std::uint8_t>(v);
}
inline void Put32(std::span<std::uint8_t> p, std::size_t off, std::uint32_t v) {
  Put16(p, off, static_cast<std::uint16_t>(v >> 16));
  Put16(p, off + 2, static_cast<std::uint16_t>(v));
}

// RFC 1624: the checksum at off after a 16-bit word of what it covers went from old to now.
inline void Adjust16(std::span<std::uint8_t> p, std::size_t off, std::uint16_t old, std::uint16_t now) {
  std::uint32_t sum = static_cast<std::uint16_t>(~Get16(p, off));
  sum += static_cast<std::uint16_t>(~old);
  sum += now;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  Put16(p, off, static_cast<std::uint16_t>(~sum));
}
inline void Adjust32(std::span<std::uint8_t> p, std::size_t off, std::uint32_t old, std::uint32_t now) {
  Adjust16(p, off, static_cast<std::uint16_t>(old >> 16), static_cast<std::uint16_t>(now >> 16));
  Adjust16(p, off, static_cast<std::uint16_t>(old), static_cast<std::uint16_t>(now));
}

inline bool MoreFragments(std::span<const std::uint8_t> p) { return (Get16(p, 6) & 0x2000) != 0; }
inline bool LaterFragment(std::span<const std::uint8_t> p) { return (Get16(p, 6) & 0x1fff) != 0; }

}  // namespace pkt

}  // namespace lumarest::windivfw

template <>
struct fmt::formatter<lumarest::windivfw::IPv4Text> : fmt::formatter<fmt::string_view> {
  template <typename Ctx>
  auto format(lumarest::windivfw::IPv4Text a, Ctx& ctx) const {
    lumarest::windivfw::detail::addressesFormatted.fetch_add(1, std::memory_order_relaxed);
    const std::uint32_t ip = a.addr;
    return fmt::format_to(ctx.out(), "{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
  }
};
