#include "intern/relay/relay-routes.h"

#include <mutex>

#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/routes/routes.h"
#include "intern/wireguard/routes.h"

namespace lumarest::relay {

namespace {

std::mutex opsMu;
RouteOps& TheOps() {
  static RouteOps* o = new RouteOps();
  return *o;
}

std::string WithLength(const std::string& net) { return net.find('/') == std::string::npos ? net + "/32" : net; }

}  // namespace

void SetRouteOps(RouteOps ops) {
  std::lock_guard lock(opsMu);
  TheOps() = std::move(ops);
}

RouteOps CurrentRouteOps() {
  RouteOps o;
  {
    std::lock_guard lock(opsMu);
    o = TheOps();
  }
  if (!o.Exists) o.Exists = wireguard::IPRouteExists;
  if (!o.AddVia) o.AddVia = wireguard::IPRouteAddVia;
  if (!o.Delete) o.Delete = wireguard::IPRouteDelete;
  if (!o.SetMeshNetwork) o.SetMeshNetwork = [](const std::string&) { logging::Debugf("routes", "SetMeshNetwork: no hook"); };
  if (!o.CleanupBypass) o.CleanupBypass = [] { logging::Debugf("routes", "CleanupBypass: no hook"); };
  if (!o.Interface) o.Interface = config::WgInterface;
  auto& at = o.AllTraffic;
  if (!at.Apply)
    at.Apply = [](const std::string& ifname, const std::string& via) {
      (void)wireguard::IPRouteAddVia(ifname, std::string(models::kAllTrafficDest), via);
    };
  if (!at.Remove) at.Remove = [](const std::string& ifname) { wireguard::IPRouteDelete(ifname, std::string(models::kAllTrafficDest)); };
  if (!at.IsOn) at.IsOn = [](const std::string& ifname) { return wireguard::IPRouteExists(ifname, std::string(models::kAllTrafficDest)); };
  if (!at.Report)
    at.Report = [](bool on, const std::string&, const std::vector<std::string>&) {
      logging::Debugf("routes", "SetAllTraffic {}: no hook", on);
    };
  return o;
}

bool RouteExists(const RouteOps& ops, const std::string& ifname, const std::string& dest) {
  return dest == models::kAllTrafficDest ? ops.AllTraffic.IsOn(ifname) : ops.Exists(ifname, dest);
}

common::Status RouteAddVia(const RouteOps& ops, const std::string& ifname, const std::string& dest,
                           const std::string& via) {
  if (dest != models::kAllTrafficDest) return ops.AddVia(ifname, dest, via);
  ops.AllTraffic.Apply(ifname, via);
  return common::Ok();
}

void RouteDelete(const RouteOps& ops, const std::string& ifname, const std::string& dest) {
  if (dest == models::kAllTrafficDest) {
    ops.AllTraffic.Remove(ifname);
  } else {
    ops.Delete(ifname, dest);
  }
}

std::string findGatewaySecureIP(const models::Config& cfg, std::string_view gateway) {
  const models::Peer* p = routes::findPeer(cfg, gateway);
  return p ? p->SecureIP : std::string();
}

void UpdateRelayRoutes(const models::Config& cfg) {
  bool any = false;
  for (const auto& r : cfg.Routes.List) any = any || r.Enabled;
  if (!cfg.Routes.Enabled || !any) {
    logging::Debugf("routes", "no route enabled, skipping updates");
    return;
  }
  const RouteOps ops = CurrentRouteOps();
  const std::string ifname = ops.Interface();
  ops.SetMeshNetwork(cfg.Wireguard.Network);
  int installed = 0;
  for (const auto& r : cfg.Routes.List) {
    if (!r.Active()) {
      logging::Debugf("routes", "route {} -> {} is disabled", r.Dest, r.Gateway);
      continue;
    }
    if (r.Gateway.empty()) {
      logging::Warnf("routes", "route {} has no gateway configured", r.Dest);
      continue;
    }
    const std::string via = findGatewaySecureIP(cfg, r.Gateway);
    if (via.empty()) {
      logging::Warnf("routes", "route {}: gateway {} not found in peers", r.Dest, r.Gateway);
      continue;
    }
    for (const auto& ip : r.ResolvedIPs) {
      if (ip.empty()) continue;
      const std::string net = WithLength(ip);
      if (RouteExists(ops, ifname, net)) {
        logging::Tracef("routes", "route {} already exists", net);
        continue;
      }
      if (auto st = RouteAddVia(ops, ifname, net, via); !st.ok()) {
        logging::Warnf("routes", "failed to add route {} via {}: {}", net, via, st.Message());
      } else {
        logging::Debugf("routes", "installed route {} via {} dev {}", net, via, ifname);
        ++installed;
      }
    }
  }
  if (installed > 0) logging::Infof("routes", "installed {} routes", installed);
}

void CleanupRoutes(const models::Config& cfg) {
  const RouteOps ops = CurrentRouteOps();
  if (cfg.Routes.Enabled) {
    const std::string ifname = ops.Interface();
    for (const auto& r : cfg.Routes.List) {
      if (r.Active()) continue;
      for (const auto& ip : r.ResolvedIPs) {
        if (ip.empty()) continue;
        const std::string net = WithLength(ip);
        if (RouteExists(ops, ifname, net)) {
          RouteDelete(ops, ifname, net);
          logging::Debugf("routes", "removed route {}", net);
        }
      }
    }
  }
  ops.CleanupBypass();
}

}  // namespace lumarest::relay
