#pragma once
// Readers and builders of what LAN devices and arp.exe send back. Everything here is pure and
// bounded: input over its limit is an error, never a partial read of a huge buffer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::discovery {

// One row of `arp.exe -a`.
struct ArpEntry {
  std::string ip;
  std::string mac;  // lower case, colon form
  bool operator==(const ArpEntry&) const = default;
};

inline constexpr std::size_t kMaxArpBytes = 1 << 20;
inline constexpr std::size_t kMaxArpRows = 8192;
// Datagrams are read into this much; a longer answer is refused.
inline constexpr std::size_t kMaxAnswerBytes = 512;
inline constexpr std::size_t kMaxProbeMatchBytes = 64 * 1024;
inline constexpr int kMaxXmlDepth = 32;
inline constexpr std::size_t kMaxProbeMatches = 64;
// A DNS name's labels, and the pointers followed while reading it.
inline constexpr int kMaxNameLabels = 127;
inline constexpr std::size_t kMaxNameBytes = 255;

// Rows of the English display (CRLF or LF lines); type columns are not read.
common::Result<std::vector<ArpEntry>> ParseArpOutput(std::string_view text);

// Only letters, digits, blank, "-", "_" and "." may come from the network into a device name.
bool HasOnlyHostnameBytes(std::string_view name);
// Not an address, not a serial-number-like hex run, 2 to 63 bytes.
bool IsValidHostname(std::string_view name);

// The 50-byte node status request for "*".
std::array<std::uint8_t, 50> BuildNetBIOSRequest();
// The first workstation or server name of a node status answer, lower case; empty when none.
common::Result<std::string> ParseNetBIOSResponse(std::span<const std::uint8_t> msg);

// "40.1.168.192.in-addr.arpa" for 192.168.1.40; empty for anything but dotted IPv4.
std::string BuildReverseName(std::string_view ipv4);
// A PTR question for name, no flags set.
common::Result<std::vector<std::uint8_t>> BuildMDNSQuery(std::string_view name);
// The data name of the first answer, labels joined by "."; empty when there is none.
common::Result<std::string> ParseMDNSResponse(std::span<const std::uint8_t> msg);
// Reads a possibly compressed name at offset; only backward pointers are followed.
common::Result<std::string> ReadDNSName(std::span<const std::uint8_t> msg, std::size_t offset);
// The host name an mDNS answer gives: ".local" and a final dot dropped, lower case, and checked for
// its bytes. Empty when nothing usable is left.
std::string MDNSHostname(std::string_view name);
// The short host name of a reverse-DNS answer; empty for router-like or generated names.
std::string ReverseDNSHostname(std::string_view name);

// The replies to one WS-Discovery probe.
struct ProbeMatches {
  std::string relatesTo;           // the probe's message ID that this answers
  std::vector<std::string> hosts;  // host part of each match's first service address, in order
};
common::Result<ProbeMatches> ParseProbeMatches(std::string_view xml);

// Dotted IPv4 to a host-order number.
std::optional<std::uint32_t> ParseIPv4(std::string_view text);
std::string FormatIPv4(std::uint32_t ip);

}  // namespace lumarest::discovery
