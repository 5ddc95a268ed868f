#include "cmd/lumarest/daemon/connection/connection-config.h"

#include <set>

#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/wireguard/device-ops.h"

namespace lumarest::daemon::connection {

Network ParseIPNet(const std::string& text) {
  if (text.find('/') != std::string::npos) {
    auto n = wireguard::IPNet::ParseCIDR(text);
    if (!n) return std::nullopt;
    return *n;
  }
  auto a = wireguard::IPAddr::Parse(text);
  if (!a) return std::nullopt;
  return wireguard::IPNet{*a, a->v4 ? 32 : 128};
}

PeerConfig GetConnectionConfig(const models::Peer& peer, models::ConnectionState state,
                               const std::vector<std::string>& routeIPs) {
  PeerConfig out;
  if (state == models::kStateDirect) {
    out.endpoint = peer.PublicEndpoint;
  } else if (state == models::kStateLocal) {
    if (!peer.LocalEndpoint.empty())
      out.endpoint = peer.LocalEndpoint;
    else if (!peer.LocalIP.empty())
      out.endpoint = peer.LocalIP + ":" + std::to_string(kDefaultWireGuardPort);
  } else {
    return out;
  }
  out.allowed.push_back(ParseIPNet(peer.SecureIP + "/32"));
  for (const auto& v : peer.VirtualDevices)
    if (!v.SecureIP.empty()) out.allowed.push_back(ParseIPNet(v.SecureIP + "/32"));
  for (const auto& r : routeIPs) out.allowed.push_back(ParseIPNet(r));
  return out;
}

PeerConfig GetRelayHostConfig(const models::Peer& peer, const std::string& network,
                              const std::vector<std::string>& routeIPs) {
  PeerConfig out;
  out.allowed.push_back(ParseIPNet(peer.SecureIP + "/32"));
  out.allowed.push_back(ParseIPNet(network));
  for (const auto& r : routeIPs) out.allowed.push_back(ParseIPNet(r));
  return out;
}

namespace {
std::vector<wireguard::IPNet> Present(const std::vector<Network>& nets) {
  std::vector<wireguard::IPNet> out;
  std::set<std::string> seen;
  for (const auto& n : nets)
    if (n && seen.insert(n->String()).second) out.push_back(*n);
  return out;
}
std::string KeyPrefix(const std::string& key) { return key.substr(0, 8); }
}  // namespace

std::vector<wireguard::IPNet> wantedAllowedIPs(const models::Peer& peer, models::ConnectionState state,
                                               const std::vector<std::string>& routeIPs) {
  return Present(GetConnectionConfig(peer, state, routeIPs).allowed);
}

std::string JoinNets(const std::vector<wireguard::IPNet>& nets) {
  std::string out;
  for (const auto& n : nets) out += (out.empty() ? "" : ", ") + n.String();
  return out;
}

WireGuardConfigurator::WireGuardConfigurator() : WireGuardConfigurator(config::WgInterface(), {}) {}

WireGuardConfigurator::WireGuardConfigurator(std::string interfaceName, Deps deps)
    : interfaceName_(std::move(interfaceName)), deps_(std::move(deps)) {
  if (!deps_.setAllowedIPs) deps_.setAllowedIPs = wireguard::SetAllowedIPs;
  if (!deps_.setPeerEndpoint)
    deps_.setPeerEndpoint = [](const std::string& key, const std::string& ep) {
      models::GetConfigManager().SetPeerEndpoint(key, ep);
    };
  if (!deps_.configSnapshot) deps_.configSnapshot = [] { return models::GetConfigSnapshot(); };
  if (!deps_.relayHostRouteIPs) deps_.relayHostRouteIPs = [](const models::Peer&) { return std::vector<std::string>{}; };
  if (!deps_.relayDown) deps_.relayDown = models::RelayDown;
}

common::Status WireGuardConfigurator::SetEndpoint(const std::string& publicKey, const std::string& endpoint) {
  deps_.setPeerEndpoint(publicKey, endpoint);
  return {};
}

common::Status WireGuardConfigurator::SetAllowedIPs(const std::string& publicKey, const std::vector<Network>& allowed) {
  // Texts that did not parse never reach the device.
  const auto nets = Present(allowed);
  if (auto st = deps_.setAllowedIPs(interfaceName_, publicKey, nets); !st.ok()) {
    logging::Errorf("conn", "SetAllowedIPs {} failed: {}", KeyPrefix(publicKey), st.Message());
    return st;
  }
  logging::Tracef("conn", "SetAllowedIPs {}: {}", KeyPrefix(publicKey), JoinNets(nets));
  return {};
}

common::Status WireGuardConfigurator::ApplyConfiguration(const models::Peer& peer, const std::string& endpoint,
                                                         const std::vector<Network>& allowed) {
  logging::Tracef("conn", "{} - applying config: endpoint={}, allowedIPs={}", peer.Name, endpoint, allowed.size());
  if (!endpoint.empty()) (void)SetEndpoint(peer.PublicKey, endpoint);
  return SetAllowedIPs(peer.PublicKey, allowed);
}

common::Status WireGuardConfigurator::ApplyState(const models::Peer& peer, models::ConnectionState state,
                                                 const std::vector<std::string>& routeIPs) {
  if (peer.NodeType == "Server") return ApplyConfiguration(peer, "", {ParseIPNet(peer.SecureIP + "/32")});
  if (peer.RelayHost && !deps_.relayDown(peer.NodeID)) {
    if (auto cfg = deps_.configSnapshot()) {
      const auto routes = peer.NetworkGateway ? deps_.relayHostRouteIPs(peer) : std::vector<std::string>{};
      auto rc = GetRelayHostConfig(peer, cfg->Wireguard.Network, routes);
      return ApplyConfiguration(peer, rc.endpoint, rc.allowed);
    }
  }
  auto c = GetConnectionConfig(peer, state, routeIPs);
  return ApplyConfiguration(peer, c.endpoint, c.allowed);
}

}  // namespace lumarest::daemon::connection
