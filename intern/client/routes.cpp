#include "intern/client/routes.h"

#include <fmt/format.h>

#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/models/json-record.h"
#include "intern/rpcclient/codec.h"
#include "pkg/gwroute/gwroute.h"

namespace lumarest::client {

namespace {

using rpcclient::Map;

// The file read again, then a copy of what the process holds; a failed read keeps the old record.
models::Config Reread() {
  auto& mgr = models::GetConfigManagerClient();
  (void)mgr.Load();
  return mgr.GetConfigCopyClient();
}

std::string Joined(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

common::Status CheckGatewayName(const models::Config& cfg, const std::string& name) {
  const auto available = AvailableGateways(cfg);
  if (available.empty()) return common::Error("no gateways available");
  for (const auto& id : available)
    if (GatewayNameMatches(name, id)) return {};
  return common::Error(fmt::format("unknown gateway '{}' (available: {})", name, Joined(available)));
}

common::Status Send(const RouteSession& s, const std::string& method, const Map& args) {
  auto r = s.rpc.ElevateCallAgent(method, args);
  if (!r) return r.error();
  return {};
}

void Print(const RouteSession& s, const std::string& text) { s.out << text << std::flush; }

}  // namespace

std::vector<std::string> AvailableGateways(const models::Config& cfg) {
  std::vector<std::string> out;
  for (const auto& p : cfg.Wireguard.Peers)
    if (p.NetworkGateway) out.push_back(p.NodeID);
  return out;
}

bool GatewayNameMatches(const std::string& name, const std::string& nodeID) {
  if (name == nodeID) return true;
  if (nodeID.size() > name.size() && nodeID.compare(0, name.size(), name) == 0 && nodeID[name.size()] == '.')
    return true;
  return name.size() > nodeID.size() && name.compare(0, nodeID.size(), nodeID) == 0 && name[nodeID.size()] == '.';
}

common::Status UpdateRoutesOnAgent(const RouteSession& s, bool enabled, const std::string& gateway,
                                   std::vector<models::Route> list) {
  models::Routes record{.Enabled = enabled, .Gateway = gateway, .List = std::move(list)};
  logging::Debugf("cli", "Updating routes on agent: {}", models::json::ToText(record, -1));
  if (auto st = Send(s, "Daemon.UpdateRoutes", {{"Routes", rpcclient::Value(std::move(record))}}); !st.ok()) {
    logging::Debugf("cli", "Daemon.UpdateRoutes failed: {}", st.Message());
    return st;
  }
  return {};
}

common::Status AddRoute(const RouteSession& s, const std::string& dest, const std::string& gateway) {
  const models::Config cfg = Reread();
  std::string via = gateway;
  if (!via.empty()) {
    if (auto st = CheckGatewayName(cfg, via); !st.ok()) return st;
  } else {
    via = cfg.Routes.Gateway;
    if (via.empty()) {
      const auto available = AvailableGateways(cfg);
      if (available.empty())
        return common::Error("no gateway available - use 'lumarest routes gateway <node>' to set one");
      via = available.front();
    }
  }
  if (auto st = Send(s, "Daemon.AddRoute", {{"Dest", dest}, {"Gateway", via}}); !st.ok()) return st;
  if (gwroute::NormalizeDest(dest) == models::kAllTrafficDest) {
    Print(s, fmt::format("All Internet traffic now goes through {}\n", via));
  } else {
    Print(s, fmt::format("Route set: {} via {}\n", dest, via));
  }
  return {};
}

common::Status RemoveRoute(const RouteSession& s, const std::string& dest) {
  if (auto st = Send(s, "Daemon.RemoveRoute", {{"Dest", dest}}); !st.ok()) return st;
  if (gwroute::NormalizeDest(dest) == models::kAllTrafficDest) {
    Print(s, "All-traffic off: Internet traffic goes out directly\n");
  } else {
    Print(s, fmt::format("Removed route: {}\n", dest));
  }
  return {};
}

common::Status ClearRoutes(const RouteSession& s) {
  const models::Config cfg = Reread();
  for (const auto& r : cfg.Routes.List)
    if (auto st = Send(s, "Daemon.RemoveRoute", {{"Dest", r.Dest}}); !st.ok())
      return common::Error(fmt::format("failed to remove route {}: {}", r.Dest, st.Message()));
  if (auto st = UpdateRoutesOnAgent(s, false, "", {}); !st.ok()) return st;
  Print(s, "Cleared all routes\n");
  return {};
}

common::Status ShowRouteGateway(const RouteSession& s) {
  const models::Config cfg = Reread();
  if (!cfg.Routes.Gateway.empty()) {
    Print(s, fmt::format("Gateway: {}\n", cfg.Routes.Gateway));
    return {};
  }
  Print(s, "Gateway: (none)\n");
  if (const auto available = AvailableGateways(cfg); !available.empty())
    Print(s, fmt::format("Available: {}\n", Joined(available)));
  return {};
}

common::Status ListAvailableGateways(const RouteSession& s) {
  const auto available = AvailableGateways(Reread());
  Print(s, available.empty() ? std::string("Available: (none)\n") : fmt::format("Available: {}\n", Joined(available)));
  return {};
}

common::Status SetRouteGateway(const RouteSession& s, const std::string& name) {
  const models::Config cfg = Reread();
  if (!name.empty())
    if (auto st = CheckGatewayName(cfg, name); !st.ok()) return st;
  if (auto st = UpdateRoutesOnAgent(s, cfg.Routes.Enabled, name, cfg.Routes.List); !st.ok()) return st;
  Print(s, name.empty() ? std::string("Cleared default gateway\n") : fmt::format("Set default gateway: {}\n", name));
  return {};
}

common::Status ListRoutes(const RouteSession& s) {
  const models::Config cfg = models::GetConfigManagerClient().GetConfigCopyClient();
  const auto& routes = cfg.Routes;
  std::string text = fmt::format("Routes feature: {}\n", routes.Enabled ? "enabled" : "disabled");
  if (!routes.Gateway.empty()) text += fmt::format("Network gateway: {}\n", routes.Gateway);
  if (routes.List.empty()) {
    Print(s, text + "No routes configured\n");
    return {};
  }
  text += "\n" + fmt::format("{:<30} {:<20} {:<40} {:<8}\n", "Destination", "Gateway", "Resolved IPs", "Status");
  for (const auto& r : routes.List) {
    const std::string gateway = r.Gateway.empty() ? routes.Gateway : r.Gateway;
    const char* status = r.Enabled ? "enabled" : "disabled";
    if (r.ResolvedIPs.empty()) {
      text += fmt::format("{:<30} {:<20} {:<40} {:<8}\n", r.Dest, gateway, "(resolving...)", status);
      continue;
    }
    text += fmt::format("{:<30} {:<20} {:<40} {:<8}\n", r.Dest, gateway, r.ResolvedIPs.front(), status);
    for (std::size_t i = 1; i < r.ResolvedIPs.size(); ++i)
      text += fmt::format("{:<30} {:<20} {:<40}\n", "", "", r.ResolvedIPs[i]);
  }
  Print(s, text);
  return {};
}

common::Status EnableRoutes(const RouteSession& s, bool on) {
  models::Routes record = models::GetConfigManagerClient().GetConfigCopyClient().Routes;
  record.Enabled = on;
  if (auto st = Send(s, "Daemon.UpdateRoutes", {{"Routes", rpcclient::Value(std::move(record))}}); !st.ok())
    return st;
  Print(s, on ? "Routes enabled\n" : "Routes disabled\n");
  return {};
}

common::Status EnableRoute(const RouteSession& s, const std::string& dest) {
  if (auto st = Send(s, "Daemon.EnableRoute", {{"Dest", dest}}); !st.ok()) return st;
  Print(s, dest == "all" ? std::string("Enabled all routes\n") : fmt::format("Enabled route: {}\n", dest));
  return {};
}

common::Status DisableRoute(const RouteSession& s, const std::string& dest) {
  if (auto st = Send(s, "Daemon.DisableRoute", {{"Dest", dest}}); !st.ok()) return st;
  Print(s, dest == "all" ? std::string("Disabled all routes\n") : fmt::format("Disabled route: {}\n", dest));
  return {};
}

common::Status PauseAllTraffic(const RouteSession& s) {
  auto r = s.rpc.ElevateCallAgent("Daemon.PauseAllTraffic", {});
  if (!r) return common::Error(fmt::format("could not pause Lumarest: {}", r.error().Message()));
  std::string text = "Lumarest is paused until you sign in to the network.\n";
  const std::string* signIn = rpcclient::Get<std::string>(*r, "SignIn");
  if (signIn && !signIn->empty()) {
    text += fmt::format("Sign in at: {}\n", *signIn);
  } else {
    text += "Open any web page to reach the network's sign-in page.\n";
  }
  Print(s, text);
  return {};
}

}  // namespace lumarest::client
