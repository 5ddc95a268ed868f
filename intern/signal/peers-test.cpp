#include <gtest/gtest.h>

#include <future>

#include "intern/models/json-record.h"
#include "intern/signal/fake-env-test.h"
#include "intern/signal/signal.h"

namespace lumarest::signal {
namespace {

using namespace std::chrono_literals;
using testing::AnswerAuth;
using testing::Eventually;
using testing::FakeEnv;
using testing::HubConn;
using testing::LogCapture;

std::string PeerJSON(const models::Peer& p) { return models::json::EncodeRecord(p).dump(); }

class PeerUpdateTest : public ::testing::Test {
 protected:
  void TearDown() override { svc.Stop(); }
  LogCapture logs;
  FakeEnv env;
  SignalService svc{env.Make()};
};

TEST_F(PeerUpdateTest, UnknownPeerIsAppendedWithTheHubTimeOnly) {
  models::Peer p;
  p.NodeID = "bob.a1b2";
  p.PublicKey = "key-bob";
  p.SecureIP = "100.64.0.7";
  p.RelayHost = true;
  p.PersistentKeepalive = "25";
  p.HostIDPort = 9;
  svc.handlePeerUpdate("bob.a1b2", PeerJSON(p));
  ASSERT_EQ(env.cfg.Wireguard.Peers.size(), 1u);
  const auto& got = env.cfg.Wireguard.Peers[0];
  EXPECT_EQ(got.ConnectedHub, env.clock->Now());
  // Nothing stored to keep: the notice's own values stand.
  EXPECT_TRUE(got.RelayHost);
  ASSERT_EQ(env.Allowed().size(), 1u);
  EXPECT_EQ(env.Allowed()[0].nets, std::vector<std::string>{"100.64.0.7/32"});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(env.mu);
    return env.nudged == std::vector<std::string>{"100.64.0.7"};
  }));
}

TEST_F(PeerUpdateTest, KnownPeerKeepsTheDownloadOnlyFields) {
  auto stored = env.AddPeer("bob.a1b2", "g-bob", "100.64.0.7");
  env.cfg.Wireguard.Peers[0].RelayHost = true;
  env.cfg.Wireguard.Peers[0].PersistentKeepalive = "25";
  env.cfg.Wireguard.Peers[0].HostIDPort = 51820;
  env.cfg.Wireguard.Peers[0].LastHandshakeHub = env.clock->Now() - 1h;
  models::Peer update = stored;
  update.Endpoint = "198.51.100.7:40000";
  update.PersistentKeepalive = "5";
  update.HostIDPort = 1;
  update.LastHandshakeHub = {};
  svc.handlePeerUpdate("bob.a1b2", PeerJSON(update));
  const auto& got = env.cfg.Wireguard.Peers.at(0);
  EXPECT_TRUE(got.RelayHost);
  EXPECT_EQ(got.PersistentKeepalive, "25");
  EXPECT_EQ(got.HostIDPort, 51820);
  EXPECT_EQ(got.LastHandshakeHub, env.clock->Now() - 1h);
  EXPECT_EQ(got.Endpoint, "198.51.100.7:40000");
  ASSERT_EQ(env.applied.size(), 1u);
  EXPECT_EQ(env.applied[0].Endpoint, "198.51.100.7:40000");
}

TEST_F(PeerUpdateTest, AllowedAddressesByState) {
  struct Case {
    std::optional<models::ConnectionState> state;
    bool set;
  };
  const Case cases[] = {{models::kStateDirect, false}, {models::kStateRelayed, false}, {models::kStateDead, true},
                        {models::kStateUnknown, true}, {std::nullopt, true}};
  for (const auto& tc : cases) {
    FakeEnv e;
    SignalService s{e.Make()};
    auto p = e.AddPeer("bob.a1b2", "g", "100.64.0.7");
    p.VirtualDevices = {models::PeerVDev{.SecureIP = "100.64.1.1"}, models::PeerVDev{.SecureIP = ""},
                        models::PeerVDev{.SecureIP = "10.0.0.0/8"}};
    if (tc.state) e.states["bob.a1b2"] = models::PeerState{.ConnectMethod = *tc.state};
    s.handlePeerUpdate("bob.a1b2", PeerJSON(p));
    const auto calls = e.Allowed();
    if (!tc.set) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    // Host addresses only: the /8 never reaches the tunnel.
    EXPECT_EQ(calls[0].nets, (std::vector<std::string>{"100.64.0.7/32", "100.64.1.1/32"}));
    s.Stop();
  }
  EXPECT_TRUE(logs.Has("dropped 10.0.0.0/8 (not a host address)"));
}

TEST_F(PeerUpdateTest, BackoffIsReset) {
  auto p = env.AddPeer("bob.a1b2", "g", "100.64.0.7");
  env.states["bob.a1b2"] = models::PeerState{.ConnectMethod = models::kStateRelayed, .DirectCheckFailed = 3,
                                             .DirectCheckNext = env.clock->Now() + 1h};
  svc.handlePeerUpdate("bob.a1b2", PeerJSON(p));
  auto st = env.State("bob.a1b2");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->DirectCheckFailed, 0);
  EXPECT_EQ(st->DirectCheckNext, models::Time{});
  EXPECT_EQ(st->ConnectMethod, models::kStateRelayed);
}

TEST_F(PeerUpdateTest, RefusedNoticesChangeNothing) {
  auto p = env.AddPeer("bob.a1b2", "g", "100.64.0.7");
  models::Peer noKey = p;
  noKey.PublicKey.clear();
  env.failSave = false;
  svc.handlePeerUpdate("", PeerJSON(p));
  svc.handlePeerUpdate("bob.a1b2", "");
  svc.handlePeerUpdate("bob.a1b2", R"({"NodeID":7})");
  svc.handlePeerUpdate("bob.a1b2", PeerJSON(noKey));
  env.failSave = true;
  svc.handlePeerUpdate("bob.a1b2", PeerJSON(p));
  EXPECT_TRUE(env.Allowed().empty());
  EXPECT_TRUE(env.applied.empty());
  EXPECT_TRUE(logs.Has("[W] signal - peer_update missing nodeID or peer data"));
  EXPECT_TRUE(logs.Has("[W] signal - Failed to unmarshal peer: "));
  EXPECT_TRUE(logs.Has("[W] signal - peer_update missing required fields for bob.a1b2"));
  EXPECT_TRUE(logs.Has("[W] signal - peer_update failed for bob.a1b2: disk full"));
}

TEST_F(PeerUpdateTest, DelayedProbeWithoutTunnelPing) {
  std::atomic<int> probes{0};
  svc.SetHooks(Hooks{.ProbePeerHook = [&](const models::Peer&) { ++probes; }});
  auto p = env.AddPeer("bob.a1b2", "g", "100.64.0.7");
  svc.handlePeerUpdate("bob.a1b2", PeerJSON(p));
  ASSERT_TRUE(env.clock->WaitForSleepers(1));
  env.clock->Advance(2999ms);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(probes.load(), 0);
  env.clock->Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return probes.load() == 1; }));
}

TEST_F(PeerUpdateTest, OfflineNotice) {
  std::vector<std::string> forgotten;
  svc.SetHooks(Hooks{.ClearProxyObservationHook = [&](const std::string& g) { forgotten.push_back(g); }});
  env.AddPeer("bob.a1b2", "g-bob", "100.64.0.7");
  env.AddPeer("carol.a1b2", "", "100.64.0.8");
  env.states["bob.a1b2"] = models::PeerState{.ConnectMethod = models::kStateDirect, .DirectCheckFailed = 2};
  svc.handlePeerOffline("bob.a1b2");
  svc.handlePeerOffline("carol.a1b2");
  svc.handlePeerOffline("nobody.a1b2");
  svc.handlePeerOffline("");
  const auto calls = env.Allowed();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].publicKey, "key-bob.a1b2");
  EXPECT_TRUE(calls[0].nets.empty());
  EXPECT_EQ(forgotten, std::vector<std::string>{"g-bob"});
  EXPECT_EQ(env.State("bob.a1b2")->ConnectMethod, models::kStateUnknown);
  EXPECT_EQ(env.State("bob.a1b2")->DirectCheckFailed, 0);
  ASSERT_TRUE(env.State("carol.a1b2"));  // made
  EXPECT_EQ(env.State("carol.a1b2")->ConnectMethod, models::kStateUnknown);
  EXPECT_EQ(env.cfg.Wireguard.Peers.size(), 2u);
  EXPECT_TRUE(logs.Has("peer offline: bob.a1b2 was Direct, cleared /32, marked unknown"));
  EXPECT_TRUE(logs.Has("peer offline: nobody.a1b2 not found in config"));
}

TEST_F(PeerUpdateTest, NoticesCountOnlyFromTheHub) {
  env.AddPeer("bob.a1b2", "g", "100.64.0.7");
  auto f = std::async(std::launch::async, [&] { return svc.ConnectOnce(); });
  auto hub = env.dialer.Accept();
  AnswerAuth(*hub);
  ASSERT_TRUE(f.get());
  hub->Send(Message{.from = "mallory.a1b2", .payload = R"({"event":"offline","nodeID":"bob.a1b2"})"});
  hub->Send(Message{.from = "hub.node", .payload = R"({"event":"offline","nodeID":"bob.a1b2"})"});
  ASSERT_TRUE(Eventually([&] { return env.Allowed().size() == 1; }));
  EXPECT_TRUE(logs.Has("ignored offline for bob.a1b2 from mallory.a1b2"));
}

TEST_F(PeerUpdateTest, EndpointFromListenPort) {
  struct Case {
    const char* publicEndpoint;
    const char* endpoint;
    const char* want;  // empty: unchanged
  };
  const Case cases[] = {{"198.51.100.7:51820", "203.0.113.1:1", "198.51.100.7:40000"},
                        {"", "198.51.100.7", "198.51.100.7:40000"},
                        {"", "", ""}};
  for (const auto& tc : cases) {
    FakeEnv e;
    SignalService s{e.Make()};
    auto p = e.AddPeer("bob.a1b2", "g", "100.64.0.7");
    p.PublicEndpoint = tc.publicEndpoint;
    p.Endpoint = tc.endpoint;
    e.cfg.Wireguard.Peers[0] = p;
    s.updatePeerEndpointFromListenPort(p, 40000);
    if (*tc.want) {
      EXPECT_EQ(e.cfg.Wireguard.Peers[0].Endpoint, tc.want);
      ASSERT_EQ(e.applied.size(), 1u);
      EXPECT_EQ(e.applied[0].Endpoint, tc.want);
    } else {
      EXPECT_TRUE(e.applied.empty());
    }
  }
}

TEST_F(PeerUpdateTest, ProxyEndpointReplacesTheDevicesEndpoint) {
  svc.SetHooks(Hooks{.ProxyEndpointHook = [](const models::Peer&) { return std::string("127.0.0.1:61000"); }});
  auto p = env.AddPeer("bob.a1b2", "g", "100.64.0.7");
  svc.updatePeerEndpoint(p, "198.51.100.7:1");
  EXPECT_EQ(env.cfg.Wireguard.Peers[0].Endpoint, "198.51.100.7:1");
  ASSERT_EQ(env.applied.size(), 1u);
  EXPECT_EQ(env.applied[0].Endpoint, "127.0.0.1:61000");
}

TEST(AddressLists, ParseAndSplit) {
  std::vector<std::string> got;
  for (const auto& n : parseIPList(" 10.1.2.3,\t192.168.5.0/24,,word")) got.push_back(n.String());
  EXPECT_EQ(got, (std::vector<std::string>{"10.1.2.3/32", "192.168.5.0/24"}));
  ASSERT_EQ(parseIPList("10.1.2.3/24").size(), 1u);
  EXPECT_EQ(parseIPList("10.1.2.3/24")[0].String(), "10.1.2.0/24");
  EXPECT_TRUE(splitAndTrim("").empty());
  EXPECT_TRUE(splitAndTrim(",,").empty());
  EXPECT_EQ(splitAndTrim(" a ,\tb\t, \n"), (std::vector<std::string>{"a", "b", "\n"}));
}

}  // namespace
}  // namespace lumarest::signal
