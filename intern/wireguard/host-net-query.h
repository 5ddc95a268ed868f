#pragma once
// What the agent asks the host about its network: the default route and interface, the ARP cache,
// private-range checks, listening sockets, whether the Internet answers, the network category of
// an interface and the DNS cache. Stateless apart from the ARP table; every query reads the host
// afresh.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/platform/adapters.h"
#include "intern/platform/listening.h"
#include "intern/platform/process.h"
#include "intern/wireguard/ipnet.h"

namespace lumarest::wireguard {

// ---- pure readers of tool output (LF or CR LF)

// "netsh interface ipv4 show route": the gateway of the first "0.0.0.0/0" row; empty without one.
std::string ParseNetshDefaultGateway(std::string_view text);
// "route print 0.0.0.0": the gateway of the first row naming 0.0.0.0 that is not on-link.
std::string ParseRoutePrintDefaultGateway(std::string_view text);

struct ArpEntry {
  std::string ip;
  std::string mac;  // lower case, colon-separated
  bool operator==(const ArpEntry&) const = default;
};
// "arp -a": the dynamic rows, in output order.
std::vector<ArpEntry> ParseArpOutput(std::string_view text);

// ---- default route and interface

std::string GetDefaultGateway();
bool IsDefaultRoute();
// Checks once a second (on the injected clock) until a default gateway shows or n seconds have
// passed; a stop ends the wait at once. The checks' own time counts toward the n seconds.
bool WaitForNetwork(int n, std::stop_token stop = {});
// The decision of GetDefaultInterfaceName over a listed host.
common::Result<std::string> ChooseDefaultInterface(const std::vector<platform::Adapter>& adapters,
                                                   const std::string& gateway);
common::Result<std::string> GetDefaultInterfaceName();

struct DefaultInterface {
  std::string name;
  std::string mac;
  std::string address;  // address with prefix; empty when unknown
};
DefaultInterface GetDefaultInterface();
std::optional<IPAddr> GetDefaultIP();
// Network address and prefix length texts; both empty on failure.
std::pair<std::string, std::string> GetDefaultNetwork();

// ---- ARP cache

common::Status ArpCacheUpdate();
std::string ArpGetIp(const std::string& mac);
std::string ArpGetMAC(const std::string& ip);

// ---- address texts

bool IsIPOrCIDR(std::string_view text);
common::Result<IPNet> ParseCIDRtoIPNet(std::string_view network);
bool IsRFC1918(std::string_view address);
bool IsLocalIP(std::string_view address);
bool SameRFC1918Class(std::string_view a, std::string_view b);

// ---- Internet, listening sockets, network category, DNS cache

struct InternetProbe {
  std::string ip;
  std::uint16_t port = 0;
  std::chrono::milliseconds timeout{0};
};
// 1.1.1.1:53 and :443 with a second each, then 8.8.8.8:53 and :443 with four seconds each.
const std::vector<InternetProbe>& DefaultInternetProbes();
bool IsInternetUp();

common::Result<std::vector<platform::ListeningSocket>> ListeningTCP();
// The wanted ports listened on at ip (or on every address), ascending, each once.
std::vector<int> ReachablePorts(const std::vector<platform::ListeningSocket>& listeners, const std::string& ip,
                                const std::vector<int>& wanted);

common::Result<std::string> GetNetworkProfile(const std::string& alias);
common::Status SetNetworkProfile(const std::string& alias, bool isPublic);

// Failures are logged, never fatal: the name-resolution rule works without it.
void flushDNSCache();

// ---- reachability probes (the host's routing as it is: no bypass hook)

// An IP literal, or a host name of letters, digits, "-" and "." that never begins with "-": what may
// reach a tool's argument list as a host.
bool IsSafeHostArgument(std::string_view host);
// True at the first line that shows an echo reply.
bool parseOutput(std::string_view pingOutput);
// One echo request through ping.exe, a second to answer. A host that fails IsSafeHostArgument is
// refused without running the tool.
common::Result<bool> PingFast(const std::string& host);
// "udp": whether binding the port on every address fails. Otherwise: whether a TCP connection to
// the local host on the port is made within a second.
bool IsPortInUse(const std::string& network, int port);
struct TCPingResult {
  bool connected = false;
  double seconds = 0;
};
// One IPv4 TCP connection attempt with the time-out; the host must be an IPv4 literal.
TCPingResult TCPing(const std::string& host, int port, std::chrono::milliseconds timeout);
// The name without its first three labels when it has more than four; empty otherwise.
std::string dnsZone(std::string_view name);

// ---- the host as these queries see it; tests replace members (an empty one is the real call)
struct HostNetDeps {
  using RunToolFn = std::function<common::Result<platform::ToolResult>(
      const std::string& path, const std::vector<std::string>& args, const platform::ToolOptions& options)>;
  RunToolFn RunTool;
  std::function<common::Result<std::vector<platform::Adapter>>()> Adapters;
  std::function<common::Result<std::vector<platform::ListeningSocket>>()> ListeningTcp;
  std::function<common::Status()> FlushDnsCache;
  std::function<common::Status(const std::string& ip, std::uint16_t port, std::chrono::milliseconds timeout)> Connect;
  // The bypass's socket hook, called before each probe connection.
  std::function<void(const std::string& network, const std::string& address)> DialControl;
  std::shared_ptr<common::Clock> Clock;
  std::vector<InternetProbe> InternetProbes;  // empty: the defaults
};
// Another host: the ARP table starts empty again.
void SetHostNetDeps(HostNetDeps deps);

}  // namespace lumarest::wireguard
