#include "cmd/lumarest/daemon/routes/route-change.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "cmd/lumarest/daemon/routes/route-jobs.h"
#include "intern/logging/logging.h"
#include "intern/models/peer-state.h"
#include "intern/relay/relay-routes.h"
#include "intern/wireguard/device-ops.h"
#include "pkg/endpoint/endpoint.h"

namespace lumarest::daemonroutes {

namespace {

std::mutex hooksMu;
RouteChangeHooks& TheHooks() {
  static RouteChangeHooks* h = new RouteChangeHooks();
  return *h;
}

std::vector<std::string> Texts(const std::vector<wireguard::IPNet>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(n.String());
  return out;
}

// An overlay address the server handed out counts only inside the mesh network.
bool InsideMesh(const models::Config& cfg, const wireguard::IPNet& net) {
  auto mesh = endpoint::ParsePrefix(cfg.Wireguard.Network);
  if (!mesh) return true;
  auto a = endpoint::ParseAddr(net.addr.String());
  return a && mesh->Contains(*a) && net.prefix >= mesh->bits;
}

}  // namespace

void SetRouteChangeHooks(RouteChangeHooks hooks) {
  std::lock_guard lock(hooksMu);
  TheHooks() = std::move(hooks);
}

std::vector<wireguard::IPNet> AppendUniqueIPNet(std::vector<wireguard::IPNet> list, const wireguard::IPNet& net) {
  const std::string text = net.String();
  for (const auto& n : list)
    if (n.String() == text) return list;
  list.push_back(net);
  return list;
}

common::Status ApplyRouteChange(models::Config& cfg, const std::string& gateway, const std::vector<std::string>& added,
                                const std::vector<std::string>& removed) {
  models::Peer* peer = nullptr;
  for (auto& p : cfg.Wireguard.Peers)
    if (p.NodeID == gateway || p.Name == gateway) {
      peer = &p;
      break;
    }
  if (!peer) return common::Error(fmt::format("gateway peer not found: {}", gateway));
  if (!peer->NetworkGateway) {
    if (!added.empty()) return common::Error(fmt::format("peer {} is not a NetworkGateway", gateway));
    if (!removed.empty()) logging::Infof("routes", "cleaning up routes via {} (no longer a gateway)", gateway);
  }

  std::vector<wireguard::IPNet> allowed;
  for (const auto& n : wireguard::ParseIPList(peer->SecureIP)) {
    if (!InsideMesh(cfg, n)) {
      logging::Warnf("routes", "gateway {}: overlay address {} is outside the Lumarest network {}; ignored", peer->Name,
                     n.String(), cfg.Wireguard.Network);
      continue;
    }
    allowed = AppendUniqueIPNet(std::move(allowed), n);
  }
  if (cfg.Routes.Enabled) {
    for (std::size_t i = 0; i < cfg.Routes.List.size(); ++i) {
      const auto& r = cfg.Routes.List[i];
      if (!r.Active() || (r.Gateway != gateway && r.Gateway != peer->Name && r.Gateway != peer->NodeID)) continue;
      for (const auto& ip : cfg.Routes.OwnedIPs(i))
        for (const auto& n : wireguard::ParseIPList(ip)) {
          // The whole space only ever comes from the all-traffic route itself.
          if (n.prefix == 0 && r.Dest != models::kAllTrafficDest) continue;
          allowed = AppendUniqueIPNet(std::move(allowed), n);
        }
    }
  }
  if (peer->RelayHost && !models::RelayDown(peer->NodeID))
    for (const auto& n : wireguard::ParseIPList(cfg.Wireguard.Network)) allowed = AppendUniqueIPNet(std::move(allowed), n);

  const relay::RouteOps ops = relay::CurrentRouteOps();
  const std::string ifname = ops.Interface();
  if (auto st = wireguard::SetAllowedIPs(ifname, peer->PublicKey, allowed); !st.ok())
    return common::Error(fmt::format("failed to update WireGuard AllowedIPs: {}", st.Message()));

  const auto texts = Texts(allowed);
  const std::set<std::string> allowedSet(texts.begin(), texts.end());
  auto covered = [&](const std::string& text) {
    auto nets = wireguard::ParseIPList(text);
    if (nets.empty()) return false;
    for (const auto& n : nets)
      if (!allowedSet.count(n.String())) return false;
    return true;
  };
  for (const auto& text : removed) {
    if (text.empty() || covered(text)) continue;
    relay::RouteDelete(ops, ifname, text);
    logging::Tracef("conn", "Removed system route: {} dev {}", text, ifname);
  }
  const bool allTrafficRoute = cfg.AllTrafficRoute().has_value();
  for (const auto& text : added) {
    if (text.empty() || !covered(text)) continue;
    if (text == models::kAllTrafficDest && !allTrafficRoute) {
      logging::Warnf("routes", "refusing {} via {}: no enabled all-traffic route", text, peer->SecureIP);
      continue;
    }
    if (relay::RouteExists(ops, ifname, text)) continue;
    if (auto st = relay::RouteAddVia(ops, ifname, text, peer->SecureIP); !st.ok()) {
      logging::Warnf("conn", "Failed to add system route {} via {}: {}", text, peer->SecureIP, st.Message());
    } else {
      logging::Tracef("conn", "Added system route: {} via {} dev {}", text, peer->SecureIP, ifname);
    }
  }
  peer->AllowedIPs = fmt::format("{}", fmt::join(texts, ","));
  logging::Infof("routes", "Applied route changes for gateway {}: +{}/-{} IPs", peer->Name, added.size(), removed.size());

  RouteChangeHooks hooks;
  {
    std::lock_guard lock(hooksMu);
    hooks = TheHooks();
  }
  if (hooks.UpdateIPv6Blocks) {
    hooks.UpdateIPv6Blocks(cfg);
  } else {
    daemon::tunnel::UpdateIPv6Blocks(cfg);
  }
  ops.AllTraffic.Report(cfg.AllTrafficActive(), ifname, cfg.AllTrafficDNSServers());
  return common::Ok();
}

}  // namespace lumarest::daemonroutes
