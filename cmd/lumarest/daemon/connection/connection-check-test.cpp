#include "cmd/lumarest/daemon/connection/connection-check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "cmd/lumarest/daemon/connection/peer-tests.h"
#include "intern/models/store-test-support.h"
#include "pkg/peer/peer.h"

namespace lumarest::daemon::connection {
namespace {

using namespace std::chrono_literals;

class ConnectionCheckTest : public models::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store = std::make_unique<models::PeerStateManager>();
    cfg.Wireguard.Network = "10.9.0.0/16";
  }
  void TearDown() override {
    store.reset();
    StoreTest::TearDown();
  }

  CheckDeps Deps() {
    CheckDeps d;
    d.clock = clock;
    d.stateManager = store.get();
    d.testAllPeers = [this](const std::vector<const models::Peer*>& peers) {
      tested.clear();
      for (const auto* p : peers) tested.push_back(p->Name);
      if (duringTests) duringTests();
    };
    d.setAllowedIPs = [this](const std::string& key, const std::vector<wireguard::IPNet>& nets) {
      device[key] = wireguard::FormatIPNets(nets);
      return common::Status{};
    };
    d.updatePeerAllowedIPs = [this](const std::string& nodeID, const std::string& text) {
      recorded[nodeID] = text;
      return common::Status{};
    };
    d.clearPortRollState = [this] { ++portRollClears; };
    d.shuffle = [](std::vector<const models::Peer*>& v) { std::reverse(v.begin(), v.end()); };
    return d;
  }
  // The record as the store shares it: a copy of cfg as it stands.
  std::shared_ptr<const models::Config> Shared() const { return std::make_shared<const models::Config>(cfg); }

  models::Peer& Add(std::vector<models::Peer>& to, const std::string& name, int ip) {
    models::Peer p;
    p.NodeID = "n." + name;
    p.Name = name;
    p.GUID = "guid-" + name;
    p.PublicKey = "key-" + name;
    p.SecureIP = "10.9.0." + std::to_string(ip);
    to.push_back(p);
    return to.back();
  }
  void SetState(const std::string& nodeID, models::ConnectionState s) {
    store->ModifyPeerState(nodeID, [&](models::PeerState& st, bool) { st.ConnectMethod = s; });
  }

  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::unique_ptr<models::PeerStateManager> store;
  models::Config cfg;
  std::vector<std::string> tested;
  std::function<void()> duringTests;
  std::map<std::string, std::string> device, recorded;
  int portRollClears = 0;
};

TEST_F(ConnectionCheckTest, TheFirstSyncAfterATunnelStartStartsOnRelayAndSkipsLegacyPeers) {
  Add(cfg.Wireguard.Servers, "hub", 1).NodeType = "Server";
  Add(cfg.Wireguard.Servers, "oldhub", 2).ConnectedHub = clock->Now() - 301s;
  Add(cfg.Wireguard.Peers, "relay", 3).RelayHost = true;
  Add(cfg.Wireguard.Peers, "a", 4).Capabilities = "probe";
  Add(cfg.Wireguard.Peers, "legacy", 5).Version = "1.2.0";
  Add(cfg.Wireguard.Peers, "b", 6).Version = "1.3.1";  // cloak support by version: probes too
  Add(cfg.Wireguard.Peers, "gone", 7).ConnectedHub = clock->Now() - 400s;
  Add(cfg.Wireguard.Peers, "hub", 1);  // the hub listed again among the peers: taken once
  for (const auto* id : {"n.a", "n.legacy"}) {
    store->ModifyPeerState(id, [](models::PeerState& s, bool) {
      s.ConnectMethod = models::kStateDirect;
      s.DirectCheckFailed = 1;
      s.DirectCheckNext = common::TimePoint(1h);
    });
  }

  ConnectionChecker check(Deps());
  check.ConnectionCheck(Shared(), true);
  // Priority first (online hubs, then relay hosts), then the probe-capable peers in shuffled order.
  EXPECT_EQ(tested, (std::vector<std::string>{"hub", "relay", "b", "a"}));
  EXPECT_TRUE(Logged("first sync: testing 4 peers (2 priority + 2 probe), skipping 1 legacy"));
  // Every direct path is gone, relay hosts keep theirs.
  for (const auto* key : {"key-hub", "key-oldhub", "key-a", "key-legacy", "key-b", "key-gone"})
    EXPECT_EQ(device[key], "[]") << key;
  EXPECT_EQ(device.count("key-relay"), 0u);
  const auto legacy = store->GetPeerState("n.legacy").first;
  EXPECT_EQ(legacy.ConnectMethod, models::kStateUnknown);
  EXPECT_EQ(legacy.DirectCheckFailed, 0);
  EXPECT_EQ(legacy.DirectCheckNext, common::TimePoint{});
  EXPECT_EQ(portRollClears, 1);

  // The next check tests every online peer.
  device.clear();
  check.ConnectionCheck(Shared(), false);
  EXPECT_EQ(tested, (std::vector<std::string>{"hub", "relay", "b", "legacy", "a"}));
  EXPECT_TRUE(device.empty());
  EXPECT_EQ(check.relayHosts()->size(), 1u);
}

TEST_F(ConnectionCheckTest, OfTwoActiveRelayHostsTheFirstCarriesTheNetwork) {
  Add(cfg.Wireguard.Peers, "deadrelay", 2).RelayHost = true;
  Add(cfg.Wireguard.Peers, "r1", 3).RelayHost = true;
  Add(cfg.Wireguard.Peers, "r2", 4).RelayHost = true;
  Add(cfg.Wireguard.Peers, "offrelay", 5).RelayHost = true;
  cfg.Wireguard.Peers.back().ConnectedHub = clock->Now() - 301s;
  Add(cfg.Wireguard.Servers, "hubrelay", 1).RelayHost = true;
  duringTests = [&] {
    SetState("n.deadrelay", models::kStateDead);
    SetState("n.r1", models::kStateRHost);
    SetState("n.r2", models::kStateRHost);
    SetState("n.offrelay", models::kStateRHost);
    SetState("n.hubrelay", models::kStateRHost);
  };
  ConnectionChecker check(Deps());
  check.ConnectionCheck(Shared(), false);
  EXPECT_EQ(device["key-r1"], "[10.9.0.3/32, 10.9.0.0/16]");
  EXPECT_EQ(recorded["n.r1"], "10.9.0.3/32,10.9.0.0/16");
  EXPECT_EQ(device["key-r2"], "[10.9.0.4/32]");
  EXPECT_EQ(recorded["n.r2"], "10.9.0.4/32");
  EXPECT_EQ(device["key-hubrelay"], "[10.9.0.1/32]");  // servers come after the peers
  EXPECT_EQ(device.count("key-deadrelay"), 0u);
  EXPECT_EQ(device.count("key-offrelay"), 0u);  // offline: never a candidate
  EXPECT_TRUE(Logged("relay host deadrelay is not active (state=Dead), skipping"));
  EXPECT_TRUE(Logged("active relay selected: r1"));

  // A device that is itself a relay host leaves them all alone.
  device.clear();
  cfg.Wireguard.Self = models::Self{};
  cfg.Wireguard.Self->RelayHost = true;
  check.ConnectionCheck(Shared(), false);
  EXPECT_TRUE(device.empty());
}

TEST_F(ConnectionCheckTest, AGatewayRelayHostAlsoGetsItsRoutes) {
  auto& r = Add(cfg.Wireguard.Peers, "gw", 3);
  r.RelayHost = true;
  r.NetworkGateway = true;
  auto d = Deps();
  d.routeIPsForGateway = [](const models::Peer&) {
    return std::vector<std::string>{"192.168.7.0/24", "10.9.0.0/16", "192.168.8.9"};
  };
  duringTests = [&] { SetState("n.gw", models::kStateRHost); };
  ConnectionChecker(std::move(d)).ConnectionCheck(Shared(), false);
  EXPECT_EQ(device["key-gw"], "[10.9.0.3/32, 10.9.0.0/16, 192.168.7.0/24, 192.168.8.9/32]");
  EXPECT_TRUE(Logged("relay host gw is also NetworkGateway, added route IPs"));
}

// A contact 150 s ago by the server's clock is online and one 301 s ago is not, however far this
// device's clock is from the server's.
TEST_F(ConnectionCheckTest, HubContactsAreJudgedByTheServersClock) {
  for (const auto offset : {-300s, 0s, 200s, 300s}) {
    SCOPED_TRACE(offset.count());
    peer::SetClockOffset(offset);
    cfg.Wireguard.Peers.clear();
    const auto serverNow = clock->Now() + offset;
    Add(cfg.Wireguard.Peers, "relay", 3).RelayHost = true;
    cfg.Wireguard.Peers.back().ConnectedHub = serverNow - 150s;
    Add(cfg.Wireguard.Peers, "recent", 4).ConnectedHub = serverNow - 150s;
    Add(cfg.Wireguard.Peers, "stale", 5).ConnectedHub = serverNow - 301s;
    ConnectionChecker check(Deps());
    check.ConnectionCheck(Shared(), false);
    EXPECT_EQ(tested, (std::vector<std::string>{"relay", "recent"}));
    EXPECT_EQ(check.relayHosts()->size(), 1u);
  }
  peer::SetClockOffset(0s);
}

TEST_F(ConnectionCheckTest, AnEmptyConfigurationTestsNothingAndStillSaves) {
  ConnectionChecker check(Deps());
  check.ConnectionCheck(Shared(), false);
  EXPECT_TRUE(tested.empty());
  EXPECT_TRUE(device.empty());
  store->Flush();
  EXPECT_TRUE(std::filesystem::exists(config::Dirs().peerStateFile));
}

TEST_F(ConnectionCheckTest, AReaderKeepsTheListItTook) {
  Add(cfg.Wireguard.Peers, "r1", 3).RelayHost = true;
  ConnectionChecker check(Deps());
  check.ConnectionCheck(Shared(), false);
  const auto before = check.relayHosts();
  cfg.Wireguard.Peers.clear();
  check.ConnectionCheck(Shared(), false);
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ(before->front()->Name, "r1");  // the record it points into outlives the check
  EXPECT_TRUE(check.relayHosts()->empty());
}

// The run tests the peers where the lists hold them: another check replacing the shared lists
// meanwhile must leave the run's peers as they were.
TEST_F(ConnectionCheckTest, ARunKeepsItsPeersWhileTheListsAreReplaced) {
  Add(cfg.Wireguard.Servers, "hub", 1).NodeType = "Server";
  Add(cfg.Wireguard.Peers, "a", 2);
  Add(cfg.Wireguard.Peers, "b", 3);
  auto lists = std::make_shared<CheckLists>();
  auto d = Deps();
  d.testAllPeers = [&](const std::vector<const models::Peer*>& peers) {
    ConnectionChecker(Deps(), lists).categorizePeers(std::make_shared<const models::Config>());
    for (const auto* p : peers) tested.push_back(p->Name);
  };
  ConnectionChecker(std::move(d), lists).ConnectionCheck(Shared(), false);
  EXPECT_EQ(tested, (std::vector<std::string>{"hub", "b", "a"}));
  EXPECT_TRUE(ConnectionChecker(Deps(), lists).regularPeers()->empty());
}

bool Eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(SignalProbe, RetriesWhileNotDirectOnTheClockAndStopsAtTheExit) {
  auto clock = std::make_shared<common::ManualClock>();
  auto exit = std::make_shared<std::stop_source>();
  std::atomic<int> tests{0};
  std::atomic<bool> direct{false};
  signalling::SignalProbeDeps d;
  d.clock = clock;
  d.stop = exit->get_token();
  d.test = [&](const models::Peer&) { ++tests; };
  d.save = [] {};
  d.isDirect = [&](const std::string&) { return direct.load(); };
  d.currentPeer = [](const std::string&) { return std::optional<models::Peer>(models::Peer{}); };
  models::Peer p;
  p.NodeID = "n.p";

  std::jthread run([&] { signalling::ProbeSinglePeerFromSignal(p, d); });
  EXPECT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(tests.load(), 1);
  clock->Advance(10s);
  EXPECT_TRUE(Eventually([&] { return tests.load() == 2 && clock->Sleepers() == 1; }));
  exit->request_stop();
  run.join();
  EXPECT_EQ(tests.load(), 2);

  // Direct on the first retry: no further test.
  tests = 0;
  d.stop = {};
  d.test = [&](const models::Peer&) { direct = ++tests == 2; };
  std::jthread again([&] { signalling::ProbeSinglePeerFromSignal(p, d); });
  EXPECT_TRUE(Eventually([&] { return tests.load() == 1 && clock->Sleepers() == 1; }));
  clock->Advance(10s);
  again.join();
  EXPECT_EQ(tests.load(), 2);
}

}  // namespace
}  // namespace lumarest::daemon::connection
