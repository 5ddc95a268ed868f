#pragma once
// The IPv4 DNS servers this host's resolver asks, so that a lookup can be sent to them directly
// and kept within a deadline of its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::platform {

inline constexpr std::size_t kMaxDnsServers = 8;
// A resolver file or a hosts file is small; a larger one is refused.
inline constexpr std::size_t kMaxResolverFileBytes = 256 * 1024;

// In the resolver's order, without repeats, IPv4 only (host order), at most kMaxDnsServers.
// Linux: "nameserver" lines of /etc/resolv.conf; Windows: the servers of the adapters that are up.
// An unreadable configuration gives an error; no servers give an empty list.
common::Result<std::vector<std::uint32_t>> SystemDnsServers4();

// The "nameserver" lines of resolv.conf text that hold a dotted IPv4 address.
std::vector<std::uint32_t> ParseResolvConf(std::string_view text);

// Reads a whole small file; more than maxBytes is an error, not a partial read.
common::Result<std::string> ReadSmallFile(const std::string& path, std::size_t maxBytes);

}  // namespace lumarest::platform
