#pragma once
// Server dialling around the tunnel: name lookup with the uplink resolver and the host cache
// as fall-backs, address choice by network, and the helpers built on it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::netwk {

// A resolver: host name to address texts, within a limit.
using Resolver = std::function<common::Result<std::vector<std::string>>(const std::string& host,
                                                                        std::chrono::milliseconds limit)>;

inline constexpr std::chrono::milliseconds kLookupTimeout{2000};
inline constexpr std::chrono::milliseconds kUplinkLookupTimeout{3000};
inline constexpr std::size_t kMaxKnownHosts = 32;

// The operating system's resolver (IPv4 and IPv6 answers).
common::Result<std::vector<std::string>> SystemLookup(const std::string& host, std::chrono::milliseconds limit);

// The socket hook of the agent's own dialers: called with the network and the destination
// address before each connection; never fails a dial. A no-op until the bypass installs one.
using DialControl = std::function<void(const std::string& network, const std::string& address)>;
void SetBypassDialControl(DialControl hook);
void BypassDialControl(const std::string& network, const std::string& address);

// The uplink adapter's IPv4 DNS servers while the all-traffic bypass runs (empty otherwise).
void SetUplinkDNSFunc(std::function<std::vector<std::string>()> fn);
// A resolver that asks the first uplink DNS server directly, or none.
std::optional<Resolver> UplinkResolver();

// Tests: replace the system resolver (nullptr restores it) and the cache file's folder.
void SetSystemResolverForTest(Resolver r);
void SetHostCacheFileForTest(const std::string& path);

common::Result<std::vector<std::string>> LookupHost(const std::string& host, const Resolver* resolver = nullptr);
std::vector<std::string> ForNetwork(std::string_view network, const std::vector<std::string>& addresses);
void RememberHost(const std::string& host, const std::vector<std::string>& addresses);
std::vector<std::string> RememberedHost(const std::string& host);
std::string HostCacheFile();

// "host:port" split as the dialler does; false when it does not split.
bool SplitHostPort(std::string_view hostPort, std::string& host, std::string& port);
// The address and port joined, an address with a colon in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);
bool IsIPLiteral(std::string_view host);

// What ServerDialContext dials for (network, host:port), in order. An address that does not
// split or whose host is a literal comes back unchanged. Errors: "dial <network>: <lookup error>",
// "no <network> address for <host>".
common::Result<std::vector<std::string>> DialTargets(const std::string& network, const std::string& address,
                                                     const Resolver* resolver = nullptr);

struct UDPAddr {
  std::string ip;
  int port = 0;
  std::string String() const { return JoinHostPort(ip, std::to_string(port)); }
};
common::Result<UDPAddr> ResolveUDP(const std::string& hostPort);

// The central service's web domain that a bare server name is completed with.
extern const std::string ServiceDomain;
common::Result<std::string> NormalizeConfigServer(std::string_view text);
common::Result<std::vector<std::string>> NameToSubnets32(std::string_view text);

}  // namespace lumarest::netwk
