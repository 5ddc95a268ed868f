#include "cmd/lumarest/daemon/routes/route-methods.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "cmd/lumarest/daemon/routes/route-change.h"
#include "cmd/lumarest/daemon/routes/route-jobs.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/models/json-record.h"
#include "intern/relay/relay-routes.h"
#include "intern/routes/routes.h"
#include "intern/rpcclient/codec.h"
#include "intern/wireguard/device-ops.h"
#include "intern/wireguard/routes.h"
#include "pkg/gwroute/gwroute.h"

namespace lumarest::daemonroutes {

namespace {

using daemonrpc::Map;
using Reply = common::Result<Map>;

struct Context {
  RouteMethodDeps deps;

  common::TaskGroup& Tasks() const { return deps.tasks ? *deps.tasks : common::BackgroundTasks(); }

  common::Status Apply(models::Config& cfg, const std::string& gateway, const std::vector<std::string>& added,
                       const std::vector<std::string>& removed) const {
    return deps.applyRouteChange ? deps.applyRouteChange(cfg, gateway, added, removed)
                                 : ApplyRouteChange(cfg, gateway, added, removed);
  }

  // Runs fn under the all-traffic lock on its own task; the reply has gone out by then.
  void Start(const std::string& name, std::function<void()> fn) const {
    if (!Tasks().Start(name, [fn = std::move(fn)](std::stop_token) {
          std::lock_guard lock(daemon::tunnel::allTrafficMu);
          fn();
        }))
      logging::Debugf("daemon", "{}: not applied, the agent is stopping", name);
  }
};

bool IsGateway(const models::Config& cfg) { return cfg.Wireguard.Self && cfg.Wireguard.Self->NetworkGateway; }

std::string GatewayOf(const models::Routes& routes, const models::Route& r) {
  return r.Gateway.empty() ? routes.Gateway : r.Gateway;
}

void SaveConfig() {
  if (auto st = models::GetConfigManager().Save(); !st.ok())
    logging::Errorf("daemon", "routes - saving the configuration: {}", st.Message());
}

common::Result<models::Routes> RoutesArg(const Map& args) {
  auto it = args.find("Routes");
  if (it == args.end()) return common::Error("missing Routes in args");
  if (const auto* r = it->second.As<models::Routes>()) return *r;
  auto plain = rpcclient::ToPlainJson(it->second);
  if (!plain) return common::Error(fmt::format("error marshaling routes data: {}", plain.error().Message()));
  models::Routes out;
  if (auto st = models::json::Decode(*plain, out, "Routes"); !st.ok())
    return common::Error(fmt::format("error unmarshaling routes: {}", st.Message()));
  return out;
}

// Every gateway's allowed networks recomputed from the device's and the route records.
void RefreshGateways(const Context& c) {
  logging::Debugf("daemon", "routes - updating AllowedIPs for route changes");
  models::Config cfg = models::GetConfigCopy();
  const relay::RouteOps ops = relay::CurrentRouteOps();
  const std::string ifname = ops.Interface();
  std::set<std::string> routeIPs;
  for (const auto& r : cfg.Routes.List) routeIPs.insert(r.ResolvedIPs.begin(), r.ResolvedIPs.end());

  for (auto& peer : cfg.Wireguard.Peers) {
    if (!peer.NetworkGateway) continue;
    std::vector<std::string> start;
    common::Result<std::vector<std::string>> current =
        c.deps.deviceAllowed ? c.deps.deviceAllowed(peer.PublicKey)
                             : [&]() -> common::Result<std::vector<std::string>> {
      auto d = wireguard::GetPeer(ifname, peer.PublicKey);
      if (!d) return d.error();
      std::vector<std::string> out;
      for (const auto& n : d->AllowedIPs) out.push_back(n.String());
      return out;
    }();
    if (current) {
      start = *current;
      logging::Debugf("daemon", "routes - preserving {} existing IPs for {}", start.size(), peer.Name);
    } else {
      for (const auto& n : wireguard::ParseIPList(peer.SecureIP)) start.push_back(n.String());
      logging::Debugf("daemon", "routes - could not read current IPs for {}, starting fresh: {}", peer.Name,
                      current.error().Message());
    }
    std::vector<std::string> wanted;
    if (cfg.Routes.Enabled)
      for (const auto& r : cfg.Routes.List)
        if (r.Active() && (r.Gateway == peer.NodeID || r.Gateway == peer.Name))
          wanted.insert(wanted.end(), r.ResolvedIPs.begin(), r.ResolvedIPs.end());
    const std::set<std::string> wantedSet(wanted.begin(), wanted.end());
    std::vector<std::string> list;
    std::set<std::string> seen;
    for (const auto& n : start)
      if ((!routeIPs.count(n) || wantedSet.count(n)) && seen.insert(n).second) list.push_back(n);
    for (const auto& n : wanted) {
      for (const auto& net : wireguard::ParseIPList(n))
        if (seen.insert(net.String()).second) list.push_back(net.String());
    }
    common::Status st;
    if (c.deps.setAllowed) {
      st = c.deps.setAllowed(peer.PublicKey, list);
    } else {
      std::vector<wireguard::IPNet> nets;
      for (const auto& n : list)
        for (const auto& net : wireguard::ParseIPList(n)) nets.push_back(net);
      st = wireguard::SetAllowedIPs(ifname, peer.PublicKey, nets);
    }
    if (!st.ok()) logging::Warnf("daemon", "routes - setting allowed IPs of {}: {}", peer.Name, st.Message());
    peer.AllowedIPs = fmt::format("{}", fmt::join(list, ","));
  }
  if (c.deps.afterRefresh) {
    c.deps.afterRefresh(cfg);
  } else {
    wireguard::WGRoutesUpdate(cfg);
    daemon::tunnel::UpdateIPv6Blocks(cfg);
    ops.AllTraffic.Report(cfg.AllTrafficActive(), ifname, cfg.AllTrafficDNSServers());
  }
  SaveConfig();
  logging::Infof("daemon", "routes - route changes applied");
}

Reply UpdateRoutes(const Context& c, const Map& args) {
  auto in = RoutesArg(args);
  if (!in) return in.error();
  models::Routes next = std::move(*in);
  std::vector<models::Route> kept;
  for (auto& r : next.List) {
    if (!r.ResolvedIPs.empty() || r.Dest.empty()) {
      kept.push_back(std::move(r));
    } else {
      logging::Warnf("daemon", "Skipping route with no resolved IPs - Dest: {}", r.Dest);
    }
  }
  next.List = std::move(kept);
  {
    auto& mgr = models::GetConfigManager();
    models::Config* live = mgr.GetConfigInstance();
    std::unique_lock lock(models::ConfigLock);
    (void)mgr.LoadWhileLocked();
    const bool gw = IsGateway(*live);
    if (auto st = routes::CheckGatewayAllTraffic(gw, gw, live->Routes, next); !st.ok()) return st.error();
    live->Routes = std::move(next);
    if (auto st = mgr.SaveWhileLocked(); !st.ok()) return st.error();
    c.Start("route refresh", [c] { RefreshGateways(c); });
  }
  return Map{};
}

Reply AddRouteMethod(const Context& c, const Map& args) {
  const auto* destArg = rpcclient::Get<std::string>(args, "Dest");
  if (!destArg) return common::Error("missing or invalid Dest");
  const std::string dest = gwroute::NormalizeDest(*destArg);
  const auto* gwArg = rpcclient::Get<std::string>(args, "Gateway");
  if (!gwArg) return common::Error("missing or invalid Gateway");
  const std::string given = *gwArg;
  // Looked up before the lock: a slow resolver must not hold up every configuration reader.
  const routes::DestNets nets = routes::ResolveDest(dest);
  auto& mgr = models::GetConfigManager();
  models::Config* live = mgr.GetConfigInstance();
  std::unique_lock lock(models::ConfigLock);
  std::optional<std::string> previous;
  for (const auto& r : live->Routes.List)
    if (r.Dest == dest) {
      previous = GatewayOf(live->Routes, r);
      break;
    }
  if (auto st = routes::AddRoute(*live, dest, given, nets); !st.ok()) return st.error();
  if (auto st = mgr.SaveWhileLocked(); !st.ok()) return st.error();
  c.Start("route set", [c, dest, given, previous] {
    logging::Debugf("daemon", "Route set - applying changes for {} via {}", dest, given);
    models::Config cfg = models::GetConfigCopy();
    std::string gateway;
    std::vector<std::string> resolved;
    for (const auto& r : cfg.Routes.List)
      if (r.Dest == dest) {
        gateway = r.Gateway;
        resolved = r.ResolvedIPs;
        break;
      }
    if (previous && *previous != gateway) {
      logging::Debugf("daemon", "Route gateway changed from {} to {} - updating both gateways", *previous, gateway);
      if (auto st = c.Apply(cfg, *previous, {}, {}); !st.ok())
        logging::Errorf("daemon", "Failed to update old gateway {}: {}", *previous, st.Message());
    }
    if (!gateway.empty()) {
      if (auto st = c.Apply(cfg, gateway, resolved, {}); !st.ok())
        logging::Errorf("daemon", "Failed to update new gateway {}: {}", gateway, st.Message());
    }
    SaveConfig();
  });
  return Map{};
}

Reply RemoveRouteMethod(const Context& c, const Map& args) {
  const auto* destArg = rpcclient::Get<std::string>(args, "Dest");
  if (!destArg) return common::Error("missing or invalid Dest");
  const std::string dest = gwroute::NormalizeDest(*destArg);
  auto& mgr = models::GetConfigManager();
  models::Config* live = mgr.GetConfigInstance();
  std::unique_lock lock(models::ConfigLock);
  std::string gateway;
  std::vector<std::string> resolved;
  for (const auto& r : live->Routes.List)
    if (r.Dest == dest) {
      gateway = GatewayOf(live->Routes, r);
      resolved = r.ResolvedIPs;
      break;
    }
  if (auto st = routes::RemoveRoute(*live, dest); !st.ok()) return st.error();
  if (auto st = mgr.SaveWhileLocked(); !st.ok()) return st.error();
  if (!gateway.empty() && !resolved.empty())
    c.Start("route remove", [c, gateway, resolved] {
      logging::Debugf("daemon", "Route removed - applying changes for gateway {}", gateway);
      models::Config cfg = models::GetConfigCopy();
      if (auto st = c.Apply(cfg, gateway, {}, resolved); !st.ok()) {
        logging::Errorf("daemon", "Failed to apply route removal: {}", st.Message());
      } else {
        SaveConfig();
      }
    });
  return Map{};
}

// Enable and disable differ only in the direction, the conflict test and their texts.
Reply SwitchRoute(const Context& c, const Map& args, bool enable) {
  const auto* destArg = rpcclient::Get<std::string>(args, "Dest");
  if (!destArg) return common::Error("missing or invalid Dest");
  const std::string dest = *destArg;
  const bool all = dest == "all";
  const char* verb = enable ? "enable" : "disable";
  auto& mgr = models::GetConfigManager();
  models::Config* live = mgr.GetConfigInstance();
  std::unique_lock lock(models::ConfigLock);
  if (enable) {
    models::Routes candidate = live->Routes;
    for (auto& r : candidate.List)
      if (all || r.Dest == dest) r.Enabled = true;
    const bool gw = IsGateway(*live);
    if (auto st = routes::CheckGatewayAllTraffic(gw, gw, live->Routes, candidate); !st.ok()) return st.error();
  }
  if (all) {
    for (auto& r : live->Routes.List) r.Enabled = enable;
    if (auto st = mgr.SaveWhileLocked(); !st.ok()) return st.error();
    c.Start(fmt::format("route {} all", verb), [c, enable, verb] {
      models::Config cfg = models::GetConfigCopy();
      // Every route's addresses through a gateway, not only its first route's: the system routes
      // of the others would otherwise stay (disable) or never come (enable).
      std::vector<std::string> order;
      std::map<std::string, std::vector<std::string>> addresses;
      for (const auto& r : cfg.Routes.List) {
        const std::string gw = GatewayOf(cfg.Routes, r);
        if (gw.empty()) continue;
        auto [it, fresh] = addresses.try_emplace(gw);
        if (fresh) order.push_back(gw);
        for (const auto& ip : r.ResolvedIPs)
          if (std::find(it->second.begin(), it->second.end(), ip) == it->second.end()) it->second.push_back(ip);
      }
      const std::vector<std::string> none;
      for (const auto& gw : order) {
        const auto& ips = addresses.at(gw);
        if (auto st = c.Apply(cfg, gw, enable ? ips : none, enable ? none : ips); !st.ok())
          logging::Errorf("daemon", "Failed to apply route {} for gateway {}: {}", verb, gw, st.Message());
      }
      SaveConfig();
    });
    return Map{};
  }
  models::Route* route = nullptr;
  for (auto& r : live->Routes.List)
    if (r.Dest == dest) {
      route = &r;
      break;
    }
  if (!route) return common::Error(fmt::format("route for '{}' not found", dest));
  route->Enabled = enable;
  const std::string gateway = GatewayOf(live->Routes, *route);
  const std::vector<std::string> resolved = route->ResolvedIPs;
  if (auto st = mgr.SaveWhileLocked(); !st.ok()) return st.error();
  if (!gateway.empty() && !resolved.empty())
    c.Start(fmt::format("route {}", verb), [c, enable, verb, gateway, resolved] {
      logging::Debugf("daemon", "Route {} - applying changes for gateway {}", enable ? "enabled" : "disabled", gateway);
      models::Config cfg = models::GetConfigCopy();
      const std::vector<std::string> none;
      if (auto st = c.Apply(cfg, gateway, enable ? resolved : none, enable ? none : resolved); !st.ok()) {
        logging::Errorf("daemon", "Failed to apply route {}: {}", verb, st.Message());
      } else {
        SaveConfig();
      }
    });
  return Map{};
}

}  // namespace

void RegisterRouteMethods(daemonrpc::MethodTable& methods, RouteMethodDeps deps) {
  auto c = std::make_shared<const Context>(Context{std::move(deps)});
  methods.Register("Daemon.UpdateRoutes",
                   [c](const Map& args, const platform::PipeCaller&) { return UpdateRoutes(*c, args); });
  methods.Register("Daemon.AddRoute",
                   [c](const Map& args, const platform::PipeCaller&) { return AddRouteMethod(*c, args); });
  methods.Register("Daemon.RemoveRoute",
                   [c](const Map& args, const platform::PipeCaller&) { return RemoveRouteMethod(*c, args); });
  methods.Register("Daemon.EnableRoute",
                   [c](const Map& args, const platform::PipeCaller&) { return SwitchRoute(*c, args, true); });
  methods.Register("Daemon.DisableRoute",
                   [c](const Map& args, const platform::PipeCaller&) { return SwitchRoute(*c, args, false); });
  methods.Register("Daemon.GetRoutes", [](const Map&, const platform::PipeCaller&) -> Reply {
    const models::Config* live = models::GetConfigManager().GetConfigInstance();
    std::shared_lock lock(models::ConfigLock);
    models::Routes copy = live->Routes;
    return Map{{"Routes", rpcclient::Value(std::move(copy))}};
  });
}

}  // namespace lumarest::daemonroutes
