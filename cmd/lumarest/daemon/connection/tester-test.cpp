#include "cmd/lumarest/daemon/connection/tester.h"

#include <gtest/gtest.h>

#include <mutex>

#include "intern/models/store-test-support.h"

namespace lumarest::daemon::connection {
namespace {

using namespace std::chrono_literals;

struct World {
  std::mutex mu;
  std::vector<std::string> log;  // probes, commits, identity checks
  std::map<std::string, std::string> answers;  // endpoint -> GUID that answers a probe there
  std::vector<std::string> candidates;
  bool identityPasses = false;
  std::optional<DevicePeerView> wgPeer;
  std::shared_ptr<connproxy::ProbeChannel> results = std::make_shared<connproxy::ProbeChannel>(16);
  void Note(std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }
  int Count(const std::string& prefix) {
    int n = 0;
    for (const auto& l : Log()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

class FakeProxy : public TesterProxy {
 public:
  explicit FakeProxy(World& w) : w_(w) {}
  std::vector<std::string> GetPeerCandidates(const std::string&) override { return w_.candidates; }
  std::string GetEndpointByGUID(const std::string&) override { return "203.0.113.9:51820"; }
  std::string GetObservedEndpoint(const std::string&) override { return ""; }
  common::Status SendProbe(const std::string& address, const connproxy::Nonce& nonce, const std::string&) override {
    w_.Note("probe " + address);
    auto it = w_.answers.find(address);
    if (it != w_.answers.end())
      w_.results->TrySend(connproxy::ProbeResult{address, nonce, it->second, 1ms, true, true});
    return {};
  }
  void RoamPeer(const std::string&, const std::string& address) override { w_.Note("roam " + address); }

 private:
  World& w_;
};

class FakeDevice : public TesterDevice {
 public:
  explicit FakeDevice(World& w) : w_(w) {}
  std::optional<DevicePeerView> GetWgPeer(const std::string&) override {
    std::lock_guard lock(w_.mu);
    return w_.wgPeer;
  }
  std::string LastHandshakeAge(const std::string&) override { return "never"; }
  void SetAllowedIPs(const std::string&, const std::vector<wireguard::IPNet>& nets) override {
    std::string t;
    for (const auto& n : nets) t += (t.empty() ? "" : ",") + n.String();
    w_.Note("commit [" + t + "]");
  }
  void AddAllowedIPsQuiet(const std::string&, const std::vector<wireguard::IPNet>& nets) override {
    std::string t;
    for (const auto& n : nets) t += (t.empty() ? "" : ",") + n.String();
    w_.Note("add [" + t + "]");
  }

 private:
  World& w_;
};

class FakeIdentity : public TesterIdentity {
 public:
  explicit FakeIdentity(World& w) : w_(w) {}
  bool UpdateRemoteHostWithPeer(const models::Peer&) override {
    w_.Note("identity");
    return w_.identityPasses;
  }
  bool UpdateRemoteHostLocal(const std::string& a, std::int64_t, const std::string&, const std::string&) override {
    w_.Note("identity-lan " + a);
    return false;
  }
  bool coordWithPeer(const std::string&, std::int64_t, const models::Peer&) override {
    w_.Note("coord");
    return false;
  }
  bool notifyTestSuccess(const std::string&, const models::Peer&) override { return true; }
  bool SignalConnected() override { return false; }
  bool RequestBilateralTest(const std::string&, const std::string&, std::chrono::milliseconds) override { return false; }
  void TunnelPing(const std::string&) override {}

 private:
  World& w_;
};

models::Peer PeerB() {
  models::Peer p;
  p.Name = "bravo";
  p.NodeID = "bravo.acct";
  p.GUID = "guid-b";
  p.PublicKey = "keyb";
  p.SecureIP = "100.64.0.5";
  p.Capabilities = "probe";
  p.Version = "1.2.5";
  return p;
}

class TesterTest : public models::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    states_ = std::make_unique<models::PeerStateManager>();
  }
  void TearDown() override {
    dispatch_.reset();
    states_->Shutdown();
    StoreTest::TearDown();
  }
  ConnectivityTester Make(std::shared_ptr<common::Clock> clock, bool proxy = true) {
    auto env = std::make_shared<TesterEnv>();
    env->clock = clock;
    env->configSnapshot = [this] { return std::make_shared<const models::Config>(cfg_); };
    env->peerStates = states_.get();
    if (proxy) {
      auto p = std::make_shared<FakeProxy>(w_);
      env->proxy = [p] { return p; };
    }
    env->device = std::make_shared<FakeDevice>(w_);
    env->identity = std::make_shared<FakeIdentity>(w_);
    env->probeResults = [this] { return w_.results; };
    env->probeSinglePeer = [this](const models::Peer& p) { w_.Note("counter-test " + p.Name); };
    env->timings.probeWait = 30ms;
    env->timings.localProbeWait = 10ms;
    env->timings.settle = 1ms;
    env->timings.coordinatedWait = env->timings.uncoordinatedWait = 1ms;
    env_ = env;
    dispatch_ = std::make_shared<ProbeDispatch>(env);
    return ConnectivityTester(env, dispatch_);
  }

  World w_;
  models::Config cfg_;
  std::unique_ptr<models::PeerStateManager> states_;
  std::shared_ptr<TesterEnv> env_;
  std::shared_ptr<ProbeDispatch> dispatch_;
};

TEST_F(TesterTest, ProbeBackoffSendsNoProbe) {
  auto t = Make(common::RealClock());
  states_->ModifyPeerState("bravo.acct", [](models::PeerState& s, bool) {
    s.ConnectMethod = models::kStateRelayed;
    s.DirectCheckNext = common::RealClock()->Now() + 1h;
    s.DirectCheckFailed = 2;
  });
  EXPECT_EQ(t.RunTests(PeerB()), (TestResult{.relay = true}));
  EXPECT_EQ(w_.Count("probe "), 0);
}

TEST_F(TesterTest, EachCandidateIsProbedOnceBeforeGivingUp) {
  auto t = Make(common::RealClock());
  w_.candidates = {"198.51.100.1:51820", "198.51.100.2:51820", "198.51.100.3:51820"};
  // No direct path; the hub's contact decides the relay (unknown counts as online).
  EXPECT_EQ(t.RunTests(PeerB()), TestResult{.relay = true});
  EXPECT_EQ(w_.Log(), (std::vector<std::string>{"probe 198.51.100.1:51820", "probe 198.51.100.2:51820",
                                                "probe 198.51.100.3:51820"}));
}

TEST_F(TesterTest, AnotherDeviceBehindTheSameAddressIsNotThePeer) {
  auto t = Make(common::RealClock());
  w_.candidates = {"198.51.100.1:51820"};
  w_.answers["198.51.100.1:51820"] = "guid-other";
  w_.identityPasses = true;
  EXPECT_FALSE(t.TestDirectWithProbe(PeerB(), DirectList(PeerB())));
  EXPECT_EQ(w_.Count("commit"), 0);
  EXPECT_TRUE(Logged("GUID mismatch (got guid-other, want guid-b) - likely shared NAT"));
  // The peer itself answering is committed and checked through the tunnel.
  w_.answers["198.51.100.1:51820"] = "guid-b";
  EXPECT_TRUE(t.TestDirectWithProbe(PeerB(), DirectList(PeerB())));
  EXPECT_EQ(w_.Count("commit [100.64.0.5/32]"), 1);
}

TEST_F(TesterTest, ClassicRouteForOldPeersTestsUnilaterallyThenRelay) {
  auto t = Make(common::RealClock(), /*proxy=*/false);
  auto p = PeerB();
  p.Capabilities = "";
  p.Version = "1.2.3";
  EXPECT_EQ(t.RunTests(p), TestResult{});
  EXPECT_EQ(w_.Log(), (std::vector<std::string>{"identity", "commit [100.64.0.5/32]", "identity", "commit []",
                                                "identity"}));
}

TEST(Tester, MobileHandshakesAndLanEndpoints) {
  auto p = PeerB();
  const auto now = common::TimePoint(std::chrono::seconds(1'700'000'000));
  p.NodeType = "Mobile";
  EXPECT_TRUE(handshakeProvesDirect(p, now - 239s, now));
  EXPECT_FALSE(handshakeProvesDirect(p, now - 241s, now));
  EXPECT_FALSE(handshakeProvesDirect(p, common::TimePoint{}, now));
  p.NodeType = "Windows";
  EXPECT_FALSE(handshakeProvesDirect(p, now - 1s, now));

  EXPECT_EQ(localProbeEndpoints("192.168.1.5:51820", "192.168.1.5:40001"),
            (std::vector<std::string>{"192.168.1.5:51820", "192.168.1.5:40001"}));
  EXPECT_EQ(localProbeEndpoints("192.168.1.5:51820", "10.0.0.9:51820"), std::vector<std::string>{"192.168.1.5:51820"});
  EXPECT_EQ(localProbeEndpoints("192.168.1.5:51820", ""), std::vector<std::string>{"192.168.1.5:51820"});

  auto relay = PeerB();
  relay.RelayHost = true;
  relay.NetworkGateway = true;
  auto text = [](const std::vector<wireguard::IPNet>& n) {
    std::string t;
    for (const auto& x : n) t += (t.empty() ? "" : ",") + x.String();
    return t;
  };
  EXPECT_EQ(text(ensureRelaySubnet(relay, DirectList(relay), "100.64.0.0/16", false, {"10.7.0.0/16", "100.64.0.0/16"})),
            "100.64.0.5/32,100.64.0.0/16,10.7.0.0/16");
  EXPECT_EQ(text(ensureRelaySubnet(relay, DirectList(relay), "100.64.0.0/16", true, {"10.7.0.0/16"})), "100.64.0.5/32");
}

// Anyone who knows a peer's GUID can send a probe and answer it from their own address: an
// inbound probe only starts the counter-test, which alone may change the peer's allowed list.
TEST_F(TesterTest, InboundProbesChangeNoAllowedAddressesAndOnlyStartCounterTests) {
  struct Case {
    const char* name;
    std::optional<models::ConnectionState> method;  // the peer's state; none: no state yet
    bool relayHost;
    bool wantCounterTest;
  };
  const Case cases[] = {
      {"relayed with back-off", models::kStateRelayed, false, true},
      {"no state yet", std::nullopt, false, true},
      {"relay host, relayed", models::kStateRelayed, true, true},
      {"direct", models::kStateDirect, false, false},
      {"local", models::kStateLocal, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    dispatch_.reset();
    states_->Shutdown();
    states_ = std::make_unique<models::PeerStateManager>();
    {
      std::lock_guard lock(w_.mu);
      w_.log.clear();
    }
    auto clock = std::make_shared<common::ManualClock>();
    Make(clock);
    auto peer = PeerB();
    peer.RelayHost = tc.relayHost;
    peer.VirtualDevices = {models::PeerVDev{.SecureIP = "100.64.1.1"}};
    cfg_.Wireguard.Network = "100.64.0.0/16";
    cfg_.Wireguard.Peers = {peer};
    if (tc.method) {
      states_->ModifyPeerState("bravo.acct", [&](models::PeerState& s, bool) {
        s.ConnectMethod = *tc.method;
        s.DirectCheckFailed = 4;
        s.DirectCheckNext = clock->Now() + 10min;
      });
    }
    const connproxy::ProbeResult probe{"198.51.100.66:40000", {}, "guid-b", 1ms, true, false};
    // Repeated every second, as a forger could: at most one counter-test per 30 s.
    for (int i = 0; i < 30; ++i) {
      dispatch_->handleInboundProbe(probe);
      if (i == 0 && tc.wantCounterTest) {
        ASSERT_TRUE(clock->WaitForSleepers(1));
      }
      clock->Advance(1s);
    }
    dispatch_->WaitForHandlersForTest();
    EXPECT_EQ(w_.Count("add"), 0);
    EXPECT_EQ(w_.Count("commit"), 0);
    EXPECT_EQ(w_.Count("counter-test bravo"), tc.wantCounterTest ? 1 : 0);
    if (tc.method && tc.wantCounterTest) {
      const auto st = states_->GetPeerState("bravo.acct").first;
      EXPECT_EQ(st.DirectCheckFailed, 0) << "the counter-test must not be skipped by the back-off";
      EXPECT_EQ(st.DirectCheckNext, common::TimePoint{});
    }
  }
}

TEST_F(TesterTest, InboundProbesSpaceCounterTests) {
  auto clock = std::make_shared<common::ManualClock>();
  Make(clock);
  cfg_.Wireguard.Peers = {PeerB()};
  states_->ModifyPeerState("bravo.acct", [](models::PeerState& s, bool) { s.ConnectMethod = models::kStateRelayed; });
  const connproxy::ProbeResult probe{"198.51.100.1:51820", {}, "guid-b", 1ms, true, false};
  dispatch_->handleInboundProbe(probe);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(3s);
  dispatch_->WaitForHandlersForTest();
  EXPECT_EQ(w_.Count("counter-test bravo"), 1);

  clock->Advance(10s);
  dispatch_->handleInboundProbe(probe);
  EXPECT_EQ(clock->Sleepers(), 0) << "a second counter-test within 30 s";
  clock->Advance(20s);
  dispatch_->handleInboundProbe(probe);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(3s);
  dispatch_->WaitForHandlersForTest();
  EXPECT_EQ(w_.Count("counter-test bravo"), 2);
}

}  // namespace
}  // namespace lumarest::daemon::connection
