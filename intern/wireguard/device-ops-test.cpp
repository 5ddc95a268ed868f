#include "intern/wireguard/device-ops.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "intern/models/peer-state.h"
#include "intern/wireguard/fake-device-test.h"
#include "intern/wireguard/peer-cache.h"
#include "intern/wireguard/test-support-test.h"
#include "pkg/peer/peer.h"

namespace lumarest::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::FakeDevices;
using testing::LogCapture;
using testing::TempRoot;

Key Fill(std::uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}
std::string K(std::uint8_t b) { return KeyString(Fill(b)); }

class DeviceOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.UseAsDirs();
    models::ResetPeerStateManagerForTest();
    models::ClearRelayDownForTest();
    ResetWgPeerCacheForTest();
    clock_ = std::make_shared<common::ManualClock>();
    SetClockForTest(clock_);
    fake_.Install();
    fake_.Add("lwg0", Fill(0x50)).ListenPort = 51820;
  }
  void TearDown() override {
    FakeDevices::Uninstall();
    SetClockForTest(nullptr);
    ResetWgPeerCacheForTest();
    models::ResetPeerStateManagerForTest();
  }

  models::Config Base() {
    models::Config c;
    c.Wireguard.PrivateKey = K(0x50);
    c.Wireguard.Network = "10.64.0.0/18";
    return c;
  }
  models::Peer MakePeer(std::uint8_t key, const std::string& ip, const std::string& name = "peer") {
    models::Peer p;
    p.Name = name;
    p.NodeID = "node-" + std::to_string(key);
    p.PublicKey = K(key);
    p.SecureIP = ip;
    p.ConnectedHub = clock_->Now();
    return p;
  }
  DevicePeer& DevPeer(std::uint8_t key, const std::string& nets, std::optional<common::Duration> handshakeAgo) {
    auto& d = fake_.devices["lwg0"];
    d.Peers.push_back(DevicePeer{.PublicKey = Fill(key), .AllowedIPs = ParseIPList(nets)});
    if (handshakeAgo) d.Peers.back().LastHandshakeTime = clock_->Now() - *handshakeAgo;
    return d.Peers.back();
  }
  // The part of the last change that names the key.
  std::optional<PeerChange> Sent(std::uint8_t key) {
    if (fake_.changes.empty()) return std::nullopt;
    for (const auto& pc : fake_.changes.back().Peers)
      if (pc.PublicKey == Fill(key)) return pc;
    return std::nullopt;
  }
  void SetState(const std::string& nodeID, models::ConnectionState s) {
    models::PeerState st;
    st.NodeID = nodeID;
    st.ConnectMethod = s;
    models::GetPeerStateManager().UpdatePeerState(nodeID, st);
  }

  TempRoot root_;
  std::shared_ptr<common::ManualClock> clock_;
  FakeDevices fake_;
};

TEST_F(DeviceOpsTest, ReconcileChoosesAllowedNetworksByTheFirstMatchingRow) {
  constexpr int kNoState = -1;
  struct Case {
    const char* name;
    bool selfRelay;
    bool peerRelay;
    bool onDevice;
    std::string deviceNets;
    std::optional<common::Duration> handshakeAgo;
    int state;
    std::optional<common::Duration> connectedAgo;
    // expectations
    bool replace;
    std::string nets;
    std::optional<int> keepalive;
  } cases[] = {
      {"a relay host, peer online", true, false, true, "10.64.0.2/32,10.1.0.0/16", 10s, kNoState, 0s, true,
       "[10.64.0.2/32]", 25},
      {"a relay host, peer offline", true, false, false, "", {}, kNoState, 400s, true, "[10.64.0.2/32]", 0},
      {"b recent, more networks than base", false, false, true, "10.64.0.2/32,10.1.0.0/16,10.2.0.0/16", 10s, kNoState,
       0s, false, "[]", 25},
      {"c recent direct relay-host peer", false, true, true, "10.64.0.2/32", 10s, models::kStateDirect, 0s, true,
       "[10.64.0.2/32, 10.64.0.0/18]", 25},
      {"recent but relayed: past b and c to f", false, true, true, "10.64.0.2/32,10.1.0.0/16,10.2.0.0/16", 10s,
       models::kStateRelayed, 0s, true, "[10.64.0.2/32, 10.64.0.0/18]", 25},
      {"recent but relayed: past b and c to g", false, false, true, "10.64.0.2/32,10.1.0.0/16,10.2.0.0/16", 10s,
       models::kStateRelayed, 0s, true, "[]", 0},
      {"180 s counts as recent", false, false, true, "10.64.0.2/32,10.1.0.0/16", 180s, kNoState, 0s, false, "[]", 25},
      {"181 s does not", false, false, true, "10.64.0.2/32,10.1.0.0/16", 181s, kNoState, 0s, true, "[]", 0},
      {"d awaiting first handshake", false, false, true, "10.64.0.2/32,10.1.0.0/16", {}, kNoState, 0s, false, "[]",
       25},
      {"e reachable local, new peer", false, false, false, "", {}, models::kStateLocal, 0s, true, "[10.64.0.2/32]", 25},
      {"f relay host peer, no handshake", false, true, false, "", {}, kNoState, 0s, true,
       "[10.64.0.2/32, 10.64.0.0/18]", 25},
      {"g otherwise", false, false, false, "", {}, models::kStateDead, 0s, true, "[]", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.devices["lwg0"].Peers.clear();
    fake_.changes.clear();
    models::ResetPeerStateManagerForTest();
    auto cfg = Base();
    if (c.selfRelay) cfg.Wireguard.Self = models::Self{.RelayHost = true};
    auto p = MakePeer(7, "10.64.0.2");
    p.RelayHost = c.peerRelay;
    p.PersistentKeepalive = "25";
    // A device peer with a different keepalive so that a kept row still sends its change.
    p.ConnectedHub = clock_->Now() - *c.connectedAgo;
    if (c.onDevice) DevPeer(7, c.deviceNets, c.handshakeAgo).PersistentKeepaliveInterval = 5s;
    if (c.state != kNoState) SetState(p.NodeID, c.state);
    cfg.Wireguard.Peers = {p};
    ASSERT_TRUE(WGConfigUpdate(cfg).ok());
    auto sent = Sent(7);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->ReplaceAllowedIPs, c.replace);
    EXPECT_EQ(FormatIPNets(sent->AllowedIPs), c.nets);
    EXPECT_EQ(sent->UpdateOnly, c.onDevice);
    ASSERT_EQ(sent->PersistentKeepalive.has_value(), c.keepalive.has_value());
    if (c.keepalive) {
      EXPECT_EQ(sent->PersistentKeepalive->count(), *c.keepalive);
    }
  }
}

// A relay host keeps the keepalive of a peer seen 150 s ago by the server's clock and drops it for
// one seen 301 s ago, however far this device's clock is from the server's.
TEST_F(DeviceOpsTest, ARelayHostJudgesPeersOnlineByTheServersClock) {
  for (const auto offset : {-300s, 0s, 200s, 300s}) {
    for (const auto& [ago, keepalive] : {std::pair{150s, 25}, std::pair{301s, 0}}) {
      SCOPED_TRACE(std::to_string(offset.count()) + " s offset, seen " + std::to_string(ago.count()) + " s ago");
      peer::SetClockOffset(offset);
      fake_.devices["lwg0"].Peers.clear();
      fake_.changes.clear();
      models::ResetPeerStateManagerForTest();
      auto cfg = Base();
      cfg.Wireguard.Self = models::Self{.RelayHost = true};
      auto p = MakePeer(7, "10.64.0.2");
      p.PersistentKeepalive = "25";
      p.ConnectedHub = clock_->Now() + offset - ago;
      DevPeer(7, "10.64.0.2/32", 10s).PersistentKeepaliveInterval = 5s;
      cfg.Wireguard.Peers = {p};
      ASSERT_TRUE(WGConfigUpdate(cfg).ok());
      auto sent = Sent(7);
      ASSERT_TRUE(sent.has_value());
      ASSERT_TRUE(sent->PersistentKeepalive.has_value());
      EXPECT_EQ(sent->PersistentKeepalive->count(), keepalive);
    }
  }
  peer::SetClockOffset(0s);
}

TEST_F(DeviceOpsTest, ReconcileRemovesPeersTheConfigurationNoLongerWants) {
  LogCapture log;
  auto cfg = Base();
  auto inactive = MakePeer(2, "10.64.0.2", "old");
  inactive.ConnectedHub = clock_->Now() - 901s;
  auto noContact = MakePeer(3, "10.64.0.3", "laptop");
  noContact.ConnectedHub = {};
  auto hubNamed = MakePeer(4, "10.64.0.4", "EU-Hub-2");
  hubNamed.ConnectedHub = {};
  auto badKey = MakePeer(5, "10.64.0.5", "broken");
  badKey.PublicKey = "not-a-key";
  cfg.Wireguard.Peers = {inactive, noContact, hubNamed, badKey};
  for (std::uint8_t k : {1, 2, 3, 4}) DevPeer(k, "", 5s);
  ASSERT_TRUE(WGConfigUpdate(cfg).ok());
  std::vector<std::uint8_t> removed;
  for (const auto& pc : fake_.changes.back().Peers)
    if (pc.Remove) removed.push_back(pc.PublicKey[0]);
  EXPECT_EQ(removed, (std::vector<std::uint8_t>{1, 2, 3}));
  ASSERT_NE(fake_.Peer("lwg0", Fill(4)), nullptr) << "a peer named like a hub without contact is kept";
  EXPECT_TRUE(log.Has("Filtering inactive peer old (last sync: 15m1s ago)"));
  EXPECT_TRUE(log.Has("Filtering peer laptop (no ConnectedHub timestamp)"));
  EXPECT_TRUE(log.Has("error parsing public key for peer broken"));
}

TEST_F(DeviceOpsTest, HubNetworksAddedByOthersSurviveExceptOnARelayHost) {
  auto cfg = Base();
  models::Peer hub;
  hub.Name = "hub-eu1";
  hub.PublicKey = K(9);
  hub.SecureIP = "10.64.0.1";
  hub.Endpoint = "192.0.2.10:51820";
  cfg.Wireguard.Servers = {hub};
  DevPeer(9, "10.64.0.1/32,10.1.0.0/16,10.2.0.0/16", 5s);
  ASSERT_TRUE(WGConfigUpdate(cfg).ok());
  EXPECT_EQ(FormatIPNets(fake_.Peer("lwg0", Fill(9))->AllowedIPs), "[10.64.0.1/32, 10.1.0.0/16, 10.2.0.0/16]");
  cfg.Wireguard.Self = models::Self{.RelayHost = true};
  ASSERT_TRUE(WGConfigUpdate(cfg).ok());
  EXPECT_EQ(FormatIPNets(fake_.Peer("lwg0", Fill(9))->AllowedIPs), "[10.64.0.1/32]");

  // A hub without an endpoint is not wanted; a hub with a bad key stops the whole run.
  cfg.Wireguard.Servers[0].Endpoint = "";
  ASSERT_TRUE(WGConfigUpdate(cfg).ok());
  EXPECT_EQ(fake_.Peer("lwg0", Fill(9)), nullptr);
  cfg.Wireguard.Self.reset();
  cfg.Wireguard.Servers[0].Endpoint = "192.0.2.10:51820";
  ASSERT_TRUE(WGConfigUpdate(cfg).ok());
  EXPECT_EQ(FormatIPNets(fake_.Peer("lwg0", Fill(9))->AllowedIPs), "[10.64.0.1/32]") << "back after leaving: /32 only";
  EXPECT_EQ(fake_.Peer("lwg0", Fill(9))->PersistentKeepaliveInterval, 25s);
  const auto changes = fake_.changes.size();
  cfg.Wireguard.Servers = {hub};
  cfg.Wireguard.Servers[0].PublicKey = "bad";
  auto st = WGConfigUpdate(cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.Message().starts_with("error parsing public key: ")) << st.Message();
  EXPECT_EQ(fake_.changes.size(), changes);
}

TEST_F(DeviceOpsTest, AGatewaysActiveRoutesAreInItsOwnList) {
  auto cfg = Base();
  auto gw = MakePeer(4, "10.64.0.4", "office");
  gw.NetworkGateway = true;
  cfg.Wireguard.Peers = {gw};
  models::Route on;
  on.Dest = "10.201.0.0/24";
  on.Gateway = gw.NodeID;
  on.ResolvedIPs = {"10.201.0.0/24"};
  on.Enabled = true;
  models::Route off = on;
  off.Dest = off.ResolvedIPs[0] = "10.202.0.0/24";
  off.Enabled = false;
  cfg.Routes.Enabled = true;
  cfg.Routes.List = {on, off};
  // The device still holds the list from before the route was made live.
  DevPeer(4, "10.64.0.4/32", 5s);
  ASSERT_TRUE(WGConfigUpdate(cfg).ok());
  EXPECT_EQ(FormatIPNets(fake_.Peer("lwg0", Fill(4))->AllowedIPs), "[10.64.0.4/32, 10.201.0.0/24]");
  cfg.Routes.Enabled = false;
  ASSERT_TRUE(WGConfigUpdate(cfg).ok());
  EXPECT_EQ(FormatIPNets(fake_.Peer("lwg0", Fill(4))->AllowedIPs), "[10.64.0.4/32, 10.201.0.0/24]")
      << "a longer list on a live peer is kept";
}

TEST_F(DeviceOpsTest, ASecondReconcileOfAnUnchangedConfigurationSendsNothing) {
  LogCapture log;
  auto cfg = Base();
  cfg.Wireguard.PrivateKey = K(0x51);
  models::Peer hub;
  hub.Name = "hub";
  hub.PublicKey = K(9);
  hub.SecureIP = "10.64.0.1";
  hub.Endpoint = "192.0.2.10:51820";
  cfg.Wireguard.Servers = {hub};
  auto p = MakePeer(7, "10.64.0.2");
  p.Endpoint = "192.0.2.20:51820";
  p.PersistentKeepalive = "25";
  SetState(p.NodeID, models::kStateDirect);
  cfg.Wireguard.Peers = {p};
  ASSERT_TRUE(WGConfigUpdate(cfg).ok());
  ASSERT_EQ(fake_.changes.size(), 1u);
  EXPECT_EQ(fake_.changes[0].PrivateKey, Fill(0x51));
  ASSERT_TRUE(WGConfigUpdate(cfg).ok());
  EXPECT_EQ(fake_.changes.size(), 1u);
  EXPECT_TRUE(log.Has("WGConfigUpdate: device already matches config"));

  fake_.Remove("lwg0");
  auto st = WGConfigUpdate(cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Kind(), common::ErrorKind::kNotExist);
}

TEST_F(DeviceOpsTest, ConfiguredEndpointReplacesALearnedOneOnlyAfter90SecondsOrForTheProxy) {
  struct Case {
    common::Duration handshakeAgo;
    std::string endpoint;
    bool sent;
  } cases[] = {
      {60s, "192.0.2.30:51820", false},
      {91s, "192.0.2.30:51820", true},
      {60s, "127.0.0.1:40001", true},
  };
  for (const auto& c : cases) {
    fake_.devices["lwg0"].Peers.clear();
    auto& d = DevPeer(7, "", c.handshakeAgo);
    d.Endpoint = UdpEndpoint::Parse("198.51.100.7:40000");
    auto cfg = Base();
    auto p = MakePeer(7, "10.64.0.2");
    p.Endpoint = c.endpoint;
    cfg.Wireguard.Peers = {p};
    ASSERT_TRUE(WGConfigUpdate(cfg).ok());
    EXPECT_EQ(fake_.Peer("lwg0", Fill(7))->Endpoint->String(), c.sent ? c.endpoint : "198.51.100.7:40000")
        << c.endpoint;
  }
}

TEST_F(DeviceOpsTest, KeepaliveTextsInReconcileAndPeerUpdate) {
  struct Case {
    std::string text;
    std::optional<int> reconcile;  // what the reconcile sends
    bool peerUpdateOK;
  } cases[] = {{"x", 25, false}, {"0", std::nullopt, true}, {"", std::nullopt, true}, {"40", 40, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fake_.devices["lwg0"].Peers.clear();
    auto cfg = Base();
    auto p = MakePeer(7, "10.64.0.2");
    p.PersistentKeepalive = c.text;
    SetState(p.NodeID, models::kStateDirect);
    cfg.Wireguard.Peers = {p};
    ASSERT_TRUE(WGConfigUpdate(cfg).ok());
    auto sent = Sent(7);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->PersistentKeepalive.has_value(), c.reconcile.has_value());
    if (c.reconcile) {
      EXPECT_EQ(sent->PersistentKeepalive->count(), *c.reconcile);
    }
    EXPECT_EQ(UpdateSinglePeer(p).ok(), c.peerUpdateOK);
  }
}

TEST_F(DeviceOpsTest, PeerUpdateCreatesAnAbsentPeerWithEndpointAndNoNetworks) {
  auto p = MakePeer(8, "10.64.0.8");
  p.Endpoint = "127.0.0.1:40008";
  p.PersistentKeepalive = "25";
  ASSERT_TRUE(UpdateSinglePeer(p).ok());
  auto* d = fake_.Peer("lwg0", Fill(8));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Endpoint->String(), "127.0.0.1:40008");
  EXPECT_TRUE(d->AllowedIPs.empty());
  // A cached peer without networks gets its keepalive switched off.
  clock_->Advance(1s);
  ASSERT_TRUE(UpdateSinglePeer(p).ok());
  EXPECT_EQ(fake_.Peer("lwg0", Fill(8))->PersistentKeepaliveInterval, 0s);
  p.Endpoint = "no-port";
  EXPECT_FALSE(UpdateSinglePeer(p).ok());
  fake_.Remove("lwg0");
  p.Endpoint = "";
  auto st = UpdateSinglePeer(p);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Kind(), common::ErrorKind::kNotExist);
}

TEST_F(DeviceOpsTest, SetAllowedIPsEmptyMeansNoneAndKeepaliveOffThenSkipsAsUnchanged) {
  LogCapture log;
  DevPeer(7, "10.64.0.2/32", 5s).PersistentKeepaliveInterval = 25s;
  ASSERT_TRUE(SetAllowedIPs("lwg0", K(7), {}).ok());
  auto* d = fake_.Peer("lwg0", Fill(7));
  EXPECT_TRUE(d->AllowedIPs.empty());
  EXPECT_EQ(d->PersistentKeepaliveInterval, 0s);
  EXPECT_TRUE(log.Has("SetAllowedIPs: 0 IPs for peer " + K(7).substr(0, 8) + ": []"));
  const auto changes = fake_.changes.size();
  ASSERT_TRUE(SetAllowedIPs("lwg0", K(7), {}).ok());
  EXPECT_EQ(fake_.changes.size(), changes);
  EXPECT_TRUE(log.Has("SetAllowedIPs: " + K(7).substr(0, 8) + " unchanged (0 IPs), skipping"));

  ASSERT_TRUE(SetAllowedIPs("lwg0", K(7), ParseIPList("10.64.0.2,10.5.0.0/16")).ok());
  EXPECT_EQ(fake_.Peer("lwg0", Fill(7))->PersistentKeepaliveInterval, 25s);
  ASSERT_TRUE(AddAllowedIPsQuiet("lwg0", K(7), ParseIPList("10.6.0.0/16")).ok());
  d = fake_.Peer("lwg0", Fill(7));
  EXPECT_EQ(FormatIPNets(d->AllowedIPs), "[10.64.0.2/32, 10.5.0.0/16, 10.6.0.0/16]");
  EXPECT_EQ(d->PersistentKeepaliveInterval, 0s);

  // An absent peer is not created.
  ASSERT_TRUE(SetAllowedIPs("lwg0", K(8), ParseIPList("10.64.0.8")).ok());
  EXPECT_EQ(fake_.Peer("lwg0", Fill(8)), nullptr);
}

TEST_F(DeviceOpsTest, SetAllowedIPsWithTheTunnelStoppedOrABadKey) {
  LogCapture log;
  fake_.Remove("lwg0");
  EXPECT_TRUE(SetAllowedIPs("lwg0", K(7), {}).ok());
  EXPECT_TRUE(log.Has("[D] routes - SetAllowedIPs: no lwg0 device (tunnel stopped), skipping peer " + K(7).substr(0, 8)));
  EXPECT_TRUE(AddAllowedIPsQuiet("lwg0", K(7), ParseIPList("10.1.0.0/16")).ok());
  auto st = SetAllowedIPs("lwg0", "abcde", ParseIPList("10.1.0.0/16"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.Message().starts_with("failed to parse public key: ")) << st.Message();
  EXPECT_TRUE(log.Has("SetAllowedIPs: 1 IPs for peer abcde: [10.1.0.0/16]"));
}

TEST_F(DeviceOpsTest, LastHandshakeAge) {
  DevPeer(7, "", {});
  DevPeer(8, "", std::chrono::milliseconds(65700));
  EXPECT_EQ(LastHandshakeAge("lwg0", K(7)), "never");
  EXPECT_EQ(LastHandshakeAge("lwg0", K(8)), "1m5s");
  EXPECT_EQ(LastHandshakeAge("lwg0", K(9)), "peer not found");
  EXPECT_EQ(LastHandshakeAge("lwg0", "short"), "err");
  fake_.Remove("lwg0");
  EXPECT_TRUE(LastHandshakeAge("lwg0", K(7)).starts_with("failed to get device configuration: "));
}

TEST_F(DeviceOpsTest, ListenPortOperations) {
  struct Case {
    std::string text;
    int want;
  } cases[] = {{"0", 51820}, {"70000", 51820}, {"x", 51820}, {"", 51820}, {"51821", 51821}};
  for (const auto& c : cases) {
    fake_.devices["lwg0"].ListenPort = 51820;
    auto cfg = Base();
    cfg.Wireguard.ListenPort = c.text;
    ASSERT_TRUE(WGCheckPort(cfg).ok()) << c.text;
    EXPECT_EQ(GetListenPort("lwg0"), c.want) << c.text;
    EXPECT_EQ(fake_.changes.back().ListenPort.has_value(), c.want != 51820) << c.text;
  }
  auto chosen = SetListenPort("lwg0", 0);
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(*chosen, 40000);
  auto ep = GetLocalEndpoint("lwg0");
  ASSERT_TRUE(ep.ok());
  EXPECT_TRUE(ep->ends_with(":40000")) << *ep;
  fake_.Remove("lwg0");
  EXPECT_EQ(GetListenPort("lwg0"), 0);
  EXPECT_FALSE(GetLocalEndpoint("lwg0").ok());
  EXPECT_EQ(WGCheckPort(Base()).error().Kind(), common::ErrorKind::kNotExist);
  EXPECT_EQ(GetPeer("lwg0", K(1)).error().Kind(), common::ErrorKind::kNotExist);
}

TEST_F(DeviceOpsTest, ConcurrentCallersNeitherDeadlockNorOverlapChanges) {
  DevPeer(7, "10.64.0.2/32", 5s);
  auto cfg = Base();
  auto p = MakePeer(7, "10.64.0.2");
  SetState(p.NodeID, models::kStateDirect);
  cfg.Wireguard.Peers = {p};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        switch ((t + i) % 4) {
          case 0: (void)WGConfigUpdate(cfg); break;
          case 1: (void)SetAllowedIPs("lwg0", K(7), i % 2 ? ParseIPList("10.64.0.2") : std::vector<IPNet>{}); break;
          case 2: (void)GetWgPeersCache(); break;
          default: (void)LastHandshakeAge("lwg0", K(7)); break;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_NE(fake_.Peer("lwg0", Fill(7)), nullptr);
}

// A first sync with a thousand peers, step by step as the sync runs them: a reconcile that adds
// every peer, per-peer allowed-network and endpoint changes, the clear of every peer, a second
// reconcile. Sharing one device read per step must leave the device exactly as reading it per
// lookup does, with the same changes sent.
TEST_F(DeviceOpsTest, AThousandPeerFirstSyncReadsTheDeviceOncePerStepAndEndsAsReadingPerLookup) {
  auto keyOf = [](int i) {
    Key k;
    k.fill(0x11);
    k[0] = static_cast<std::uint8_t>(i >> 8);
    k[1] = static_cast<std::uint8_t>(i);
    return KeyString(k);
  };
  auto ipOf = [](int i) { return "10.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2); };
  auto configOf = [&](int peers) {
    auto cfg = Base();
    models::Peer hub;
    hub.Name = "hub";
    hub.PublicKey = K(0xee);
    hub.SecureIP = "10.64.63.254";
    hub.Endpoint = "192.0.2.10:51820";
    cfg.Wireguard.Servers = {hub};
    for (int i = 0; i < peers; ++i) {
      auto p = MakePeer(1, ipOf(i), "peer" + std::to_string(i));
      p.NodeID = "n-" + std::to_string(i);
      p.PublicKey = keyOf(i);
      p.Endpoint = "192.0.2." + std::to_string(i % 200 + 20) + ":51820";
      p.PersistentKeepalive = "25";
      cfg.Wireguard.Peers.push_back(p);
    }
    return cfg;
  };
  auto stepsOf = [](const models::Config& cfg) -> std::vector<std::function<void()>> {
    return {
        [&] { ASSERT_TRUE(WGConfigUpdate(cfg).ok()); },
        [&] {
          for (std::size_t i = 0; i < cfg.Wireguard.Peers.size(); ++i) {
            const auto& p = cfg.Wireguard.Peers[i];
            ASSERT_TRUE(SetAllowedIPs("lwg0", p.PublicKey, ParseIPList(p.SecureIP)).ok());
            ASSERT_TRUE(SetAllowedIPs("lwg0", p.PublicKey, ParseIPList(p.SecureIP)).ok());  // unchanged: skipped
            auto viaProxy = p;
            viaProxy.Endpoint = "127.0.0.1:" + std::to_string(40000 + i);
            ASSERT_TRUE(UpdateSinglePeer(viaProxy).ok());
          }
        },
        [&] {
          for (std::size_t i = 0; i < cfg.Wireguard.Peers.size(); i += 10)
            ASSERT_TRUE(AddAllowedIPsQuiet("lwg0", cfg.Wireguard.Peers[i].PublicKey,
                                           ParseIPList("10.99." + std::to_string(i / 250) + "." +
                                                       std::to_string(i % 250) + "/32"))
                            .ok());
          for (const auto& p : cfg.Wireguard.Peers) ASSERT_TRUE(SetAllowedIPs("lwg0", p.PublicKey, {}).ok());
          for (const auto& p : cfg.Wireguard.Peers) ASSERT_TRUE(SetAllowedIPs("lwg0", p.PublicKey, {}).ok());
        },
        [&] { ASSERT_TRUE(WGConfigUpdate(cfg).ok()); },
    };
  };
  struct Run {
    std::vector<int> reads;
    std::size_t changes = 0;
    std::vector<DevicePeer> device;
  };
  auto run = [&](int peers, bool shared) {
    ResetWgPeerCacheForTest();
    fake_.devices["lwg0"].Peers.clear();
    fake_.changes.clear();
    const auto cfg = configOf(peers);
    Run out;
    for (const auto& step : stepsOf(cfg)) {
      const int before = fake_.reads;
      {
        std::optional<SharedDeviceRead> scope;
        if (shared) scope.emplace();
        step();
      }
      out.reads.push_back(fake_.reads - before);
    }
    out.changes = fake_.changes.size();
    out.device = fake_.devices["lwg0"].Peers;
    return out;
  };

  // The same steps with and without sharing end on the same device through the same changes.
  const Run perLookup = run(100, false);
  const Run perStep = run(100, true);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_GE(perLookup.reads[1], 100) << "without sharing, every lookup reads the device";
  EXPECT_EQ(perStep.changes, perLookup.changes);
  ASSERT_EQ(perStep.device.size(), 101u);
  ASSERT_EQ(perStep.device.size(), perLookup.device.size());
  for (std::size_t i = 0; i < perStep.device.size(); ++i) {
    const auto& a = perStep.device[i];
    const auto& b = perLookup.device[i];
    EXPECT_EQ(KeyString(a.PublicKey), KeyString(b.PublicKey));
    EXPECT_EQ(FormatIPNets(a.AllowedIPs), FormatIPNets(b.AllowedIPs)) << i;
    EXPECT_EQ(a.PersistentKeepaliveInterval, b.PersistentKeepaliveInterval) << i;
    EXPECT_EQ(a.Endpoint, b.Endpoint) << i;
  }

  const Run large = run(1000, true);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(large.reads, (std::vector<int>{1, 1, 1, 1})) << "one read per step, however many peers";
  EXPECT_EQ(large.device.size(), 1001u);
}

// Inside a step the cache follows the step's own changes, and a change another program made to the
// device is seen by the next step.
TEST_F(DeviceOpsTest, ASharedReadFollowsTheStepsOwnChangesAndTheNextStepReadsAfresh) {
  DevPeer(7, "10.64.0.7/32", 5s).PersistentKeepaliveInterval = 25s;
  DevPeer(8, "10.64.0.8/32", 5s).PersistentKeepaliveInterval = 25s;
  {
    SharedDeviceRead step;
    ASSERT_TRUE(SetAllowedIPs("lwg0", K(7), ParseIPList("10.64.0.7,10.5.0.0/16")).ok());
    EXPECT_EQ(FormatIPNets(GetWgPeerCacheManager().GetWgPeerCached(K(7))->AllowedIPs), "[10.64.0.7/32, 10.5.0.0/16]");
    // A network moves to the peer it is given to, on the device and in the cache.
    ASSERT_TRUE(AddAllowedIPsQuiet("lwg0", K(8), ParseIPList("10.5.0.0/16")).ok());
    EXPECT_EQ(FormatIPNets(GetWgPeerCacheManager().GetWgPeerCached(K(7))->AllowedIPs), "[10.64.0.7/32]");
    // Someone else's change is not seen within the step...
    fake_.Peer("lwg0", Fill(7))->AllowedIPs.clear();
    const auto changes = fake_.changes.size();
    ASSERT_TRUE(SetAllowedIPs("lwg0", K(7), ParseIPList("10.64.0.7")).ok());
    EXPECT_EQ(fake_.changes.size(), changes);
  }
  // ... but by the next one.
  SharedDeviceRead next;
  ASSERT_TRUE(SetAllowedIPs("lwg0", K(7), ParseIPList("10.64.0.7")).ok());
  EXPECT_EQ(FormatIPNets(fake_.Peer("lwg0", Fill(7))->AllowedIPs), "[10.64.0.7/32]");
}

// The update's whole read stands for the route pass's read in the same step, unless a change was
// asked of a device since (made or failed); outside a step every call reads.
TEST_F(DeviceOpsTest, AnUpdatesReadServesTheNextWholeReadOfTheStepUntilAChangeIsAsked) {
  auto cfg = Base();
  cfg.Wireguard.Peers = {MakePeer(7, "10.64.0.7"), MakePeer(8, "10.64.0.8")};
  auto keys = [](const std::vector<DevicePeer>& peers) {
    std::string out;
    for (const auto& p : peers) out += KeyString(p.PublicKey).substr(0, 4) + " ";
    return out;
  };
  {
    SharedDeviceRead step;
    ASSERT_TRUE(WGConfigUpdate(cfg).ok());  // adds both peers: what it read no longer holds
    int reads = fake_.reads;
    auto added = GetIfcPeersShared("lwg0");
    ASSERT_TRUE(added.ok());
    EXPECT_EQ(fake_.reads, reads + 1);
    EXPECT_EQ(keys(**added), keys(fake_.devices["lwg0"].Peers));
    EXPECT_EQ((*added)->size(), 2u);
    EXPECT_EQ(*GetIfcPeersShared("lwg0"), *added) << "kept once read";
    EXPECT_EQ(fake_.reads, reads + 1);

    ASSERT_TRUE(WGConfigUpdate(cfg).ok());  // nothing to change: its read is kept
    reads = fake_.reads;
    auto same = GetIfcPeersShared("lwg0");
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(fake_.reads, reads);
    EXPECT_EQ(keys(**same), keys(**added));

    ASSERT_FALSE(OpenDeviceClient()->ConfigureDevice("lwg9", DeviceChange{.Peers = {PeerChange{}}}).ok());
    (void)GetIfcPeersShared("lwg0");
    EXPECT_EQ(fake_.reads, reads + 1) << "a failed change may have been applied in part";
    ASSERT_FALSE(GetIfcPeersShared("lwg1").ok()) << "another device is read, not answered from this one";
  }
  const int reads = fake_.reads;
  (void)GetIfcPeersShared("lwg0");
  (void)GetIfcPeersShared("lwg0");
  EXPECT_EQ(fake_.reads, reads + 2);
}

// Two adjacent steps under a carry share the first one's whole read while it still holds and is
// fresh; without a carry, after a change or once it is old, the next step reads again.
TEST_F(DeviceOpsTest, ACarriedReadServesTheNextStepOnlyWhileItHoldsAndIsFresh) {
  const auto readIn = [&](auto&& between) {
    wireguard::CarryDeviceRead carry;
    {
      SharedDeviceRead first;
      EXPECT_TRUE(GetIfcPeersShared("lwg0").ok());
    }
    between();
    const int reads = fake_.reads;
    SharedDeviceRead second;
    EXPECT_TRUE(GetIfcPeersShared("lwg0").ok());
    return fake_.reads - reads;
  };
  EXPECT_EQ(readIn([] {}), 0) << "carried";
  EXPECT_EQ(readIn([&] { clock_->Advance(std::chrono::milliseconds(100)); }), 0) << "still fresh";
  EXPECT_EQ(readIn([&] { clock_->Advance(std::chrono::milliseconds(101)); }), 1) << "too old";
  EXPECT_EQ(readIn([] { (void)OpenDeviceClient()->ConfigureDevice("lwg9", DeviceChange{.Peers = {PeerChange{}}}); }), 1)
      << "a change was asked";
  // Without a carry, or after it ended, every step reads.
  {
    SharedDeviceRead first;
    EXPECT_TRUE(GetIfcPeersShared("lwg0").ok());
  }
  const int reads = fake_.reads;
  {
    SharedDeviceRead second;
    EXPECT_TRUE(GetIfcPeersShared("lwg0").ok());
  }
  EXPECT_EQ(fake_.reads, reads + 1);
  // A carried read answers only for its own device.
  wireguard::CarryDeviceRead carry;
  {
    SharedDeviceRead first;
    EXPECT_TRUE(GetIfcPeersShared("lwg0").ok());
  }
  SharedDeviceRead second;
  EXPECT_FALSE(GetIfcPeersShared("lwg1").ok());
}

TEST(DeviceOpsPureTest, FormatSecondsAndPeerUnchanged) {
  struct F {
    int s;
    const char* want;
  } fs[] = {{0, "0s"}, {59, "59s"}, {125, "2m5s"}, {3603, "1h0m3s"}, {901, "15m1s"}};
  for (const auto& f : fs) EXPECT_EQ(FormatSeconds(std::chrono::seconds(f.s)), f.want);

  DevicePeer d{.Endpoint = UdpEndpoint::Parse("1.2.3.4:5"), .PersistentKeepaliveInterval = 25s,
               .AllowedIPs = ParseIPList("10.0.0.1")};
  PeerChange same{.Endpoint = UdpEndpoint::Parse("1.2.3.4:5"), .PersistentKeepalive = 25s, .ReplaceAllowedIPs = true,
                  .AllowedIPs = ParseIPList("10.0.0.1")};
  EXPECT_TRUE(peerUnchanged(d, same));
  auto port = same;
  port.Endpoint = UdpEndpoint::Parse("1.2.3.4:6");
  auto ka = same;
  ka.PersistentKeepalive = 0s;
  auto nets = same;
  nets.AllowedIPs = {};
  auto added = nets;
  added.ReplaceAllowedIPs = false;
  added.AllowedIPs = ParseIPList("10.9.0.0/16");
  EXPECT_FALSE(peerUnchanged(d, port));
  EXPECT_FALSE(peerUnchanged(d, ka));
  EXPECT_FALSE(peerUnchanged(d, nets));
  EXPECT_TRUE(peerUnchanged(d, added)) << "added networks play no part";
  EXPECT_FALSE(peerUnchanged(DevicePeer{}, same));
}

}  // namespace
}  // namespace lumarest::wireguard

#ifndef _WIN32
namespace lumarest::wireguard {
namespace {

TEST(NudgeTest, ThreeZeroBytesToPortOneOfTheTunnelAddress) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(1);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    GTEST_SKIP() << "port 1 needs privileges";
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  NudgeWireGuard("127.0.0.1");
  for (int i = 0; i < 3; ++i) {
    char buf[8];
    ASSERT_EQ(::recv(fd, buf, sizeof(buf), 0), 1) << "datagram " << i;
    EXPECT_EQ(buf[0], 0);
  }
  ::close(fd);
}

TEST(NudgeTest, AnAddressThatDoesNotDialEndsTheTaskWithADebugLine) {
  LogCapture log;
  NudgeWireGuard("fd00::1");
  for (int i = 0; i < 500 && !log.Has("nudge: dial fd00::1:1 failed"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(log.Has("nudge: sending 3 packets to fd00::1:1"));
  EXPECT_TRUE(log.Has("nudge: dial fd00::1:1 failed"));
}

}  // namespace
}  // namespace lumarest::wireguard
#endif
