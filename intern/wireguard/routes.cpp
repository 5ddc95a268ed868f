#include "intern/wireguard/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/platform/platform.h"
#include "intern/wireguard/host-net.h"
#include "intern/wireguard/peer-cache.h"
#include "intern/wireguard/routes-internal.h"
#include "intern/wireguard/tunnel.h"

namespace lumarest::wireguard {

namespace {

constexpr std::string_view kArea = "routes";
constexpr std::string_view kTunnelArea = "wireguard";
constexpr std::chrono::seconds kNetshLimit{10};

std::mutex& StateMu() {
  static std::mutex mu;
  return mu;
}
AllTrafficHooks& TheHooks() {
  static AllTrafficHooks h;
  return h;
}
RouteHost& TheHost() {
  static RouteHost h;
  return h;
}

AllTrafficHooks Hooks() {
  AllTrafficHooks h;
  {
    std::lock_guard lock(StateMu());
    h = TheHooks();
  }
  if (!h.AddAllTraffic)
    h.AddAllTraffic = [](const std::string& ifname) { logging::Debugf(kArea, "addAllTraffic {}: not handled", ifname); };
  if (!h.DeleteAllTraffic) h.DeleteAllTraffic = [] { logging::Debugf(kArea, "deleteAllTraffic: not handled"); };
  if (!h.SetAllTraffic)
    h.SetAllTraffic = [](bool on, const std::string& ifname, const std::vector<std::string>&) {
      logging::Debugf(kArea, "SetAllTraffic {} {}: not handled", on, ifname);
    };
  if (!h.SetMeshNetwork)
    h.SetMeshNetwork = [](const std::string& net) { logging::Debugf(kArea, "SetMeshNetwork {}: not handled", net); };
  if (!h.BypassDest)
    h.BypassDest = [](const std::string& dest) { logging::Debugf(kArea, "BypassDest {}: not handled", dest); };
  return h;
}

RouteHost Host() {
  RouteHost h;
  {
    std::lock_guard lock(StateMu());
    h = TheHost();
  }
  if (!h.RunTool) h.RunTool = platform::RunTool;
  if (!h.InterfaceAddrs) h.InterfaceAddrs = InterfaceAddrs;
  if (!h.InterfaceIndex) h.InterfaceIndex = GetInterfaceIndexByName;
  if (!h.ResolveUDP) h.ResolveUDP = [](std::string_view hp) { return ResolveUDP(hp); };
  if (!h.Config) h.Config = [] { return InjectedConfigManager().GetConfigSnapshot(); };
  return h;
}

std::string Sys32(const std::string& tool) { return platform::JoinPath(config::Dirs().system32Dir, tool); }

struct ToolRun {
  std::string output;
  std::string error;  // empty: the tool ran and exited 0
  bool ok() const { return error.empty(); }
};

ToolRun Run(const std::string& tool, const std::vector<std::string>& args, bool combine,
            std::chrono::milliseconds limit = std::chrono::milliseconds{0}) {
  auto r = Host().RunTool(Sys32(tool), args, {.timeout = limit, .combineOutput = combine});
  if (!r) return {"", r.error().Message()};
  ToolRun out{std::move(r->out), ""};
  if (r->exitCode != 0) out.error = fmt::format("exit status {}", r->exitCode);
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !IsSpace(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

// "route print" output with its CR LF line ends made plain.
std::string WithoutCR(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

bool IsMetric(std::string_view s, int& value) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size();
}

// The interface's first IPv4 address (IPv4-mapped ones count) as dotted text.
common::Result<std::string> FirstIPv4(const RouteHost& host, const std::string& ifname, bool* noSuchInterface) {
  auto addrs = host.InterfaceAddrs(ifname);
  if (!addrs) {
    if (noSuchInterface) *noSuchInterface = true;
    return addrs.error();
  }
  for (const auto& a : *addrs) {
    if (a.v4) return a.String();
    bool mapped = std::all_of(a.bytes.begin(), a.bytes.begin() + 10, [](auto b) { return b == 0; }) &&
                  a.bytes[10] == 0xff && a.bytes[11] == 0xff;
    if (mapped) return fmt::format("{}.{}.{}.{}", a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]);
  }
  return common::Error(fmt::format("interface {} has no ip address", ifname), common::ErrorKind::kNotExist);
}

// GetAddress of the host-network queries, through the replaceable host.
common::Result<std::string> InterfaceAddress(const std::string& ifname) { return FirstIPv4(Host(), ifname, nullptr); }

// Route.exe's arguments come from the configuration: only address and network texts reach it.
bool IsRouteTarget(std::string_view s) {
  if (isIPv4(s)) return true;
  auto n = IPNet::ParseCIDR(s);
  return n && n->addr.v4;
}

}  // namespace

bool InGatewayTable(std::string_view dest) { return dest == "0.0.0.0/0" || dest == "0/0"; }

bool isIPv4(std::string_view text) {
  auto a = IPAddr::Parse(text);
  if (!a) return false;
  if (a->v4) return true;
  return std::all_of(a->bytes.begin(), a->bytes.begin() + 10, [](auto b) { return b == 0; }) && a->bytes[10] == 0xff &&
         a->bytes[11] == 0xff;
}

std::vector<winRoute> parseRoutePrint(std::string_view text) {
  std::vector<winRoute> out;
  std::string plain = WithoutCR(text);
  for (auto line : Split(plain, '\n')) {
    auto f = Fields(line);
    if (f.size() < 5) continue;
    const std::size_t n = f.size();
    int metric = 0;
    if (!isIPv4(f[0]) || !isIPv4(f[1]) || !isIPv4(f[n - 2]) || !IsMetric(f[n - 1], metric)) continue;
    std::string gw;
    for (std::size_t i = 2; i < n - 2; ++i) {
      if (!gw.empty()) gw += ' ';
      gw += f[i];
    }
    if (!isIPv4(gw)) gw = "On-link";
    out.push_back({std::string(f[0]), std::string(f[1]), gw, std::string(f[n - 2]), metric});
  }
  return out;
}

std::vector<winRoute> routePrint() {
  auto r = Run("route.exe", {"print", "-4"}, false);
  if (!r.ok()) return {};
  return parseRoutePrint(r.output);
}

NetshRun netsh(const std::vector<std::string>& args) {
  auto r = Run("netsh.exe", args, true, kNetshLimit);
  NetshRun out{std::move(r.output), common::Ok()};
  if (!r.ok()) out.status = common::Error(r.error);
  return out;
}

common::Result<std::string> GetIPbyInterface(const std::string& ifname) {
  bool noIface = false;
  auto ip = FirstIPv4(Host(), ifname, &noIface);
  if (ip) return ip;
  if (noIface) return common::Error("cannot get interface: " + ip.error().Message(), ip.error().Kind());
  return common::Error("no IPv4 address found for interface: " + ifname, common::ErrorKind::kNotExist);
}

common::Result<std::vector<std::string>> IPRoutesByIface(const std::string& ifname) {
  auto ip = GetIPbyInterface(ifname);
  if (!ip) return ip.error();
  auto r = Run("route.exe", {"-4", "print"}, false);
  if (!r.ok()) return common::Error(r.error);
  std::vector<std::string> out;
  for (auto line : Split(r.output, '\n')) {
    auto f = Fields(line);
    if (f.size() < 4 || f[3] != *ip) continue;
    if (auto cidr = IPMaskToCIDR(std::string(f[0]), std::string(f[1]))) out.push_back(*cidr);
  }
  bool low = std::count(out.begin(), out.end(), tunnelHalves[0]) > 0;
  bool high = std::count(out.begin(), out.end(), tunnelHalves[1]) > 0;
  if (low && high) {
    std::erase_if(out, [](const std::string& d) { return d == tunnelHalves[0] || d == tunnelHalves[1]; });
    out.push_back("0.0.0.0/0");
  }
  return out;
}

namespace {

// Both halves of the all-traffic route on the interface address, each at least once: a duplicate of
// one half does not stand in for the other.
bool halvesIn(const std::vector<winRoute>& table, const std::string& ifaddr) {
  bool low = false, high = false;
  for (const auto& r : table) {
    if (r.Iface != ifaddr || r.Mask != "128.0.0.0") continue;
    low = low || r.Dest == "0.0.0.0";
    high = high || r.Dest == "128.0.0.0";
  }
  return low && high;
}

bool routeIn(const std::vector<winRoute>& table, const std::string& ifaddr, const std::string& dest) {
  if (InGatewayTable(dest)) return halvesIn(table, ifaddr);
  auto dd = ParseCIDRtoDotDecimal(dest);
  if (!dd) return false;
  for (const auto& r : table) {
    if (r.Dest == dd->address && r.Mask == dd->mask && r.Iface == ifaddr && (r.Gateway == "On-link" || r.Gateway == ifaddr))
      return true;
  }
  return false;
}

}  // namespace

bool hasWinHalves(const std::string& ifname) {
  auto ip = InterfaceAddress(ifname);
  if (!ip) return false;
  return halvesIn(routePrint(), *ip);
}

bool IPRouteExists(const std::string& ifname, const std::string& dest) {
  std::string d(Trim(dest));
  if (!InGatewayTable(d) && !ParseCIDRtoDotDecimal(d)) return false;
  auto ip = InterfaceAddress(ifname);
  if (!ip) return false;
  return routeIn(routePrint(), *ip, d);
}

common::Status IPRouteAdd(const std::string& ifname, const std::string& dests) {
  std::string text(Trim(dests));
  auto host = Host();
  auto index = host.InterfaceIndex(ifname);
  if (!index) {
    logging::Debugf(kArea, "Error getting interface index: {}", index.error().Message());
    return index.error();
  }
  for (auto raw : Split(text, ',')) {
    std::string item(Trim(raw));
    if (InGatewayTable(item)) {
      Hooks().AddAllTraffic(ifname);
      continue;
    }
    std::string ifaddr = InterfaceAddress(ifname).value_or("");
    auto dd = ParseCIDRtoDotDecimal(item);
    if (!dd) return dd.error();
    // Only IPv4 goes to route.exe: an IPv6 network would reach it with a meaningless dotted mask.
    if (!isIPv4(dd->address)) {
      logging::Debugf(kArea, "Route {} skipped: not IPv4", item);
      continue;
    }
    if (auto found = IPRouteGet(dd->address)) {
      if (found->Dest == dd->address && found->Mask == dd->mask && found->Iface == ifaddr) continue;
      IPRouteDelete(ifname, dd->address);
    }
    (void)Run("route.exe", {"add", dd->address, "mask", dd->mask, ifaddr, "if", std::to_string(*index)}, true);
  }
  return common::Ok();
}

common::Status IPRouteAddVia(const std::string& ifname, const std::string& dest, const std::string& gateway) {
  if (ifname.empty()) return common::Error("interface cannot be empty", common::ErrorKind::kInvalid);
  if (dest.empty()) return common::Error("subnet cannot be empty", common::ErrorKind::kInvalid);
  if (gateway.empty()) return common::Error("gateway IP cannot be empty", common::ErrorKind::kInvalid);
  if (InGatewayTable(dest)) {
    Hooks().AddAllTraffic(ifname);
    return common::Ok();
  }
  auto index = Host().InterfaceIndex(ifname);
  if (!index) return index.error().Wrap("error getting interface index");
  auto dd = ParseCIDRtoDotDecimal(dest);
  if (!dd) return dd.error().Wrap("error parsing subnet");
  if (!isIPv4(dd->address))
    return common::Error("error parsing subnet: not an IPv4 network: " + dest, common::ErrorKind::kInvalid);
  // The gateway is a peer's address from the server and becomes a route.exe argument.
  if (!isIPv4(gateway)) return common::Error("invalid gateway IP: " + gateway, common::ErrorKind::kInvalid);
  if (auto found = IPRouteGet(dd->address); found && found->Dest == dd->address && found->Mask == dd->mask) {
    logging::Debugf(kArea, "Route {} via {} already exists", dest, gateway);
    return common::Ok();
  }
  auto r = Run("route.exe", {"add", dd->address, "mask", dd->mask, gateway, "if", std::to_string(*index)}, true);
  if (r.ok()) {
    logging::Tracef(kArea, "added {} via {} on interface {}", dest, gateway, ifname);
    return common::Ok();
  }
  if (r.output.find("already exists") != std::string::npos) {
    logging::Debugf(kArea, "Route {} via {} already exists", dest, gateway);
    return common::Ok();
  }
  logging::Errorf(kArea, "Failed to add route {} via {}: {}, output: {}", dest, gateway, r.error, r.output);
  return common::Error("failed to add route via gateway: " + r.error);
}

void IPRouteDelete(const std::string& ifname, const std::string& dest) {
  std::string d(Trim(dest));
  if (InGatewayTable(d)) {
    Hooks().DeleteAllTraffic();
    return;
  }
  if (d == tunnelHalves[0] || d == tunnelHalves[1]) {
    auto index = Host().InterfaceIndex(ifname);
    if (!index) return;
    (void)netsh({"interface", "ipv4", "delete", "route", "prefix=" + d, "interface=" + std::to_string(*index),
                 "store=active"});
    return;
  }
  auto f = Fields(d);
  if (f.empty()) return;
  std::string word(f[0]);
  if (!IsRouteTarget(word)) {
    logging::Debugf(kArea, "Route not deleted for {}: not an IPv4 destination", d);
    return;
  }
  if (Run("route.exe", {"delete", word}, true).ok()) logging::Debugf(kArea, "Route deleted for {}", d);
}

common::Result<RouteLookup> IPRouteGet(const std::string& address) {
  if (!isIPv4(address))
    return common::Error("route command failed: invalid address " + address, common::ErrorKind::kInvalid);
  auto r = Run("route.exe", {"print", address}, true);
  if (!r.ok()) return common::Error("route command failed: " + r.error);
  std::string plain = WithoutCR(r.output);
  for (auto line : Split(plain, '\n')) {
    auto f = Fields(line);
    // The address as a whole column: 10.1.0.1 must not match a row of 10.1.0.10.
    if (std::find(f.begin(), f.end(), address) == f.end() || f.size() < 4) continue;
    return RouteLookup{std::string(f[0]), std::string(f[1]), std::string(f[3])};
  }
  return common::Error("route not found", common::ErrorKind::kNotExist);
}

std::set<std::string> tunnelRouteKeepSet(const models::Config& copy, const std::string& ifname) {
  std::set<std::string> keep;
  const auto& wg = copy.Wireguard;
  if (!wg.Network.empty()) keep.insert(wg.Network);
  if (auto ip = InterfaceAddress(ifname)) keep.insert(*ip + "/32");
  if (auto b = BroadcastAddr(wg.Network); !b.empty()) keep.insert(b + "/32");
  for (const auto& s : wg.Servers) {
    if (s.AllowedIPs.empty()) continue;
    keep.insert(s.AllowedIPs);
    // Each entry too: a hub with several networks would otherwise lose the routes just added for it.
    for (auto e : Split(s.AllowedIPs, ','))
      if (auto t = Trim(e); !t.empty()) keep.insert(std::string(t));
  }
  if (auto peers = GetIfcPeersShared(ifname)) {
    for (const auto& p : **peers)
      for (const auto& n : p.AllowedIPs) keep.insert(n.String());
  } else {
    logging::Tracef(kTunnelArea, "routes - failed to get WireGuard peers for route cleanup: {}", peers.error().Message());
  }
  if (copy.Routes.Enabled) {
    for (const auto& r : copy.Routes.List) {
      if (!r.Active()) continue;
      for (const auto& ip : r.ResolvedIPs) {
        if (ip.empty()) continue;
        keep.insert(ip);
        // A bare address is routed as its /32 and listed that way.
        if (ip.find('/') == std::string::npos) keep.insert(ip + "/32");
      }
    }
  }
  return keep;
}

std::vector<std::string> staleTunnelRoutes(const std::string& ifname, const std::vector<std::string>& listed,
                                           const std::string& network, const std::set<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& r : listed) {
    if (r == network) continue;
    if (r == "default" || r == "0.0.0.0") {
      logging::Warnf(kTunnelArea, "routes - {} - skipping deletion of default route '{}'", ifname, r);
      continue;
    }
    if (keep.count(r)) continue;
    out.push_back(r);
  }
  return out;
}

namespace {

// Route tool runs in flight at once while a sync adds many routes: each run is a process start, and
// a thousand of them one after the other kept a first sync going for minutes.
constexpr std::size_t kRouteWorkers = 8;

// IPRouteAdd for one IPv4 destination, with the route table already read: the lookup that would
// run the route tool again reads the table's rows for that destination instead.
void addWithTable(const std::string& ifname, int index, const std::string& ifaddr, const std::string& item,
                  const std::vector<winRoute>& table) {
  auto dd = ParseCIDRtoDotDecimal(item);
  if (!dd) return;
  for (const auto& r : table) {
    if (r.Dest != dd->address) continue;
    if (r.Mask == dd->mask && r.Iface == ifaddr) return;
    IPRouteDelete(ifname, dd->address);
    break;
  }
  (void)Run("route.exe", {"add", dd->address, "mask", dd->mask, ifaddr, "if", std::to_string(index)}, true);
}

void addAllWithTable(const std::string& ifname, int index, const std::string& ifaddr,
                     const std::vector<std::string>& items, const std::vector<winRoute>& table) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < items.size();) {
      try {
        addWithTable(ifname, index, ifaddr, items[i], table);
      } catch (const std::exception& e) {
        logging::Errorf(kArea, "Failed to add route {}: {}", items[i], e.what());
      }
    }
  };
  std::vector<std::jthread> workers;
  for (std::size_t k = 1; k < std::min(kRouteWorkers, items.size()); ++k) workers.emplace_back(work);
  work();
}

// One IPv4 network or address: what addWithTable can add without IPRouteAdd's other cases.
bool plainIPv4Dest(const std::string& d) {
  if (d.empty() || InGatewayTable(d) || d.find(',') != std::string::npos) return false;
  auto dd = ParseCIDRtoDotDecimal(d);
  return dd && isIPv4(dd->address);
}

}  // namespace

void WGRoutesUpdate(const models::Config& cfg) {
  const auto& wg = cfg.Wireguard;
  if (wg.Servers.empty()) {
    logging::Debugf(kTunnelArea, "No WireGuard servers in config file yet");
    return;
  }
  const std::string ifname = config::WgInterface();
  auto hooks = Hooks();
  auto host = Host();
  hooks.SetMeshNetwork(wg.Network);
  hooks.SetAllTraffic(cfg.AllTrafficActive(), ifname, cfg.AllTrafficDNSServers());
  // One listing of the table for the whole pass: a lookup per claim ran the route tool once per peer.
  const auto ifaddr = InterfaceAddress(ifname);
  const auto table = ifaddr ? routePrint() : std::vector<winRoute>{};
  const auto index = ifaddr && !table.empty() ? host.InterfaceIndex(ifname) : common::Result<int>(common::Error(""));
  std::set<std::string> seen;
  std::vector<std::string> batch;
  auto ensure = [&](std::string_view dest) {
    std::string d(Trim(dest));
    if (!seen.insert(d).second) return;
    if (ifaddr && routeIn(table, *ifaddr, d)) return;
    if (index && plainIPv4Dest(d)) batch.push_back(std::move(d));
    else (void)IPRouteAdd(ifname, d);
  };
  ensure(wg.Network);

  const auto& hub = wg.Servers.front();
  if (auto ep = host.ResolveUDP(hub.Endpoint)) hooks.BypassDest(ep->String());

  std::vector<const std::string*> claims = {&hub.AllowedIPs};
  for (const auto& p : wg.Peers) claims.push_back(&p.AllowedIPs);
  for (const auto* text : claims) {
    for (auto entry : Split(*text, ',')) {
      if (entry.empty()) continue;
      ensure(entry);
    }
  }
  if (!batch.empty()) addAllWithTable(ifname, *index, *ifaddr, batch, table);

  auto keep = tunnelRouteKeepSet(*host.Config(), ifname);
  auto listed = IPRoutesByIface(ifname);
  if (!listed) {
    logging::Debugf(kTunnelArea, "error getting routes: {}", listed.error().Message());
    return;
  }
  logging::Debugf(kTunnelArea, "routes - {} - found {} routes on interface", ifname, listed->size());
  for (const auto& r : staleTunnelRoutes(ifname, *listed, wg.Network, keep)) {
    logging::Debugf(kTunnelArea, "routes - {} - deleting unneeded route {}", ifname, r);
    IPRouteDelete(ifname, r);
  }
}

void SetAllTrafficHooks(AllTrafficHooks hooks) {
  std::lock_guard lock(StateMu());
  TheHooks() = std::move(hooks);
}

void SetRouteHostForTest(RouteHost host) {
  std::lock_guard lock(StateMu());
  TheHost() = std::move(host);
}

}  // namespace lumarest::wireguard
