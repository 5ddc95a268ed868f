// Peer updates and offline notices from the hub, endpoint changes and applying a peer to the
// tunnel through the proxy.
#include <algorithm>

#include "intern/common/quote.h"
#include "intern/logging/logging.h"
#include "intern/netwk/dial.h"
#include "intern/signal/signal.h"

namespace lumarest::signal {

namespace {
constexpr std::string_view kArea = "signal";

bool ValidPort(std::int64_t port) { return port >= 1 && port <= 65535; }

// What WireGuard takes as an endpoint: an address literal and a port.
bool ValidEndpoint(std::string_view endpoint) {
  auto ep = wireguard::UdpEndpoint::Parse(endpoint);
  return ep && ValidPort(ep->port);
}
}  // namespace

bool isHostNet(const wireguard::IPNet& n) { return n.prefix == (n.addr.v4 ? 32 : 128); }

std::vector<std::string> splitAndTrim(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    const auto b = piece.find_first_not_of(" \t");
    if (b != std::string_view::npos) {
      const auto e = piece.find_last_not_of(" \t");
      out.emplace_back(piece.substr(b, e - b + 1));
    }
    start = end + 1;
  }
  return out;
}

std::vector<wireguard::IPNet> parseIPList(std::string_view text) {
  std::vector<wireguard::IPNet> out;
  for (auto piece : splitAndTrim(text)) {
    if (piece.find('/') == std::string::npos) piece += "/32";
    auto n = wireguard::IPNet::ParseCIDR(piece);
    if (n) out.push_back(*n);
  }
  return out;
}

void SignalService::setWGPeer(const models::Peer& peer) {
  models::Peer copy = peer;
  if (auto hook = GetHooks().ProxyEndpointHook) copy.Endpoint = hook(copy);
  if (!env_.applyWireGuardPeer) return;
  if (auto st = env_.applyWireGuardPeer(copy); !st.ok())
    logging::Warnf(kArea, "Failed to update WireGuard peer {}: {}", peer.Name, st.Message());
}

void SignalService::tunnelPing(const std::string& secureIP) {
  auto hook = GetHooks().TunnelPingHook;
  startTask("signal tunnel ping", [this, hook, secureIP](std::stop_token) {
    if (hook) {
      hook(secureIP);
    } else if (env_.nudge) {
      env_.nudge(secureIP);
    }
  });
}

void SignalService::handlePeerUpdate(const std::string& nodeID, const std::string& peerData) {
  if (nodeID.empty() || peerData.empty()) {
    logging::Warnf(kArea, "peer_update missing nodeID or peer data");
    return;
  }
  logging::Debugf(kArea, "peer_update received for {}", nodeID);
  auto decoded = DecodePeer(peerData);
  if (!decoded) {
    logging::Warnf(kArea, "Failed to unmarshal peer: {}", decoded.error().Message());
    return;
  }
  models::Peer peer = std::move(*decoded);
  if (peer.NodeID.empty() || peer.PublicKey.empty()) {
    logging::Warnf(kArea, "peer_update missing required fields for {}", nodeID);
    return;
  }
  std::optional<models::Peer> stored;
  if (auto cfg = env_.configCopy ? env_.configCopy() : std::nullopt) {
    for (const auto& p : cfg->Wireguard.Peers)
      if (p.NodeID == peer.NodeID) stored = p;
  }
  peer.ConnectedHub = clock_->Now();
  if (stored) {
    // Set only by the configuration download.
    peer.RelayHost = stored->RelayHost;
    peer.PersistentKeepalive = stored->PersistentKeepalive;
    peer.HostIDPort = stored->HostIDPort;
    peer.LastHandshakeHub = stored->LastHandshakeHub;
  }
  if (auto st = env_.replacePeer ? env_.replacePeer(peer) : common::Status(); !st.ok()) {
    logging::Warnf(kArea, "peer_update failed for {}: {}", nodeID, st.Message());
    return;
  }
  setWGPeer(peer);

  auto [state, found] = env_.getPeerState ? env_.getPeerState(peer.NodeID) : std::pair<models::PeerState, bool>{};
  if (found && state.ConnectMethod != models::kStateUnknown && state.ConnectMethod != models::kStateDead) {
    logging::Debugf(kArea, "peer_update: {} (state={}, AllowedIPs preserved)", nodeID,
                    models::ConnectionStateString(state.ConnectMethod));
  } else {
    std::vector<wireguard::IPNet> nets = parseIPList(peer.SecureIP);
    for (const auto& v : peer.VirtualDevices)
      if (!v.SecureIP.empty())
        for (const auto& n : parseIPList(v.SecureIP)) nets.push_back(n);
    // A notice may open the tunnel to this peer's own addresses, never to a network.
    std::vector<wireguard::IPNet> hosts;
    for (const auto& n : nets) {
      if (isHostNet(n)) {
        hosts.push_back(n);
      } else {
        logging::Warnf(kArea, "peer_update: {}: dropped {} (not a host address)", nodeID, n.String());
      }
    }
    if (env_.setAllowedIPs) (void)env_.setAllowedIPs(peer.PublicKey, hosts);
    logging::Debugf(kArea, "peer_update: {} was {}, set /32 for immediate connectivity", nodeID,
                    models::ConnectionStateString(found ? state.ConnectMethod : models::kStateUnknown));
  }
  if (found && (state.DirectCheckFailed > 0 || state.DirectCheckNext != models::Time{})) {
    const auto failed = state.DirectCheckFailed;
    state.DirectCheckFailed = 0;
    state.DirectCheckNext = {};
    if (env_.updatePeerState) env_.updatePeerState(peer.NodeID, state);
    logging::Debugf(kArea, "peer_update: {} backoff reset (was failed={})", nodeID, failed);
  }

  auto hooks = GetHooks();
  if (hooks.TunnelPingHook) {
    tunnelPing(peer.SecureIP);
    return;
  }
  tunnelPing(peer.SecureIP);  // the nudge, without the hook
  if (hooks.ProbePeerHook) {
    auto probe = hooks.ProbePeerHook;
    auto clock = clock_;
    startTask("signal delayed probe", [probe, clock, peer](std::stop_token stop) {
      if (clock->SleepFor(kDelayedProbe, stop)) probe(peer);
    });
  }
}

void SignalService::handlePeerOffline(const std::string& nodeID) {
  if (nodeID.empty()) return;
  logging::Debugf(kArea, "peer offline: {}", nodeID);
  std::optional<models::Peer> peer;
  if (auto cfg = env_.configCopy ? env_.configCopy() : std::nullopt) {
    for (const auto& p : cfg->Wireguard.Peers)
      if (p.NodeID == nodeID) peer = p;
  }
  if (!peer) {
    logging::Debugf(kArea, "peer offline: {} not found in config", nodeID);
    return;
  }
  if (env_.setAllowedIPs) (void)env_.setAllowedIPs(peer->PublicKey, {});
  if (auto hook = GetHooks().ClearProxyObservationHook; hook && !peer->GUID.empty()) hook(peer->GUID);
  auto [state, found] = env_.getPeerState ? env_.getPeerState(nodeID) : std::pair<models::PeerState, bool>{};
  (void)found;
  const auto was = state.ConnectMethod;
  state.ConnectMethod = models::kStateUnknown;
  state.DirectCheckFailed = 0;
  state.DirectCheckNext = {};
  if (env_.updatePeerState) env_.updatePeerState(nodeID, state);
  logging::Debugf(kArea, "peer offline: {} was {}, cleared /32, marked unknown", nodeID, models::ConnectionStateString(was));
}

void SignalService::updatePeerEndpoint(models::Peer peer, const std::string& endpoint) {
  if (endpoint.empty()) return;
  if (!ValidEndpoint(endpoint)) {
    logging::Warnf(kArea, "Refused endpoint {} for {}: not an address and port", common::Quote(endpoint), peer.Name);
    return;
  }
  logging::Debugf(kArea, "Updating {} endpoint from {} to {}", peer.Name, peer.Endpoint, endpoint);
  if (env_.updatePeerEndpoint)
    if (auto st = env_.updatePeerEndpoint(peer.NodeID, endpoint); !st.ok())
      logging::Warnf(kArea, "Failed to store endpoint for {}: {}", peer.Name, st.Message());
  peer.Endpoint = endpoint;
  setWGPeer(peer);
}

void SignalService::updatePeerEndpointFromListenPort(models::Peer peer, std::int64_t port) {
  if (!ValidPort(port)) {
    logging::Warnf(kArea, "Refused listen port {} for {}: not 1-65535", port, peer.Name);
    return;
  }
  const std::string source = !peer.PublicEndpoint.empty() ? peer.PublicEndpoint : peer.Endpoint;
  if (source.empty()) {
    logging::Debugf(kArea, "Cannot update endpoint for {}: no known IP", peer.Name);
    return;
  }
  std::string host, oldPort;
  if (!netwk::SplitHostPort(source, host, oldPort)) host = source;
  updatePeerEndpoint(std::move(peer), netwk::JoinHostPort(host, std::to_string(port)));
}

}  // namespace lumarest::signal
