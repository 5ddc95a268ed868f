#include "intern/routes/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>

#include "intern/logging/logging.h"
#include "intern/netwk/dial.h"
#include "intern/wireguard/host-net-query.h"
#include "pkg/endpoint/endpoint.h"

namespace lumarest::routes {

namespace {

std::mutex depsMu;
Deps& TheDeps() {
  static Deps* d = new Deps();
  return *d;
}
Deps CurrentDeps() {
  std::lock_guard lock(depsMu);
  return TheDeps();
}

common::Result<std::vector<std::string>> Subnets(std::string_view dest) {
  auto d = CurrentDeps();
  return d.Subnets ? d.Subnets(dest) : netwk::NameToSubnets32(dest);
}

std::vector<std::string> LookupIPv4(const std::string& host) {
  auto d = CurrentDeps();
  auto r = d.LookupIPv4 ? d.LookupIPv4(host, kLookupLimit) : netwk::SystemLookup(host, kLookupLimit);
  if (!r) return {};
  return netwk::ForNetwork("ip4", *r);
}

common::TimePoint Now() {
  auto d = CurrentDeps();
  return d.Clock ? d.Clock->Now() : common::RealClock()->Now();
}

std::int64_t UnixSeconds(common::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

std::string ListText(const std::vector<std::string>& items) { return "[" + fmt::format("{}", fmt::join(items, " ")) + "]"; }

// The host of a URL, without user, port or brackets; empty when there is none.
std::string UrlHost(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// The host of host:port, else the whole text.
std::string EndpointHost(std::string_view ep) {
  std::string host, port;
  if (netwk::SplitHostPort(ep, host, port)) return host;
  return std::string(ep);
}

bool AllTrafficOn(const models::Routes& r) {
  if (!r.Enabled) return false;
  return std::any_of(r.List.begin(), r.List.end(),
                     [](const models::Route& x) { return x.Enabled && x.Dest == gwroute::kAllTraffic; });
}

bool SameSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::set<std::string> old(b.begin(), b.end());
  return std::all_of(a.begin(), a.end(), [&](const std::string& x) { return old.count(x) > 0; });
}

}  // namespace

void SetDepsForTest(Deps deps) {
  std::lock_guard lock(depsMu);
  TheDeps() = std::move(deps);
}

const models::Peer* findPeer(const models::Config& cfg, std::string_view name) {
  const std::string want = Lower(name);
  for (const auto& p : cfg.Wireguard.Peers) {
    if (EqualFold(p.PrivateDNS, name) || EqualFold(p.NodeID, name)) return &p;
    if (!p.PrivateDNS.empty()) {
      std::string dns = Lower(p.PrivateDNS);
      if (dns.substr(0, dns.find('.')) == want) return &p;
    }
    if (EqualFold(p.Name, name)) return &p;
  }
  return nullptr;
}

std::vector<gwroute::Claim> Claims(const models::Routes& routes) {
  std::vector<gwroute::Claim> out;
  for (const auto& r : routes.List) out.push_back({r.Dest, r.ResolvedIPs});
  return out;
}

common::Status checkControlPlane(const models::Config& cfg, const std::vector<std::string>& nets) {
  std::vector<endpoint::Prefix> parsed;
  for (const auto& n : nets)
    if (auto p = gwroute::ParseNet(n)) parsed.push_back(*p);
  if (auto mesh = endpoint::ParsePrefix(cfg.Wireguard.Network)) {
    for (const auto& p : parsed)
      if (p.Contains(mesh->addr) || mesh->Contains(p.addr))
        return common::Error(fmt::format("route overlaps the Lumarest network {}", cfg.Wireguard.Network));
  }
  std::map<std::string, std::string> labels;
  if (auto h = UrlHost(cfg.ConfigServer); !h.empty()) labels[h] = "the Lumarest server";
  for (const auto& s : cfg.Wireguard.Servers) labels[EndpointHost(s.Endpoint)] = "the Lumarest hub";
  for (const auto& p : cfg.Wireguard.Peers) {
    if (!p.RelayHost) continue;
    for (const auto* ep : {&p.Endpoint, &p.DiscoveredEndpoint, &p.PublicEndpoint})
      labels[EndpointHost(*ep)] = "the relay host " + p.Name;
  }
  for (const auto& [host, label] : labels) {
    if (host.empty()) continue;
    std::vector<std::string> addrs;
    if (endpoint::ParseAddr(host)) {
      addrs.push_back(host);
    } else {
      addrs = LookupIPv4(host);
    }
    for (const auto& a : addrs) {
      auto addr = endpoint::ParseAddr(a);
      if (!addr) continue;
      if ((!addr->v6 && addr->bytes[0] == 127) || (addr->v6 && *addr == *endpoint::ParseAddr("::1"))) continue;
      for (const auto& p : parsed)
        if (p.Contains(*addr))
          return common::Error(
              fmt::format("route covers {} ({}); routing it through the tunnel would cut this device off", label, a));
    }
  }
  return common::Ok();
}

DestNets ResolveDest(std::string_view dest) {
  if (dest.empty()) return common::Error("destination cannot be empty");
  return Subnets(gwroute::NormalizeDest(dest));
}

common::Status AddRoute(models::Config& cfg, std::string_view destText, std::string_view gatewayText) {
  if (destText.empty()) return common::Error("destination cannot be empty");
  return AddRoute(cfg, destText, gatewayText, Subnets(gwroute::NormalizeDest(destText)));
}

common::Status AddRoute(models::Config& cfg, std::string_view destText, std::string_view gatewayText,
                        const DestNets& nets) {
  if (destText.empty()) return common::Error("destination cannot be empty");
  std::string dest = gwroute::NormalizeDest(destText);
  if (gwroute::IsForbiddenAll(dest)) return common::Error("IPv6 all-traffic (::/0) is not supported yet");
  const bool all = dest == gwroute::kAllTraffic;
  if (all && cfg.Wireguard.Self && cfg.Wireguard.Self->NetworkGateway)
    return common::Error(
        "a gateway cannot send all its traffic through another gateway. Turn off the gateway first");
  std::string gw(gatewayText);
  if (gw.empty()) gw = cfg.Routes.Gateway;
  if (gw.empty()) return common::Error("no default gateway set - use 'lumarest route gateway <node>' first");
  const models::Peer* peer = findPeer(cfg, gw);
  if (!peer) return common::Error(fmt::format("gateway '{}' not found in peer list", gw));
  if (!peer->NetworkGateway) return common::Error(fmt::format("peer '{}' is not configured as a network gateway", gw));
  const std::string nodeID = peer->NodeID;
  if (!nets) return common::Error(fmt::format("failed to resolve destination '{}': {}", dest, nets.error().Message()));
  if (!all) {
    if (auto st = checkControlPlane(cfg, *nets); !st.ok()) return st;
  }
  if (auto st = gwroute::CheckPrefixes(dest, *nets, "", Claims(cfg.Routes)); !st.ok()) return st;

  models::Route route;
  route.Dest = dest;
  route.Gateway = nodeID;
  route.ResolvedIPs = *nets;
  route.ResolvedAt = UnixSeconds(Now());
  route.Enabled = true;
  auto it = std::find_if(cfg.Routes.List.begin(), cfg.Routes.List.end(),
                         [&](const models::Route& r) { return r.Dest == dest; });
  if (it != cfg.Routes.List.end()) {
    *it = route;
    logging::Infof("routes", "Replaced route: {} via {}", dest, nodeID);
  } else {
    cfg.Routes.List.push_back(route);
    logging::Infof("routes", "Added route: {} via {} ({} IPs)", dest, nodeID, nets->size());
  }
  cfg.Routes.Enabled = true;
  if (cfg.Routes.Gateway.empty()) {
    cfg.Routes.Gateway = nodeID;
    logging::Debugf("routes", "Set default gateway to {}", nodeID);
  }
  return common::Ok();
}

common::Status RemoveRoute(models::Config& cfg, std::string_view dest) {
  std::vector<models::Route> kept;
  for (const auto& r : cfg.Routes.List)
    if (r.Dest != dest) kept.push_back(r);
  if (kept.size() == cfg.Routes.List.size()) return common::Error(fmt::format("route for '{}' not found", dest));
  cfg.Routes.List = std::move(kept);
  if (cfg.Routes.List.empty()) cfg.Routes.Enabled = false;
  logging::Infof("routes", "Removed route: {}", dest);
  return common::Ok();
}

std::vector<std::string> CleanupOrphanedRoutes(models::Config& cfg) {
  std::vector<std::string> dropped;
  if (!cfg.Routes.Enabled || cfg.Routes.List.empty()) return dropped;
  std::vector<models::Route> kept;
  for (const auto& r : cfg.Routes.List) {
    const std::string& gw = r.Gateway.empty() ? cfg.Routes.Gateway : r.Gateway;
    if (!gw.empty() && !findPeer(cfg, gw)) {
      dropped.push_back(fmt::format("{} (gateway: {})", r.Dest, gw));
    } else {
      kept.push_back(r);
    }
  }
  if (dropped.empty()) return dropped;
  cfg.Routes.List = std::move(kept);
  logging::Debugf("routes", "Removed {} orphaned routes: {}", dropped.size(), ListText(dropped));
  if (cfg.Routes.List.empty()) {
    cfg.Routes.Enabled = false;
    cfg.Routes.Gateway.clear();
  }
  return dropped;
}

Resolved ResolveRouteNames(const models::Routes& routes) {
  Resolved out;
  if (!routes.Enabled) return out;
  for (const auto& r : routes.List)
    if (!wireguard::IsIPOrCIDR(r.Dest) && !out.count(r.Dest)) out.emplace(r.Dest, Subnets(r.Dest));
  return out;
}

void RefreshRoutes(models::Config& cfg) { RefreshRoutes(cfg, ResolveRouteNames(cfg.Routes)); }

void RefreshRoutes(models::Config& cfg, const Resolved& resolved) {
  if (!cfg.Routes.Enabled) return;
  for (auto& r : cfg.Routes.List) {
    if (wireguard::IsIPOrCIDR(r.Dest)) continue;
    auto found = resolved.find(r.Dest);
    if (found == resolved.end()) continue;
    const auto& nets = found->second;
    if (!nets) {
      logging::Warnf("routes", "Failed to refresh route {}: {}", r.Dest, nets.error().Message());
      continue;
    }
    const auto now = Now();
    if (r.Seen.empty())
      for (const auto& a : r.ResolvedIPs) r.Seen[a] = UnixSeconds(now);
    auto held = gwroute::HoldAddresses(r.Seen, *nets, now, kAddressHold);
    if (!SameSet(held, r.ResolvedIPs)) {
      logging::Tracef("routes", "Route {} IPs changed: {} -> {}", r.Dest, ListText(r.ResolvedIPs), ListText(held));
      r.ResolvedIPs = std::move(held);
      r.ResolvedAt = UnixSeconds(now);
    }
  }
}

common::Status CheckGatewayAllTraffic(bool wasGateway, bool willBeGateway, const models::Routes& before,
                                      const models::Routes& after) {
  if (!willBeGateway || !AllTrafficOn(after)) return common::Ok();
  if (wasGateway && AllTrafficOn(before)) return common::Ok();
  if (wasGateway)
    return common::Error(
        "a gateway cannot send all its traffic through another gateway. Turn off the gateway first");
  return common::Error(
      "a device that sends all its traffic through another gateway cannot be a gateway. Turn off the all-traffic "
      "route first");
}

}  // namespace lumarest::routes
