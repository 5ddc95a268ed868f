#include "cmd/lumarest/daemon/connection/orchestrator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "intern/models/store-test-support.h"

namespace lumarest::daemon::connection {
namespace {

using namespace std::chrono_literals;
using models::PeerState;

// The world one orchestrator sees: a manual clock, its own store, and fakes that write down what
// was asked of them.
class OrchestratorTest : public models::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    logging::UpdateSettings("trace", {"conn", "timing"});
    store = std::make_unique<models::PeerStateManager>();
  }
  void TearDown() override {
    store.reset();
    StoreTest::TearDown();
  }

  OrchestratorDeps Deps() {
    OrchestratorDeps d;
    d.clock = clock;
    d.stateManager = store.get();
    d.inFlight = &inFlight;
    d.runTests = [this](const models::Peer& p) {
      ++tests;
      if (duringTest) duringTest(p);
      return result;
    };
    d.applyState = [this](const models::Peer& p, models::ConnectionState s, const std::vector<std::string>&) {
      Note("apply " + p.Name + " " + models::ConnectionStateString(s));
      return applyFails ? common::Error("device gone") : common::Status{};
    };
    d.handleSpecialPeer = [this](const models::Peer& p) {
      Note("special " + p.Name);
      return true;
    };
    d.configSnapshot = [this] { return std::make_shared<const models::Config>(cfg); };
    d.cachedPeer = [this](const std::string&) { return cached; };
    d.devicePeer = [this](const std::string&) { return device; };
    d.setAllowedIPs = [this](const std::string&, const std::vector<wireguard::IPNet>& nets) {
      Note("set " + wireguard::FormatIPNets(nets));
      return common::Status{};
    };
    d.resetPortRollBackoff = [this](const std::string& g) { Note("reset " + g); };
    d.disarmPortRoll = [this](const std::string& g) { Note("disarm " + g); };
    d.sendTunnelPing = [this](const std::string& a) { Note("ping " + a); };
    return d;
  }

  void Note(std::string s) {
    std::lock_guard lock(callsMu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(callsMu);
    return calls;
  }

  static models::Peer MakePeer(const std::string& name, const std::string& caps = "") {
    models::Peer p;
    p.NodeID = "n." + name;
    p.Name = name;
    p.GUID = "guid-" + name;
    p.PublicKey = "key-" + name;
    p.SecureIP = "10.9.0.7";
    p.Capabilities = caps;
    return p;
  }
  PeerState Stored(const std::string& nodeID) { return store->GetPeerState(nodeID).first; }
  void Seed(const std::string& nodeID, PeerState s) { store->UpdatePeerState(nodeID, std::move(s)); }

  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::unique_ptr<models::PeerStateManager> store;
  TestsInFlight inFlight;
  models::Config cfg;
  TestResult result;
  bool applyFails = false;
  std::function<void(const models::Peer&)> duringTest;
  std::optional<wireguard::DevicePeer> cached, device;
  std::atomic<int> tests{0};
  std::mutex callsMu;
  std::vector<std::string> calls;
};

TEST(CalculateConcurrentTests, WorkersByPeerCount) {
  const std::vector<std::pair<int, int>> table = {{0, 16},  {1, 4},   {3, 4},   {4, 4},    {10, 10},  {15, 15},
                                                  {16, 16}, {67, 16}, {68, 32}, {100, 32}, {131, 32}, {132, 64},
                                                  {259, 64}, {260, 128}, {300, 128}};
  for (auto [n, want] : table) EXPECT_EQ(calculateConcurrentTests(n), want) << n << " peers";
}

TEST_F(OrchestratorTest, ResultsMoveStateAndBackoff) {
  const auto t0 = clock->Now();
  struct Case {
    const char* name;
    std::optional<PeerState> start;
    TestResult result;
    bool applyFails;
    std::string caps;
    models::ConnectionState want;
    std::int64_t wantFailed;
    std::optional<common::Duration> wantNextIn;  // none: not set
    std::vector<std::string> wantCalls;
  };
  PeerState dead;
  dead.ConnectMethod = models::kStateDead;
  dead.DirectCheckFailed = 4;
  PeerState relayedDue;
  relayedDue.ConnectMethod = models::kStateRelayed;
  relayedDue.DirectCheckFailed = 3;
  relayedDue.DirectCheckNext = t0 - 1s;
  PeerState relayedWaiting = relayedDue;
  relayedWaiting.DirectCheckNext = t0 + 5min;
  const std::vector<Case> table = {
      {"dead to relayed", dead, {.relay = true}, false, "", models::kStateRelayed, 0, 60s, {"apply p Relayed"}},
      {"relayed to direct",
       relayedDue,
       {.direct = true},
       false,
       "",
       models::kStateDirect,
       0,
       std::nullopt,
       {"apply p Direct", "ping 10.9.0.7", "reset guid-p"}},
      {"apply of direct fails", relayedDue, {.direct = true}, true, "", models::kStateRelayed, 0, std::nullopt,
       {"apply p Direct"}},
      // The direct test failed and the attempt was due: the fourth failure, 600 s - 15 s ahead.
      {"apply of local fails", relayedDue, {.local = true}, true, "", models::kStateRelayed, 4, 585s,
       {"apply p Local"}},
      {"relayed again, attempt due", relayedDue, {.relay = true}, false, "", models::kStateRelayed, 4, 585s, {}},
      // Below five probe failures the next check stays where it was.
      {"relayed again, probe peer", relayedDue, {.relay = true}, false, "probe", models::kStateRelayed, 4,
       common::Duration(-1s), {}},
      {"relayed again, not due", relayedWaiting, {.relay = true}, false, "", models::kStateRelayed, 3, 5min, {}},
      {"unknown to dead", std::nullopt, {}, false, "", models::kStateDead, 0, std::nullopt,
       {"apply p Dead", "disarm guid-p"}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    store->Clear();
    {
      std::lock_guard lock(callsMu);
      calls.clear();
    }
    if (c.start) Seed("n.p", *c.start);
    result = c.result;
    applyFails = c.applyFails;
    ConnectionOrchestrator o(Deps());
    o.TestPeerConnection(MakePeer("p", c.caps));
    const auto s = Stored("n.p");
    EXPECT_EQ(s.ConnectMethod, c.want);
    EXPECT_EQ(s.IsAlive, c.want != models::kStateDead);
    EXPECT_EQ(s.LastContact, t0);
    EXPECT_EQ(s.DirectCheckFailed, c.wantFailed);
    if (c.wantNextIn)
      EXPECT_EQ(s.DirectCheckNext, t0 + *c.wantNextIn);
    else
      EXPECT_EQ(s.DirectCheckNext, common::TimePoint{});
    EXPECT_EQ(Calls(), c.wantCalls);
    EXPECT_FALSE(inFlight.Contains("n.p"));
  }
}

TEST_F(OrchestratorTest, FailedApplyKeepsTheTransitionFields) {
  PeerState s;
  s.ConnectMethod = models::kStateRelayed;
  s.StateChangedAt = clock->Now() - 1h;
  Seed("n.p", s);
  clock->Advance(10s);
  result = {.direct = true};
  applyFails = true;
  ConnectionOrchestrator(Deps()).TestPeerConnection(MakePeer("p"));
  const auto got = Stored("n.p");
  EXPECT_EQ(got.ConnectMethod, models::kStateRelayed);
  EXPECT_EQ(got.ConnectMethodPrev, models::kStateRelayed);
  EXPECT_EQ(got.StateChangedAt, clock->Now());
  EXPECT_TRUE(Logged("p - Failed to apply configuration: device gone"));
}

TEST_F(OrchestratorTest, ASecondTestOfARunningPeerReturnsAtOnce) {
  std::promise<void> entered, release;
  auto releasedFuture = release.get_future().share();
  duringTest = [&](const models::Peer&) {
    entered.set_value();
    releasedFuture.wait();
  };
  result = {.relay = true};
  ConnectionOrchestrator first(Deps());
  std::thread running([&] { first.TestPeerConnection(MakePeer("p")); });
  entered.get_future().wait();

  ConnectionOrchestrator second(Deps());
  second.TestPeerConnection(MakePeer("p"));
  EXPECT_TRUE(Logged("p - a test is already running, skipping this one"));
  EXPECT_EQ(tests.load(), 1);
  EXPECT_FALSE(store->GetPeerState("n.p").second);  // the second one changed nothing

  release.set_value();
  running.join();
  EXPECT_EQ(Stored("n.p").ConnectMethod, models::kStateRelayed);
  EXPECT_FALSE(inFlight.Contains("n.p"));
}

TEST_F(OrchestratorTest, ASignalPromotedPeerStaysDirectWithItsAddresses) {
  for (auto testGot : {TestResult{}, TestResult{.relay = true}}) {
    store->Clear();
    {
      std::lock_guard lock(callsMu);
      calls.clear();
    }
    PeerState s;
    s.ConnectMethod = models::kStateRelayed;
    s.DirectCheckNext = clock->Now() - 1s;
    Seed("n.p", s);
    // The two-sided test over the signal channel commits Direct while this test runs.
    duringTest = [&](const models::Peer&) {
      store->ModifyPeerState("n.p", [](PeerState& st, bool) { st.ConnectMethod = models::kStateDirect; });
    };
    result = testGot;
    ConnectionOrchestrator(Deps()).TestPeerConnection(MakePeer("p"));
    const auto got = Stored("n.p");
    EXPECT_EQ(got.ConnectMethod, models::kStateDirect);
    EXPECT_TRUE(got.IsAlive);
    ASSERT_FALSE(Calls().empty());
    // Whatever the test applied, the Direct configuration (its /32) is what the device keeps.
    EXPECT_EQ(Calls()[Calls().size() - 2], "apply p Direct");
    EXPECT_TRUE(Logged("p - keeping signal-promoted Direct (test got "));
  }
}

TEST_F(OrchestratorTest, AsRelayHostOnlyTheHandshakeAgeCounts) {
  cfg.Wireguard.Self = models::Self{};
  cfg.Wireguard.Self->RelayHost = true;
  struct Case {
    std::optional<common::Duration> handshakeAge;
    models::ConnectionState want;
  };
  for (const auto& c : std::vector<Case>{{241s, models::kStateDead},
                                         {239s, models::kStateDirect},
                                         {std::nullopt, models::kStateDead}}) {
    store->Clear();
    wireguard::DevicePeer d;
    if (c.handshakeAge) d.LastHandshakeTime = clock->Now() - *c.handshakeAge;
    cached = d;
    PeerState s;
    s.ConnectMethod = models::kStateRelayed;
    s.DirectCheckFailed = 2;
    Seed("n.p", s);
    ConnectionOrchestrator(Deps()).TestPeerConnection(MakePeer("p"));
    const auto got = Stored("n.p");
    EXPECT_EQ(got.ConnectMethod, c.want);
    EXPECT_EQ(got.IsAlive, c.want == models::kStateDirect);
    EXPECT_EQ(got.DirectCheckFailed, 2);  // nothing else changes in this mode
    EXPECT_EQ(got.StateChangedAt, common::TimePoint{});
  }
  EXPECT_EQ(tests.load(), 0);  // no test traffic
}

TEST_F(OrchestratorTest, DeviceAddressesOfASettledDirectPeerAreRepaired) {
  PeerState s;
  s.ConnectMethod = models::kStateDirect;
  Seed("n.p", s);
  result = {.direct = true};
  wireguard::DevicePeer d;
  device = d;  // no allowed addresses at all
  ConnectionOrchestrator(Deps()).TestPeerConnection(MakePeer("p"));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"apply p Direct", "ping 10.9.0.7", "reset guid-p"}));

  {
    std::lock_guard lock(callsMu);
    calls.clear();
  }
  d.AllowedIPs = wireguard::ParseIPList("10.9.0.7/32,10.9.0.0/16");
  device = d;
  ConnectionOrchestrator(Deps()).TestPeerConnection(MakePeer("p"));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"set [10.9.0.7/32]", "reset guid-p"}));
  EXPECT_TRUE(Logged("p - AllowedIPs [10.9.0.7/32, 10.9.0.0/16], want [10.9.0.7/32] for Direct, applying"));
}

TEST_F(OrchestratorTest, TransitionsLogTheFirstDirectPathOnce) {
  ConnectionOrchestrator o(Deps());
  auto step = [&](TestResult r) {
    result = r;
    clock->Advance(5s);
    o.TestPeerConnection(MakePeer("p"));
  };
  step({.relay = true});   // Unknown -> Relayed: the session starts at the first sync
  step({.direct = true});  // the first direct path of the session
  EXPECT_TRUE(Logged("p: DIRECT after 5.0s (relay->direct: 5.0s) [Relayed->Direct]"));
  step({.relay = true});
  EXPECT_TRUE(Logged("p: DIRECT LOST after 5.0s (LastHS=unknown), falling to relay"));
  step({.direct = true});
  EXPECT_TRUE(Logged("p: Relayed->Direct (was Relayed for 5.0s)"));
  EXPECT_EQ(Count("DIRECT after"), 1);
  const auto s = Stored("n.p");
  EXPECT_EQ(s.ConnectMethodPrev, models::kStateRelayed);
  EXPECT_EQ(s.StateChangedAt, clock->Now());
}

// A gate the fake tests wait at, counting how many are inside at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0, done = 0;
  bool open = false;
  void Enter() {
    std::unique_lock lock(mu);
    most = std::max(most, ++inside);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --inside;
    ++done;
  }
  bool WaitInside(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return inside >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST_F(OrchestratorTest, AllPeersSpecialOnesFirstAndNeverMoreAtOnceThanWorkers) {
  cfg.GUID = "guid-self";
  std::vector<models::Peer> list;
  auto hub = MakePeer("hub");
  hub.NodeType = "Server";
  auto relay = MakePeer("relay");
  relay.RelayHost = true;
  list.push_back(hub);
  for (int i = 0; i < 20; ++i) list.push_back(MakePeer("p" + std::to_string(i)));
  list.push_back(relay);
  list.push_back(MakePeer("self"));
  Gate gate;
  duringTest = [&](const models::Peer& p) {
    Note("test " + p.Name);
    gate.Enter();
  };
  std::thread run([&] { ConnectionOrchestrator(Deps()).TestAllPeers(list); });
  ASSERT_TRUE(gate.WaitInside(16));
  std::this_thread::sleep_for(50ms);
  gate.Open();
  run.join();
  EXPECT_EQ(gate.most, 16);
  EXPECT_EQ(gate.done, 20);  // every test finished before TestAllPeers returned
  const auto c = Calls();
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[0], "special relay");
  EXPECT_EQ(c[1], "special hub");
  EXPECT_EQ(std::count(c.begin(), c.end(), "test self"), 0);
  EXPECT_TRUE(Logged("testing 20 regular peers with 16 workers"));
  EXPECT_TRUE(Logged("Connection tests complete"));
}

TEST_F(OrchestratorTest, PastTheDeadlineNoFurtherTestBegins) {
  std::vector<models::Peer> list;
  for (int i = 0; i < 20; ++i) list.push_back(MakePeer("p" + std::to_string(i)));
  Gate gate;
  duringTest = [&](const models::Peer&) { gate.Enter(); };
  std::thread run([&] { ConnectionOrchestrator(Deps()).TestAllPeers(list); });
  ASSERT_TRUE(gate.WaitInside(16));
  clock->Advance(601s);
  gate.Open();
  run.join();
  EXPECT_EQ(gate.done, 16);  // the begun ones ran to their end, the other four never began
  EXPECT_EQ(Count("Timeout reached, skipping remaining peers"), 1);
  EXPECT_TRUE(Logged("Connection tests completed with timeout"));
}

TEST_F(OrchestratorTest, ADeadlinePassedDuringTheSpecialPeersStopsTheRun) {
  std::vector<models::Peer> list;
  auto r1 = MakePeer("r1"), r2 = MakePeer("r2");
  r1.RelayHost = r2.RelayHost = true;
  list = {r1, r2, MakePeer("p")};
  auto d = Deps();
  d.handleSpecialPeer = [this](const models::Peer& p) {
    Note("special " + p.Name);
    clock->Advance(601s);
    return true;
  };
  ConnectionOrchestrator(std::move(d)).TestAllPeers(list);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"special r1"}));
  EXPECT_TRUE(Logged("Timeout reached during relay host testing, aborting"));
  EXPECT_EQ(tests.load(), 0);
}

TEST_F(OrchestratorTest, AfterTheExitNothingNewBeginsAndACutTestChangesNothing) {
  auto exit = std::make_shared<std::stop_source>();
  auto d = Deps();
  d.stop = exit->get_token();
  ConnectionOrchestrator o(std::move(d));
  PeerState s;
  s.ConnectMethod = models::kStateDirect;
  Seed("n.p", s);
  duringTest = [&](const models::Peer&) { exit->request_stop(); };
  o.TestPeerConnection(MakePeer("p"));
  EXPECT_EQ(Stored("n.p").ConnectMethod, models::kStateDirect);
  EXPECT_EQ(Stored("n.p").LastContact, common::TimePoint{});
  EXPECT_TRUE(Calls().empty());

  auto relay = MakePeer("relay");
  relay.RelayHost = true;
  o.TestAllPeers({relay, MakePeer("q")});
  EXPECT_EQ(tests.load(), 1);
  EXPECT_TRUE(Calls().empty());
}

TEST(IsGatewayMatch, NamesThatNameThePeer) {
  models::Peer p;
  p.NodeID = "u1.acct.gw";
  p.Name = "Office-GW";
  p.PrivateDNS = "office.example.lumarest";
  struct Case {
    const char* gateway;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"", false},
                                         {"U1.ACCT.GW", true},
                                         {"office-gw", true},
                                         {"Office.Example.Lumarest", true},
                                         {"OFFICE", true},
                                         {"example", false}})
    EXPECT_EQ(isGatewayMatch(p, c.gateway), c.want) << c.gateway;
}

}  // namespace
}  // namespace lumarest::daemon::connection
