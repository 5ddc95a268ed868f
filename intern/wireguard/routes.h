#pragma once
// The IPv4 route table as route.exe and netsh.exe show and change it, and the routes of the tunnel
// interface that follow the configuration. IPv4 only. A destination covering the whole IPv4 space
// never reaches route.exe: it goes to the all-traffic hooks, which use the two half-space routes.
//
// No state of its own beyond the hooks; callers that need route changes serialised hold their own
// locks (the agent's all-traffic lock).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/result.h"
#include "intern/models/config.h"
#include "intern/platform/process.h"
#include "intern/wireguard/ipnet.h"

namespace lumarest::wireguard {

// One row of the IPv4 route table as route.exe prints it.
struct winRoute {
  std::string Dest;
  std::string Mask;
  std::string Gateway;  // a dotted address, or "On-link"
  std::string Iface;    // the interface's own address, not its name or index
  int Metric = 0;

  bool operator==(const winRoute&) const = default;
};

inline const std::vector<std::string> tunnelHalves = {"0.0.0.0/1", "128.0.0.0/1"};

// "0.0.0.0/0" or "0/0".
bool InGatewayTable(std::string_view dest);
// An IPv4 address, also in IPv4-mapped IPv6 form.
bool isIPv4(std::string_view text);
// The route rows of a "route print" text (LF or CR LF), in output order.
std::vector<winRoute> parseRoutePrint(std::string_view text);
// The rows of "route print -4"; empty when the tool fails.
std::vector<winRoute> routePrint();

struct NetshRun {
  std::string output;  // standard output and error together
  common::Status status;
};
// netsh.exe with the arguments, killed after 10 seconds.
NetshRun netsh(const std::vector<std::string>& args);

// The interface's first IPv4 address.
common::Result<std::string> GetIPbyInterface(const std::string& ifname);
// The destinations routed on the interface in CIDR form, the two all-traffic halves reported
// together as "0.0.0.0/0".
common::Result<std::vector<std::string>> IPRoutesByIface(const std::string& ifname);
// Both all-traffic halves on the interface's address.
bool hasWinHalves(const std::string& ifname);
// For a destination other than the whole space: an on-link route of exactly that destination and
// mask on the interface. Absent whenever unsure (a route through another gateway counts as absent).
bool IPRouteExists(const std::string& ifname, const std::string& dest);
// Comma-separated CIDR destinations, on-link on the interface. An equal route is left alone, a
// differing one for the same address replaced; the first item that is no CIDR text stops the rest.
common::Status IPRouteAdd(const std::string& ifname, const std::string& dests);
// One destination through a gateway on the interface; a route of that destination and mask is
// left as it is, whatever its gateway.
common::Status IPRouteAddVia(const std::string& ifname, const std::string& dest, const std::string& gateway);
// Deletes a destination; the halves through netsh on the interface. Failures are silent.
void IPRouteDelete(const std::string& ifname, const std::string& dest);

struct RouteLookup {
  std::string Dest;
  std::string Mask;
  std::string Iface;
};
// The first row "route print <address>" shows for the address; "route not found" without one.
common::Result<RouteLookup> IPRouteGet(const std::string& address);

// Brings the tunnel interface's routes in line with the configuration: the overlay network, the
// first hub's and every peer's allowed networks, the all-traffic state, the hub endpoint's bypass;
// and deletes the routes on the interface that nothing claims. Failures are logged.
void WGRoutesUpdate(const models::Config& cfg);

// Where the all-traffic mode and the uplink bypass plug in. An unset hook logs at debug level and
// does nothing.
struct AllTrafficHooks {
  std::function<void(const std::string& ifname)> AddAllTraffic;
  std::function<void()> DeleteAllTraffic;
  std::function<void(bool on, const std::string& ifname, const std::vector<std::string>& dnsServers)> SetAllTraffic;
  std::function<void(const std::string& network)> SetMeshNetwork;
  std::function<void(const std::string& hostPort)> BypassDest;
};
void SetAllTrafficHooks(AllTrafficHooks hooks);

// What the route operations ask of the host; tests replace members (an empty one is the real call).
struct RouteHost {
  using RunToolFn = std::function<common::Result<platform::ToolResult>(
      const std::string& path, const std::vector<std::string>& args, const platform::ToolOptions& options)>;
  RunToolFn RunTool;
  std::function<common::Result<std::vector<IPAddr>>(const std::string& ifname)> InterfaceAddrs;
  std::function<common::Result<int>(const std::string& ifname)> InterfaceIndex;
  std::function<common::Result<UdpEndpoint>(std::string_view hostPort)> ResolveUDP;
  std::function<std::shared_ptr<const models::Config>()> Config;
};
void SetRouteHostForTest(RouteHost host);

}  // namespace lumarest::wireguard
