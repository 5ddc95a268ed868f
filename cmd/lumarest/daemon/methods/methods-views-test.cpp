#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmd/lumarest/daemon/methods/methods-device.h"
#include "cmd/lumarest/daemon/methods/methods-test-support.h"
#include "intern/rpcclient/codec.h"

namespace lumarest::daemonmethods {
namespace {

using namespace std::chrono_literals;
using rpcclient::Map;
using testing::TestKey;
using testing::TestKeyText;

models::Peer APeer(const std::string& id, int key) {
  models::Peer p;
  p.NodeID = id;
  p.Name = id;
  p.PublicKey = TestKeyText(key);
  return p;
}

wireguard::DevicePeer DevPeer(int key, common::TimePoint hs, std::vector<std::string> allowed = {}) {
  wireguard::DevicePeer d;
  d.PublicKey = TestKey(key);
  d.LastHandshakeTime = hs;
  for (const auto& a : allowed) {
    auto net = wireguard::IPNet::ParseCIDR(a);
    EXPECT_TRUE(net.ok()) << a;
    if (net) d.AllowedIPs.push_back(*net);
  }
  d.ProtocolVersion = 1;
  return d;
}

wireguard::Device Tunnel(std::vector<wireguard::DevicePeer> peers, std::string name = config::WgInterface()) {
  wireguard::Device d;
  d.Name = std::move(name);
  d.Peers = std::move(peers);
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
  cfg.Wireguard.Peers = {APeer("a", 1), APeer("b", 2)};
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
  auto stale = APeer("stale", 3);
  stale.ConnectedHub = clock_->Now() - 400s;
  auto never = APeer("never", 4);  // zero ConnectedHub: never marks offline
  auto hub = APeer("hub", 5);
  hub.ConnectedHub = clock_->Now() - 400s;
  cfg.Wireguard.Peers = {stale, never};
  cfg.Wireguard.Servers = {hub};
  UseConfig(cfg);
  SetDevices({Tunnel({DevPeer(3, clock_->Now() - 5s), DevPeer(4, clock_->Now() - 300s),
                      DevPeer(5, clock_->Now() - 5s, {"100.64.0.0/10"})})});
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
  cfg.Wireguard.Peers = {APeer("exact", 6), APeer("narrow", 7)};
  UseConfig(cfg);
  SetDevices({Tunnel({DevPeer(6, {}, {"100.64.0.7/32", "100.64.0.0/10"}), DevPeer(7, {}, {"100.64.0.0/16"})})});
  Store("exact", {.IsAliveWG = true});
  Store("narrow", {.IsAliveWG = true});
  auto m = StateMap();
  EXPECT_TRUE(m.at("exact").IsActiveRelay);
  EXPECT_FALSE(m.at("narrow").IsActiveRelay);
  // No handshake: the stored flag stays.
  EXPECT_TRUE(m.at("exact").IsAliveWG);

  // Without an overlay network the device is not read at all.
  cfg.Wireguard.Network = "";
  UseConfig(cfg);
  const int reads = wg_.Reads();
  auto plain = StateMap();
  EXPECT_EQ(wg_.Reads(), reads);
  EXPECT_FALSE(plain.at("exact").IsActiveRelay);
}

TEST_F(ViewMethodsTest, CurrentPeersRefreshWireGuardAliveFlags) {
  models::Config cfg;
  cfg.Wireguard.Peers = {APeer("fresh", 8), APeer("old", 9), APeer("none", 10), APeer("new", 11)};
  UseConfig(cfg);
  SetDevices({Tunnel({DevPeer(8, clock_->Now() - 10s), DevPeer(9, clock_->Now() - 241s), DevPeer(10, {}),
                      DevPeer(11, clock_->Now() - 1s)})});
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
  cfg.Wireguard.Servers = {APeer("hub", 5)};
  UseConfig(cfg);
  auto s = Call("Daemon.GetCurrentServers");
  ASSERT_EQ(rpcclient::Get<std::vector<models::Peer>>(s, "Servers")->size(), 1u);

  EXPECT_EQ(CallResult("Daemon.GetPeerLastContact").error().Message(), "PublicKey required");
  EXPECT_EQ(CallResult("Daemon.GetPeerLastContact", {{"PublicKey", std::string()}}).error().Message(),
            "PublicKey required");
  EXPECT_EQ(CallResult("Daemon.GetPeerLastContact", {{"PublicKey", std::int64_t{1}}}).error().Message(),
            "PublicKey required");
  auto hs = clock_->Now() - 7s;
  SetDevices({Tunnel({DevPeer(5, hs)})});
  auto known = Call("Daemon.GetPeerLastContact", {{"PublicKey", TestKeyText(5)}});
  EXPECT_EQ(*rpcclient::Get<common::TimePoint>(known, "LastContact"), hs);
  auto unknown = Call("Daemon.GetPeerLastContact", {{"PublicKey", TestKeyText(99)}});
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
  auto a = Tunnel({DevPeer(1, common::TimePoint(std::chrono::seconds(1'700'000'000)), {"100.64.0.1/32", "10.0.0.0/8"})},
                  "lwg0");
  a.ListenPort = 51820;
  a.PrivateKey = TestKey(20);
  a.PublicKey = TestKey(21);
  a.Peers[0].PresharedKey = TestKey(22);
  a.Peers[0].Endpoint = wireguard::UdpEndpoint::Parse("203.0.113.1:51820");
  a.Peers[0].PersistentKeepaliveInterval = 25s;
  a.Peers[0].ReceiveBytes = 1536;
  a.Peers[0].TransmitBytes = 99;
  auto b = Tunnel({DevPeer(2, {})}, "lwg1");
  b.ListenPort = 51830;
  SetDevices({a, b});
  auto m = Call("Daemon.GetWgPeersMap");
  EXPECT_EQ(*rpcclient::Get<std::int64_t>(m, "Count"), 2);
  EXPECT_EQ(*rpcclient::Get<std::string>(m, "DeviceName"), "lwg1");
  EXPECT_EQ(*rpcclient::Get<std::int64_t>(m, "ListenPort"), 51830);
  auto peers = *rpcclient::Get<std::vector<Map>>(m, "Peers");
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(*rpcclient::Get<std::string>(peers[0], "PublicKey"), TestKeyText(1));
  EXPECT_EQ(*rpcclient::Get<std::string>(peers[0], "Endpoint"), "203.0.113.1:51820");
  EXPECT_EQ(*rpcclient::Get<std::string>(peers[0], "AllowedIPs"), "100.64.0.1/32,10.0.0.0/8");
  EXPECT_EQ(*rpcclient::Get<std::string>(peers[0], "LastHandshakeTime"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(*rpcclient::Get<std::string>(peers[0], "ReceiveBytes"), "1536");
  EXPECT_EQ(*rpcclient::Get<std::string>(peers[0], "TransmitBytes"), "99");
  EXPECT_EQ(*rpcclient::Get<std::string>(peers[1], "Endpoint"), "");

  auto info = Call("Daemon.GetWireGuardInfo");
  EXPECT_TRUE(*rpcclient::Get<bool>(info, "Success"));
  auto devices = *rpcclient::Get<std::vector<Map>>(info, "Devices");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(*rpcclient::Get<std::string>(devices[0], "Name"), "lwg0");
  EXPECT_EQ(*rpcclient::Get<std::string>(devices[0], "Type"), DeviceKind());
  EXPECT_EQ(*rpcclient::Get<std::string>(devices[0], "PublicKey"), TestKeyText(21));
  EXPECT_EQ(*rpcclient::Get<std::int64_t>(devices[0], "ListenPort"), 51820);
  auto dpeers = *rpcclient::Get<std::vector<Map>>(devices[0], "Peers");
  ASSERT_EQ(dpeers.size(), 1u);
  EXPECT_EQ(*rpcclient::Get<std::int64_t>(dpeers[0], "ReceiveBytes"), 1536);
  EXPECT_EQ(*rpcclient::Get<std::int64_t>(dpeers[0], "PersistentKeepaliveInterval"),
            std::chrono::nanoseconds(25s).count());
  EXPECT_EQ(*rpcclient::Get<std::vector<std::string>>(dpeers[0], "AllowedIPs"),
            (std::vector<std::string>{"100.64.0.1/32", "10.0.0.0/8"}));
  EXPECT_EQ(*rpcclient::Get<std::int64_t>(dpeers[0], "ProtocolVersion"), 1);
  // Neither the device's private key nor a preshared key, under any key name or encoding.
  auto wire = rpcclient::EncodeMap(info);
  ASSERT_TRUE(wire.ok());
  for (int secret : {20, 22}) EXPECT_EQ(wire->dump().find(TestKeyText(secret)), std::string::npos);
  auto listed = rpcclient::EncodeMap(m);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->dump().find(TestKeyText(22)), std::string::npos);

  // No device at all: empty listings, no device name.
  SetDevices({});
  auto none = Call("Daemon.GetWgPeersMap");
  EXPECT_EQ(*rpcclient::Get<std::int64_t>(none, "Count"), 0);
  EXPECT_FALSE(none.count("DeviceName"));
  EXPECT_FALSE(none.count("ListenPort"));

  wg_.FailListing(common::Error("driver gone"));
  auto failed = Call("Daemon.GetWgPeersMap");
  EXPECT_EQ(*rpcclient::Get<std::string>(failed, "Error"), "Failed to get devices: driver gone");
  EXPECT_EQ(CallResult("Daemon.GetWireGuardInfo").error().Message(), "failed to get WireGuard devices: driver gone");
}

// The connection tester changes peer states while clients poll the current peers; the pollers'
// WireGuard-alive updates must never undo one of its changes.
TEST_F(ViewMethodsTest, CurrentPeersNeverOverwriteAConcurrentStateChange) {
  models::Config cfg;
  cfg.Wireguard.Peers = {APeer("p", 1)};
  UseConfig(cfg);
  SetDevices({Tunnel({DevPeer(1, clock_->Now() - 1s)})});
  std::atomic<bool> done{false};
  std::thread poller([&] {
    for (int i = 0; i < 300; ++i) {
      // Alternate fresh and stale handshakes, so that every poll writes the flag.
      wg_.Set({Tunnel({DevPeer(1, clock_->Now() - (i % 2 ? 1s : 300s))})});
      CalcCurrentPeers();
    }
    done = true;
  });
  auto& store = models::GetPeerStateManager();
  std::int64_t changes = 0;
  while (!done) {
    store.ModifyPeerState("p", [](models::PeerState& st, bool) { ++st.DirectCheckFailed; });
    ++changes;
  }
  poller.join();
  EXPECT_EQ(store.GetPeerState("p").first.DirectCheckFailed, changes);
}

TEST_F(ViewMethodsTest, DeviceListingsNeedAnElevatedCaller) {
  EXPECT_EQ(methods_->Find("Daemon.GetWgPeersMap")->access, daemonrpc::Access::kElevated);
  EXPECT_EQ(methods_->Find("Daemon.GetWireGuardInfo")->access, daemonrpc::Access::kElevated);
  EXPECT_EQ(methods_->Find("Daemon.GetAgentState")->access, daemonrpc::Access::kOpen);
}

}  // namespace
}  // namespace lumarest::daemonmethods
