// How the agent sees its peers: the peer-state map enriched with live device facts, the
// configured peers and hub servers, the proxy's tables, a peer's last handshake, and two raw
// listings of the WireGuard devices.
#include <fmt/format.h>

#include <set>

#include "cmd/lumarest/daemon/methods/methods-device.h"
#include "cmd/lumarest/daemon/methods/methods-sources.h"
#include "intern/client/text.h"
#include "intern/config/paths.h"
#include "intern/models/config-manager.h"
#include "intern/models/json-record.h"
#include "intern/models/peer-state.h"
#include "intern/wireguard/peer-cache.h"
#include "pkg/peer/peer.h"

namespace lumarest::daemonmethods {

using rpcclient::Map;
using namespace std::chrono_literals;

namespace {

constexpr auto kWgAliveWindow = 240s;
constexpr auto kRestoreWindow = 135s;

bool AliveOnWireGuard(common::TimePoint handshake, common::TimePoint now) { return now - handshake <= kWgAliveWindow; }

// RFC 3339 to the second.
std::string HandshakeText(common::TimePoint t) {
  return models::json::FormatTime(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

std::string JoinComma(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

common::Result<Map> GetPeersStateMap(const Map&, const platform::PipeCaller&) {
  const Sources& src = CurrentSources();
  const auto cfgSnapshot = models::GetConfigSnapshot();
  const models::Config& cfg = *cfgSnapshot;
  const common::TimePoint now = src.clock->Now();

  std::map<std::string, common::TimePoint> handshakes;  // public key -> last handshake
  std::set<std::string> carriesNetwork;                 // public keys routing the whole overlay
  if (!cfg.Wireguard.Network.empty()) {
    if (auto dev = ReadDevice(config::WgInterface())) {
      for (const auto& p : dev->Peers) {
        const std::string key = wireguard::KeyString(p.PublicKey);
        handshakes[key] = p.LastHandshakeTime;
        for (const auto& a : p.AllowedIPs)
          if (a.String() == cfg.Wireguard.Network) carriesNetwork.insert(key);
      }
    }
  }
  std::map<std::string, std::string> keyOfNode, nodeOfKey;
  std::set<std::string> hubOffline;
  for (const auto& p : cfg.Wireguard.Peers) {
    keyOfNode[p.NodeID] = p.PublicKey;
    nodeOfKey[p.PublicKey] = p.NodeID;
    if (!peer::HubOnline(p.ConnectedHub, now)) hubOffline.insert(p.NodeID);
  }
  for (const auto& s : cfg.Wireguard.Servers) {
    keyOfNode[s.NodeID] = s.PublicKey;
    nodeOfKey[s.PublicKey] = s.NodeID;
  }
  std::set<std::string> activeRelays;
  for (const auto& key : carriesNetwork)
    if (auto it = nodeOfKey.find(key); it != nodeOfKey.end()) activeRelays.insert(it->second);

  std::map<std::string, models::PeerState> out = models::GetPeerStateManager().Snapshot();
  for (auto& [node, st] : out) {
    st.LastContactAgo = client::Timeago(st.LastContact, now);
    st.IsActiveRelay = activeRelays.count(node) > 0;
    if (auto k = keyOfNode.find(node); k != keyOfNode.end()) {
      auto hs = handshakes.find(k->second);
      if (hs != handshakes.end() && hs->second != common::TimePoint{}) st.IsAliveWG = AliveOnWireGuard(hs->second, now);
    }
    bool down = st.ConnectMethod == models::kStateUnknown || st.ConnectMethod == models::kStateDead;
    bool prevUp = st.ConnectMethodPrev >= models::kStateDirect && st.ConnectMethodPrev <= models::kStateRHost;
    if (down && prevUp && st.LastContact != common::TimePoint{} && now - st.LastContact < kRestoreWindow)
      st.ConnectMethod = st.ConnectMethodPrev;
    if (hubOffline.count(node)) {
      st.ConnectMethod = models::kStateDead;
      st.IsAlive = false;
    }
  }
  return Map{{"PeerStateMap", std::move(out)}};
}

common::Result<Map> GetCurrentPeers(const Map&, const platform::PipeCaller&) {
  return Map{{"Peers", CalcCurrentPeers()}};
}

common::Result<Map> GetCurrentServers(const Map&, const platform::PipeCaller&) {
  return Map{{"Servers", models::GetConfigSnapshot()->Wireguard.Servers}};
}

common::Result<Map> GetCloakEndpoints(const Map&, const platform::PipeCaller&) {
  const Sources& src = CurrentSources();
  Map reply;
  if (auto tables = src.proxyTables()) {
    reply["Endpoints"] = tables->endpoints;
    reply["Cloaked"] = tables->cloaked;
    reply["PeerInfo"] = tables->peerInfo;
  }
  reply["ProxyPort"] = static_cast<std::int64_t>(src.proxyPort());
  return reply;
}

common::Result<Map> GetPeerLastContact(const Map& args, const platform::PipeCaller&) {
  auto* key = rpcclient::Get<std::string>(args, "PublicKey");
  if (!key || key->empty()) return common::Error("PublicKey required");
  return Map{{"LastContact", wireguard::GetWgPeerLastHandshake(*key)}};
}

common::Result<Map> GetWgPeersMap(const Map&, const platform::PipeCaller&) {
  auto devices = ListDevices();
  if (!devices) return Map{{"Error", "Failed to get devices: " + devices.error().Message()}};
  std::vector<Map> peers;
  Map reply;
  for (const auto& d : *devices) {
    for (const auto& dp : d.Peers) {
      const client::DevicePeer p = PeerView(dp);
      peers.push_back(Map{{"PublicKey", p.PublicKey},
                          {"Endpoint", p.Endpoint},
                          {"LastHandshakeTime", HandshakeText(p.LastHandshakeTime)},
                          {"ReceiveBytes", std::to_string(p.ReceiveBytes)},
                          {"TransmitBytes", std::to_string(p.TransmitBytes)},
                          {"AllowedIPs", JoinComma(p.AllowedIPs)}});
    }
    reply["DeviceName"] = d.Name;
    reply["ListenPort"] = static_cast<std::int64_t>(d.ListenPort);
  }
  reply["Count"] = static_cast<std::int64_t>(peers.size());
  reply["Peers"] = std::move(peers);
  return reply;
}

common::Result<Map> GetWireGuardInfo(const Map&, const platform::PipeCaller&) {
  auto devices = ListDevices();
  if (!devices) return common::Error("failed to get WireGuard devices: " + devices.error().Message());
  std::vector<Map> out;
  for (const auto& d : *devices) {
    std::vector<Map> peers;
    for (const auto& dp : d.Peers) {
      const client::DevicePeer p = PeerView(dp);
      peers.push_back(Map{{"PublicKey", p.PublicKey},
                          {"Endpoint", p.Endpoint},
                          {"PersistentKeepaliveInterval", p.PersistentKeepaliveInterval},
                          {"LastHandshakeTime", HandshakeText(p.LastHandshakeTime)},
                          {"ReceiveBytes", p.ReceiveBytes},
                          {"TransmitBytes", p.TransmitBytes},
                          {"AllowedIPs", p.AllowedIPs},
                          {"ProtocolVersion", p.ProtocolVersion}});
    }
    out.push_back(Map{{"Name", d.Name},
                      {"Type", DeviceKind()},
                      {"PublicKey", wireguard::KeyString(d.PublicKey)},
                      {"ListenPort", static_cast<std::int64_t>(d.ListenPort)},
                      {"Peers", std::move(peers)}});
  }
  return Map{{"Devices", std::move(out)}, {"Success", true}};
}

}  // namespace

std::vector<models::Peer> CalcCurrentPeers() {
  models::Config cfg = models::GetConfigCopy();
  // Read before the store's lock is taken (the device lock comes first).
  MarkAliveOnWireGuard(cfg.Wireguard.Peers, wireguard::GetWgPeersCache());
  return std::move(cfg.Wireguard.Peers);
}

void MarkAliveOnWireGuard(const std::vector<models::Peer>& peers,
                          const std::map<std::string, wireguard::DevicePeer>& wg) {
  const common::TimePoint now = CurrentSources().clock->Now();
  auto& store = models::GetPeerStateManager();
  for (const auto& p : peers) {
    auto it = wg.find(p.PublicKey);
    if (it == wg.end() || it->second.LastHandshakeTime == common::TimePoint{}) continue;
    const bool alive = AliveOnWireGuard(it->second.LastHandshakeTime, now);
    // One step under the store's lock: a connection-state change made meanwhile is kept.
    store.ModifyPeerState(p.NodeID, [alive](models::PeerState& st, bool) { st.IsAliveWG = alive; });
  }
}

void RegisterViewMethods(daemonrpc::MethodTable& methods) {
  client::RegisterViewKinds();
  methods.Register("Daemon.GetPeersStateMap", GetPeersStateMap);
  methods.Register("Daemon.GetCurrentPeers", GetCurrentPeers);
  methods.Register("Daemon.GetCurrentServers", GetCurrentServers);
  methods.Register("Daemon.GetCloakEndpoints", GetCloakEndpoints);
  methods.Register("Daemon.GetPeerLastContact", GetPeerLastContact);
  // Raw device listings for diagnosis, as the elevated WireGuard commands show them.
  methods.Register("Daemon.GetWgPeersMap", GetWgPeersMap, daemonrpc::Access::kElevated);
  methods.Register("Daemon.GetWireGuardInfo", GetWireGuardInfo, daemonrpc::Access::kElevated);
}

}  // namespace lumarest::daemonmethods
