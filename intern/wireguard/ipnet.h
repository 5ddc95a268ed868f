#pragma once
// IP networks and UDP endpoints as the device and the configuration carry them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::wireguard {

// An IPv4 or IPv6 address: 4 or 16 bytes in network order.
struct IPAddr {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = true;

  bool operator==(const IPAddr&) const = default;
  std::string String() const;
  bool IsLoopback() const;
  static std::optional<IPAddr> Parse(std::string_view text);
};

// A network (address masked to its prefix) or, where the device reports it, an address with prefix.
struct IPNet {
  IPAddr addr;
  int prefix = 32;

  bool operator==(const IPNet&) const = default;
  // CIDR form "10.1.0.0/16".
  std::string String() const;
  // Parses "a/b"; the address is masked to the network address.
  static common::Result<IPNet> ParseCIDR(std::string_view text);
};

// An IP address and a port.
struct UdpEndpoint {
  IPAddr ip;
  std::uint16_t port = 0;

  bool operator==(const UdpEndpoint&) const = default;
  // "1.2.3.4:51820", "[fd00::1]:51820"
  std::string String() const;
  // IP literal and port only ("1.2.3.4:5", "[::1]:5").
  static std::optional<UdpEndpoint> Parse(std::string_view text);
};

// Comma-separated list: blanks trimmed, empty entries skipped, a bare address becomes /32,
// unreadable entries skipped.
std::vector<IPNet> ParseIPList(std::string_view text);
// "[]" or "[10.0.0.1/32, 10.1.0.0/16]".
std::string FormatIPNets(const std::vector<IPNet>& nets);
// Same number of entries and every entry of b is among a's, compared in CIDR form.
bool IPNetsEqual(const std::vector<IPNet>& a, const std::vector<IPNet>& b);
// Every entry of b is among a's.
bool ContainsIPNets(const std::vector<IPNet>& a, const std::vector<IPNet>& b);

// Host and port to an IP address and port; a host name is looked up (IPv4 first).
common::Result<UdpEndpoint> ResolveUDP(std::string_view hostPort);

}  // namespace lumarest::wireguard
