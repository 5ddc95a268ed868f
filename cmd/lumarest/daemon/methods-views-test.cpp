#include <gtest/gtest.h>

#include "cmd/lumarest/daemon/methods-test-support.h"

namespace lumarest::daemonmethods {
namespace {

using namespace std::chrono_literals;
using rpcclient::Map;

models::Peer APeer(const std::string& id, const std::string& key) {
  models::Peer p;
  p.NodeID = id;
  p.Name = id;
  p.PublicKey = key;
  return p;
}

client::DevicePeer DevPeer(const std::string& key, common::TimePoint hs, std::vector<std::string> allowed = {}) {
  client::DevicePeer d;
  d.PublicKey = key;
  d.LastHandshakeTime = hs;
  d.AllowedIPs = std::move(allowed);
  return d;
}

class ViewMethodsTest : public testing::MethodsTest {
 protected:
  std::map<std::string, models::PeerState> StateMap() {
    auto m = Call("Daemon.GetPeersStateMap");
    auto* sm = rpcclient::Get<std::map<std::string, models::PeerState>>(m, "PeerStateMap");
    EXPECT_NE(sm, nullptr);
    return sm ? *sm : std::map<std::string, models::PeerState>{};
  }
  void Store(const std::string& id, models::PeerState st) { models::GetPeerStateManager().UpdatePeerState(id, st); }
};

TEST_F(ViewMethodsTest, RecentContactRestoresThePreviousMethod) {
  models::Config cfg;
  cfg.Wireguard.Peers = {APeer("a", "ka"), APeer("b", "kb")};
  UseConfig(cfg);
  const auto now = clock_->Now();
  Store("a", {.LastContact = now - 100s, .ConnectMethod = models::kStateDead, .ConnectMethodPrev = models::kStateDirect});
  Store("b", {.LastContact = now - 140s, .ConnectMethod = models::kStateDead, .ConnectMethodPrev = models::kStateDirect});
  Store("gone", {.LastContact = now - 10s, .ConnectMethod = models::kStateUnknown,
                 .ConnectMethodPrev = models::kStateRelayed});
  auto m = StateMap();
  EXPECT_EQ(m.at("a").ConnectMethod, models::kStateDirect);
  EXPECT_EQ(m.at("a").LastContactAgo, "1:40 ago");
  EXPECT_EQ(m.at("b").ConnectMethod, models::kStateDead);
  // A node no longer configured is still listed, restored, never forced to Dead.
  EXPECT_EQ(m.at("gone").ConnectMethod, models::kStateRelayed);
  EXPECT_FALSE(m.at("gone").IsActiveRelay);
  // The store itself is untouched.
  EXPECT_EQ(models::GetPeerStateManager().GetPeerState("a").first.ConnectMethod, models::kStateDead);
}

TEST_F(ViewMethodsTest, HubOfflinePeersAreDeadWhateverTheirHandshake) {
  models::Config cfg;
  cfg.Wireguard.Network = "100.64.0.0/10";
  auto stale = APeer("stale", "ks");
  stale.ConnectedHub = clock_->Now() - 400s;
  auto never = APeer("never", "kn");  // zero ConnectedHub: never marks offline
  auto hub = APeer("hub", "kh");
  hub.ConnectedHub = clock_->Now() - 400s;
  cfg.Wireguard.Peers = {stale, never};
  cfg.Wireguard.Servers = {hub};
  UseConfig(cfg);
  client::Device dev;
  dev.Name = config::WgInterface();
  dev.Peers = {DevPeer("ks", clock_->Now() - 5s), DevPeer("kn", clock_->Now() - 300s),
               DevPeer("kh", clock_->Now() - 5s, {"100.64.0.0/10"})};
  SetDevices({dev});
  for (const char* id : {"stale", "never", "hub"})
    Store(id, {.IsAlive = true, .IsAliveWG = true, .ConnectMethod = models::kStateDirect});
  auto m = StateMap();
  EXPECT_EQ(m.at("stale").ConnectMethod, models::kStateDead);
  EXPECT_FALSE(m.at("stale").IsAlive);
  EXPECT_TRUE(m.at("stale").IsAliveWG);
  EXPECT_EQ(m.at("never").ConnectMethod, models::kStateDirect);
  EXPECT_FALSE(m.at("never").IsAliveWG);  // handshake 300 s back
  EXPECT_EQ(m.at("hub").ConnectMethod, models::kStateDirect);
  EXPECT_TRUE(m.at("hub").IsActiveRelay);
}

TEST_F(ViewMethodsTest, ActiveRelayNeedsExactlyTheOverlayPrefix) {
  models::Config cfg;
  cfg.Wireguard.Network = "100.64.0.0/10";
  cfg.Wireguard.Peers = {APeer("exact", "ke"), APeer("narrow", "kw")};
  UseConfig(cfg);
  client::Device dev;
  dev.Name = config::WgInterface();
  dev.Peers = {DevPeer("ke", {}, {"100.64.0.7/32", "100.64.0.0/10"}), DevPeer("kw", {}, {"100.64.0.0/16"})};
  SetDevices({dev});
  Store("exact", {.IsAliveWG = true});
  Store("narrow", {.IsAliveWG = true});
  auto m = StateMap();
  EXPECT_TRUE(m.at("exact").IsActiveRelay);
  EXPECT_FALSE(m.at("narrow").IsActiveRelay);
  // No handshake: the stored flag stays.
  EXPECT_TRUE(m.at("exact").IsAliveWG);

  // Without an overlay network the device is not read at all.
  int reads = 0;
  cfg.Wireguard.Network = "";
  UseConfig(cfg);
  SetSources({.listDevices =
                  [&reads, dev] {
                    ++reads;
                    return common::Result<std::vector<client::Device>>(std::vector<client::Device>{dev});
                  },
              .clock = clock_});
  auto plain = StateMap();
  EXPECT_EQ(reads, 0);
  EXPECT_FALSE(plain.at("exact").IsActiveRelay);
}

TEST_F(ViewMethodsTest, CurrentPeersRefreshWireGuardAliveFlags) {
  models::Config cfg;
  cfg.Wireguard.Peers = {APeer("fresh", "kf"), APeer("old", "ko"), APeer("none", "kx"), APeer("new", "kn")};
  UseConfig(cfg);
  client::Device dev;
  dev.Name = config::WgInterface();
  dev.Peers = {DevPeer("kf", clock_->Now() - 10s), DevPeer("ko", clock_->Now() - 241s), DevPeer("kx", {}),
               DevPeer("kn", clock_->Now() - 1s)};
  SetDevices({dev});
  Store("fresh", {.IsAliveWG = false, .ConnectMethod = models::kStateRelayed});
  Store("old", {.IsAliveWG = true});
  Store("none", {.IsAliveWG = true});
  auto m = Call("Daemon.GetCurrentPeers");
  EXPECT_EQ(rpcclient::Get<std::vector<models::Peer>>(m, "Peers")->size(), 4u);
  auto& store = models::GetPeerStateManager();
  EXPECT_TRUE(store.GetPeerState("fresh").first.IsAliveWG);
  EXPECT_EQ(store.GetPeerState("fresh").first.ConnectMethod, models::kStateRelayed);
  EXPECT_FALSE(store.GetPeerState("old").first.IsAliveWG);
  EXPECT_TRUE(store.GetPeerState("none").first.IsAliveWG);  // no handshake: untouched
  auto [added, found] = store.GetPeerState("new");
  EXPECT_TRUE(found);
  EXPECT_TRUE(added.IsAliveWG);
  EXPECT_EQ(added.NodeID, "new");
}

TEST_F(ViewMethodsTest, ServersAndLastContact) {
  models::Config cfg;
  cfg.Wireguard.Servers = {APeer("hub", "kh")};
  UseConfig(cfg);
  auto s = Call("Daemon.GetCurrentServers");
  ASSERT_EQ(rpcclient::Get<std::vector<models::Peer>>(s, "Servers")->size(), 1u);

  EXPECT_EQ(CallResult("Daemon.GetPeerLastContact").error().Message(), "PublicKey required");
  EXPECT_EQ(CallResult("Daemon.GetPeerLastContact", {{"PublicKey", std::string()}}).error().Message(),
            "PublicKey required");
  EXPECT_EQ(CallResult("Daemon.GetPeerLastContact", {{"PublicKey", std::int64_t{1}}}).error().Message(),
            "PublicKey required");
  client::Device dev;
  dev.Name = config::WgInterface();
  auto hs = clock_->Now() - 7s;
  dev.Peers = {DevPeer("kh", hs)};
  SetDevices({dev});
  auto known = Call("Daemon.GetPeerLastContact", {{"PublicKey", std::string("kh")}});
  EXPECT_EQ(*rpcclient::Get<common::TimePoint>(known, "LastContact"), hs);
  auto unknown = Call("Daemon.GetPeerLastContact", {{"PublicKey", std::string("zz")}});
  EXPECT_EQ(*rpcclient::Get<common::TimePoint>(unknown, "LastContact"), common::TimePoint{});
}

TEST_F(ViewMethodsTest, CloakEndpointsOnlyWhileAProxyRuns) {
  UseConfig(models::Config{});
  auto none = Call("Daemon.GetCloakEndpoints");
  EXPECT_EQ(none.size(), 1u);
  EXPECT_EQ(*rpcclient::Get<std::int64_t>(none, "ProxyPort"), 0);
  SetSources({.proxyPort = [] { return 51821; },
              .proxyTables = [] { return std::optional<ProxyTables>(ProxyTables{"{}", "{}", "[]"}); },
              .clock = clock_});
  auto empty = Call("Daemon.GetCloakEndpoints");
  EXPECT_EQ(*rpcclient::Get<std::string>(empty, "Endpoints"), "{}");
  EXPECT_EQ(*rpcclient::Get<std::string>(empty, "Cloaked"), "{}");
  EXPECT_EQ(*rpcclient::Get<std::string>(empty, "PeerInfo"), "[]");
  EXPECT_EQ(*rpcclient::Get<std::int64_t>(empty, "ProxyPort"), 51821);
}

TEST_F(ViewMethodsTest, DeviceListingsCoverEveryDeviceAndNoKey) {
  UseConfig(models::Config{});
  client::Device a, b;
  a.Name = "lwg0";
  a.ListenPort = 51820;
  a.PrivateKey = "private-a";
  a.Peers = {DevPeer("k1", common::TimePoint(std::chrono::seconds(1'700'000'000)), {"100.64.0.1/32", "10.0.0.0/8"})};
  a.Peers[0].PresharedKey = "psk-1";
  a.Peers[0].Endpoint = "203.0.113.1:51820";
  a.Peers[0].ReceiveBytes = 1536;
  b.Name = "lwg1";
  b.ListenPort = 51830;
  b.Peers = {DevPeer("k2", {})};
  SetDevices({a, b});
  auto m = Call("Daemon.GetWgPeersMap");
  EXPECT_EQ(*rpcclient::Get<std::int64_t>(m, "Count"), 2);
  EXPECT_EQ(*rpcclient::Get<std::string>(m, "DeviceName"), "lwg1");
  EXPECT_EQ(*rpcclient::Get<std::int64_t>(m, "ListenPort"), 51830);
  auto peers = *rpcclient::Get<std::vector<Map>>(m, "Peers");
  EXPECT_EQ(*rpcclient::Get<std::string>(peers[0], "AllowedIPs"), "100.64.0.1/32,10.0.0.0/8");
  EXPECT_EQ(*rpcclient::Get<std::string>(peers[0], "LastHandshakeTime"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(*rpcclient::Get<std::string>(peers[0], "ReceiveBytes"), "1536");
  EXPECT_EQ(*rpcclient::Get<std::string>(peers[1], "Endpoint"), "");

  auto info = Call("Daemon.GetWireGuardInfo");
  EXPECT_TRUE(*rpcclient::Get<bool>(info, "Success"));
  auto devices = *rpcclient::Get<std::vector<Map>>(info, "Devices");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_FALSE(devices[0].count("PrivateKey"));
  auto dpeers = *rpcclient::Get<std::vector<Map>>(devices[0], "Peers");
  EXPECT_FALSE(dpeers[0].count("PresharedKey"));
  EXPECT_EQ(*rpcclient::Get<std::int64_t>(dpeers[0], "ReceiveBytes"), 1536);

  SetSources({.listDevices = [] { return common::Result<std::vector<client::Device>>(common::Error("driver gone")); },
              .clock = clock_});
  auto failed = Call("Daemon.GetWgPeersMap");
  EXPECT_EQ(*rpcclient::Get<std::string>(failed, "Error"), "Failed to get devices: driver gone");
  EXPECT_EQ(CallResult("Daemon.GetWireGuardInfo").error().Message(), "failed to get WireGuard devices: driver gone");
}

TEST_F(ViewMethodsTest, DeviceListingsNeedAnElevatedCaller) {
  EXPECT_EQ(methods_->Find("Daemon.GetWgPeersMap")->access, daemonrpc::Access::kElevated);
  EXPECT_EQ(methods_->Find("Daemon.GetWireGuardInfo")->access, daemonrpc::Access::kElevated);
  EXPECT_EQ(methods_->Find("Daemon.GetAgentState")->access, daemonrpc::Access::kOpen);
}

}  // namespace
}  // namespace lumarest::daemonmethods
