#include "cmd/lumarest/daemon/connection/special-peers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/lumarest/daemon/datapath/port-roll.h"
#include "intern/models/store-test-support.h"

namespace lumarest::daemon::signalling {
namespace {

using namespace std::chrono_literals;

struct World {
  std::mutex mu;
  std::vector<std::string> log;
  std::map<std::string, std::string> answers;  // endpoint -> GUID that answers a probe there
  std::string candidate = "203.0.113.7:51820";
  std::string endpoint = "203.0.113.9:51820";
  std::pair<int, common::TimePoint> stall;
  common::Result<int> rePort = 40001;
  common::Status applyResult;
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
  std::string Last(const std::string& prefix) {
    std::string out;
    for (const auto& l : Log())
      if (l.rfind(prefix, 0) == 0) out = l;
    return out;
  }
};

class FakeProxy : public SpecialProxy {
 public:
  explicit FakeProxy(World& w) : w_(w) {}
  std::vector<std::string> GetPeerCandidates(const std::string&) override {
    return w_.candidate.empty() ? std::vector<std::string>{} : std::vector<std::string>{w_.candidate};
  }
  std::string GetEndpointByGUID(const std::string&) override { return w_.endpoint; }
  common::Status SendProbe(const std::string& address, const connproxy::Nonce& nonce, const std::string&) override {
    w_.Note("probe " + address);
    auto it = w_.answers.find(address);
    if (it != w_.answers.end())
      w_.results->TrySend(connproxy::ProbeResult{address, nonce, it->second, 12'700us, true, false});
    return {};
  }
  std::pair<int, common::TimePoint> HandshakeStall(const std::string&) override { return w_.stall; }
  common::Result<int> RePort() override {
    w_.Note("report");
    return w_.rePort;
  }
  common::Status Rebind() override {
    w_.Note("rebind");
    return {};
  }

 private:
  World& w_;
};

std::string Nets(const std::vector<connection::Network>& nets) {
  std::string t;
  for (const auto& n : nets)
    if (n) t += (t.empty() ? "" : ",") + n->String();
  return t;
}

models::Peer Relay(std::string name = "relay-r", std::string id = "r.acct") {
  models::Peer p;
  p.Name = std::move(name);
  p.NodeID = std::move(id);
  p.GUID = "guid-" + p.NodeID;
  p.PublicKey = "key-" + p.NodeID;
  p.SecureIP = "100.64.0.9";
  p.RelayHost = true;
  p.Capabilities = "probe";
  return p;
}

models::Peer Hub() {
  models::Peer p;
  p.Name = "hub";
  p.NodeID = "hub.acct";
  p.GUID = "guid-hub";
  p.PublicKey = "key-hub";
  p.SecureIP = "100.64.0.1";
  p.NodeType = "Server";
  p.Capabilities = "probe";
  return p;
}

class SpecialPeersTest : public models::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    models::ClearRelayDownForTest();
    ResetRelayProbesForTest();
    datapath::ClearPortRollState();
    datapath::SetPortRollClockForTest(clock_);
    states_ = std::make_unique<models::PeerStateManager>();
    waiters_ = connproxy::ProbeWaiters::New([](const connproxy::ProbeResult&) {});
    dispatch_ = std::jthread([this](std::stop_token stop) { waiters_->Run(*w_.results, stop); });
    cfg_.Wireguard.Network = "100.64.0.0/16";
    relays_ = {Relay()};

    auto e = std::make_shared<SpecialPeerEnv>();
    e->clock = clock_;
    e->configSnapshot = [this] {
      std::lock_guard lock(w_.mu);
      return std::make_shared<const models::Config>(cfg_);
    };
    e->peerStates = states_.get();
    e->proxy = [this]() -> std::shared_ptr<SpecialProxy> {
      return proxyRuns_ ? std::make_shared<FakeProxy>(w_) : nullptr;
    };
    e->probeWaiters = [this] { return waiters_; };
    e->lastHandshake = [this](const std::string&) { return lastHS_; };
    e->tunnelIdentity = [this](const models::Peer& p) {
      w_.Note("identity " + p.Name);
      return identityPasses_;
    };
    e->applyConfiguration = [this](const models::Peer& p, const std::string&, const std::vector<connection::Network>& a) {
      w_.Note("apply " + p.Name + " [" + Nets(a) + "]");
      return w_.applyResult;
    };
    e->routeIPsForGateway = [](const models::Peer&) { return std::vector<std::string>{}; };
    e->relayHosts = [this] { return relays_; };
    e->signalConnected = [] { return true; };
    e->signalConnectedSince = [this] { return clock_->Now() - 1h; };
    e->tunnelPing = [this](const std::string& a) { w_.Note("ping " + a); };
    e->probeWait = 500ms;
    SetSpecialPeerEnvForTest(e);
  }
  void TearDown() override {
    SetSpecialPeerEnvForTest(nullptr);
    w_.results->Close();
    dispatch_.request_stop();
    dispatch_.join();
    datapath::SetPortRollClockForTest(nullptr);
    datapath::ClearPortRollState();
    models::ClearRelayDownForTest();
    ResetRelayProbesForTest();
    states_.reset();
    StoreTest::TearDown();
  }
  models::PeerState State(const std::string& id) { return states_->GetPeerState(id).first; }
  nlohmann::json Status() { return nlohmann::json::parse(RelayStatusJSON(clock_->Now())); }

  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  World w_;
  models::Config cfg_;
  std::vector<models::Peer> relays_;
  std::unique_ptr<models::PeerStateManager> states_;
  std::shared_ptr<connproxy::ProbeWaiters> waiters_;
  std::jthread dispatch_;
  bool proxyRuns_ = true;
  bool identityPasses_ = false;
  common::TimePoint lastHS_{};
};

TEST_F(SpecialPeersTest, OrdinaryPeerIsNotSpecial) {
  models::Peer p = Relay();
  p.RelayHost = false;
  EXPECT_FALSE(HandleSpecialPeer(p));
  EXPECT_TRUE(w_.Log().empty());
}

TEST_F(SpecialPeersTest, RelayHostThatAnswersTheIdentityCheckStaysRHost) {
  const auto r = Relay();
  identityPasses_ = true;
  ASSERT_TRUE(HandleSpecialPeer(r));  // no answer to the probe
  EXPECT_EQ(w_.Count("probe 203.0.113.7:51820"), 1);
  EXPECT_EQ(w_.Count("identity relay-r"), 1);
  EXPECT_EQ(w_.Last("apply"), "apply relay-r [100.64.0.9/32,100.64.0.0/16]");
  EXPECT_EQ(State(r.NodeID).ConnectMethod, models::kStateRHost);
  EXPECT_TRUE(State(r.NodeID).IsAlive);
  EXPECT_FALSE(models::RelayDown(r.NodeID));

  auto s = Status();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["ok"], false);
  EXPECT_EQ(s[0]["rttMs"], 0);
  EXPECT_EQ(s[0]["endpoint"], "203.0.113.7:51820");
  EXPECT_NE(s[0]["failingSince"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(s[0]["failingSince"], s[0]["checked"]);
}

TEST_F(SpecialPeersTest, RelayHostDownHandsTheNetworkToTheHubAndComesBack) {
  const auto r = Relay();
  ASSERT_TRUE(HandleSpecialPeer(r));
  EXPECT_EQ(w_.Last("apply"), "apply relay-r [100.64.0.9/32]");
  EXPECT_EQ(State(r.NodeID).ConnectMethod, models::kStateDead);
  EXPECT_FALSE(State(r.NodeID).IsAlive);
  EXPECT_TRUE(models::RelayDown(r.NodeID));
  EXPECT_EQ(Count("relay-r - relay host unreachable, the hub carries relayed traffic"), 1);
  const auto firstFailure = Status()[0]["failingSince"];

  // The last relay host is down: the hub of the same pass carries the network.
  ASSERT_TRUE(HandleSpecialPeer(Hub()));
  EXPECT_EQ(w_.Last("apply hub"), "apply hub [100.64.0.1/32,100.64.0.0/16]");
  EXPECT_EQ(State("hub.acct").ConnectMethod, models::kStateDirect);

  // Still down a minute later: no second info line, the run of failures keeps its start.
  clock_->Advance(60s);
  ASSERT_TRUE(HandleSpecialPeer(r));
  EXPECT_EQ(Count("relay host unreachable"), 1);
  EXPECT_EQ(Status()[0]["failingSince"], firstFailure);

  // It answers again: the mark goes, the network returns to it and leaves the hub.
  w_.answers[w_.candidate] = r.GUID;
  clock_->Advance(60s);
  ASSERT_TRUE(HandleSpecialPeer(r));
  EXPECT_EQ(w_.Count("identity"), 2);  // not asked after a good probe
  EXPECT_EQ(Count("relay-r - relay host reachable again, it carries relayed traffic"), 1);
  EXPECT_EQ(State(r.NodeID).ConnectMethod, models::kStateRHost);
  auto s = Status()[0];
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["rttMs"], 12);
  EXPECT_EQ(s["failingSince"], "0001-01-01T00:00:00Z");
  ASSERT_TRUE(HandleSpecialPeer(Hub()));
  EXPECT_EQ(w_.Last("apply hub"), "apply hub [100.64.0.1/32]");
}

TEST_F(SpecialPeersTest, WithoutRelayHostsTheHubCarriesTheNetwork) {
  relays_.clear();
  ASSERT_TRUE(HandleSpecialPeer(Hub()));
  EXPECT_EQ(w_.Last("apply"), "apply " + Hub().Name + " [" + Hub().SecureIP + "/32,100.64.0.0/16]");
  // A relay host that answers takes that over.
  relays_ = {Relay()};
  identityPasses_ = true;
  ASSERT_TRUE(HandleSpecialPeer(Relay()));
  ASSERT_TRUE(HandleSpecialPeer(Hub()));
  EXPECT_EQ(w_.Last("apply"), "apply " + Hub().Name + " [" + Hub().SecureIP + "/32]");
}

TEST_F(SpecialPeersTest, WithoutProbeTheIdentityCheckAloneJudgesARelayHost) {
  for (bool proxy : {false, true})
    for (bool identity : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "proxy " << proxy << " identity " << identity);
      models::ClearRelayDownForTest();
      proxyRuns_ = proxy;
      identityPasses_ = identity;
      models::Peer r = Relay();
      if (proxy) r.Capabilities.clear();
      const int checks = w_.Count("identity");
      ASSERT_TRUE(HandleSpecialPeer(r));
      EXPECT_EQ(w_.Count("probe"), 0);
      EXPECT_EQ(w_.Count("identity"), checks + 1);
      EXPECT_EQ(State(r.NodeID).ConnectMethod, identity ? models::kStateRHost : models::kStateDead);
      EXPECT_EQ(models::RelayDown(r.NodeID), !identity);
      EXPECT_EQ(RelayStatusJSON(clock_->Now()), "null");
    }
}

TEST_F(SpecialPeersTest, FailingAppliesAndTheirStates) {
  w_.applyResult = common::Error("device gone");
  ASSERT_FALSE(HandleSpecialPeer(Hub()));
  EXPECT_EQ(Count("hub - Failed to apply server configuration: device gone"), 1);
  EXPECT_FALSE(states_->GetPeerState("hub.acct").second);

  w_.answers[w_.candidate] = Relay().GUID;
  ASSERT_FALSE(HandleSpecialPeer(Relay()));
  EXPECT_EQ(Count("relay-r - Failed to apply relay host configuration: device gone"), 1);
  EXPECT_FALSE(states_->GetPeerState("r.acct").second);

  // Releasing a dead relay host's subnet fails: it is recorded Dead all the same.
  w_.answers.clear();
  ASSERT_TRUE(HandleSpecialPeer(Relay()));
  EXPECT_EQ(Count("relay-r - Failed to release the relay subnet: device gone"), 1);
  EXPECT_EQ(State("r.acct").ConnectMethod, models::kStateDead);
}

TEST_F(SpecialPeersTest, ProbeTargetsAndSendFailure) {
  // No candidate: the proxy's endpoint; neither: no probe, no record.
  w_.candidate.clear();
  HandleSpecialPeer(Relay());
  EXPECT_EQ(w_.Count("probe 203.0.113.9:51820"), 1);
  w_.endpoint.clear();
  ResetRelayProbesForTest();
  HandleSpecialPeer(Relay());
  EXPECT_EQ(w_.Count("probe"), 1);
  EXPECT_EQ(RelayStatusJSON(clock_->Now()), "null");
}

TEST_F(SpecialPeersTest, OnlyTheProbedPeersOwnAnswerResetsThePortRollBackoff) {
  struct Case {
    std::string answeringGUID;
    bool allowedAfter;
  };
  for (const auto& c : {Case{"guid-hub", true}, Case{"guid-other", false}}) {
    SCOPED_TRACE(c.answeringGUID);
    datapath::ClearPortRollState();
    datapath::RecordPortRoll("guid-hub");
    ASSERT_FALSE(datapath::PortRollAllowed("guid-hub").allowed);
    w_.answers[w_.candidate] = c.answeringGUID;
    ASSERT_TRUE(HandleSpecialPeer(Hub()));
    EXPECT_EQ(datapath::PortRollAllowed("guid-hub").allowed, c.allowedAfter);
  }
}

TEST_F(SpecialPeersTest, StaleHubPathIsRepaired) {
  struct Case {
    const char* name;
    common::Duration handshakeAge;  // zero: no handshake known
    std::string listenPort;
    bool selfRelay;
    int stallInits;
    const char* expect;  // "", "report" or "rebind"
  };
  const Case cases[] = {
      {"no handshake", 0s, "", false, 5, ""},
      {"fresh handshake", 100s, "", false, 5, ""},
      {"stale, roll", 130s, "", false, 5, "report"},
      {"stale, auto port", 130s, "auto", false, 5, "report"},
      {"stale, too few initiations", 130s, "", false, 2, ""},
      {"stale, pinned port", 130s, "51820", false, 5, "rebind"},
      {"stale, self relay host", 130s, "", true, 5, "rebind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w_.log.clear();
    datapath::ClearPortRollState();
    cfg_.Wireguard.ListenPort = c.listenPort;
    cfg_.Wireguard.Self = models::Self{};
    cfg_.Wireguard.Self->RelayHost = c.selfRelay;
    lastHS_ = c.handshakeAge == 0s ? common::TimePoint{} : clock_->Now() - c.handshakeAge;
    w_.stall = {c.stallInits, clock_->Now() - 95s};
    ASSERT_TRUE(HandleSpecialPeer(Hub()));
    EXPECT_EQ(w_.Count("report"), std::string(c.expect) == "report");
    EXPECT_EQ(w_.Count("rebind"), std::string(c.expect) == "rebind");
    EXPECT_EQ(State("hub.acct").ConnectMethod, models::kStateDirect);
  }
  EXPECT_EQ(Count("hub - dead path (5 initiations unanswered for 1m35s, LastHS 2m10s), re-ported public socket to "
                  ":40001 (roll 1 since healthy)"),
            2);
  EXPECT_EQ(Count("hub - probe timeout + stale handshake (LastHS 2m10s), rebinding local socket (same port)"), 2);
  EXPECT_GE(Count("hub - stall inits=2 since="), 1);
}

TEST_F(SpecialPeersTest, RePortCountsRollsProbesAgainAndNudges) {
  models::Peer online = Relay("peer-a", "a.acct");
  online.RelayHost = false;
  online.SecureIP = "100.64.0.20";
  online.ConnectedHub = clock_->Now();
  models::Peer offline = online;
  offline.SecureIP = "100.64.0.21";
  offline.ConnectedHub = clock_->Now() - 1h;
  cfg_.Wireguard.Peers = {online, offline};
  models::Peer hubRecord = Hub();
  hubRecord.ConnectedHub = clock_->Now();
  cfg_.Wireguard.Servers = {hubRecord};
  lastHS_ = clock_->Now() - 130s;
  w_.stall = {4, clock_->Now() - 100s};

  ASSERT_TRUE(HandleSpecialPeer(Hub()));
  EXPECT_EQ(w_.Count("report"), 1);
  EXPECT_EQ(w_.Count("probe 203.0.113.9:51820"), 1);  // the extra probe after the roll
  EXPECT_EQ(w_.Count("ping 100.64.0.20"), 1);
  EXPECT_EQ(w_.Count("ping 100.64.0.1"), 1);
  EXPECT_EQ(w_.Count("ping 100.64.0.21"), 0);
  EXPECT_EQ(Count("nudged 2 peers after port rebind"), 1);

  // Straight after: the back-off holds the next roll.
  ASSERT_TRUE(HandleSpecialPeer(Hub()));
  EXPECT_EQ(w_.Count("report"), 1);
  EXPECT_EQ(Count("hub - port roll in backoff (0s of 10m0s since last roll)"), 1);

  // Past it: roll 2.
  clock_->Advance(11min);
  lastHS_ = clock_->Now() - 130s;
  ASSERT_TRUE(HandleSpecialPeer(Hub()));
  EXPECT_EQ(w_.Count("report"), 2);
  EXPECT_EQ(Count("(roll 2 since healthy)"), 1);

  // A failed re-port is logged and not counted.
  clock_->Advance(30min);
  w_.rePort = common::Error("no port");
  ASSERT_TRUE(HandleSpecialPeer(Hub()));
  EXPECT_EQ(Count("hub - re-port failed: no port"), 1);
  EXPECT_EQ(datapath::RecordPortRoll("guid-hub"), 3);
}

TEST_F(SpecialPeersTest, RelayStatusWindowOrderAndForm) {
  models::Peer b = Relay("bravo", "b.acct"), a = Relay("alpha", "a.acct");
  recordRelayProbe(b, "198.51.100.2:51820", true, 1500us, clock_->Now());
  recordRelayProbe(a, "198.51.100.1:51820", false, 0s, clock_->Now() - 300s);
  recordRelayProbe(Relay("old", "o.acct"), "198.51.100.3:51820", true, 1ms, clock_->Now() - 301s);
  auto s = Status();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]["name"], "alpha");
  EXPECT_EQ(s[1]["name"], "bravo");
  EXPECT_EQ(s[1]["rttMs"], 1);
  std::vector<std::string> keys;
  for (auto it = s[0].begin(); it != s[0].end(); ++it) keys.push_back(it.key());
  // nlohmann::json sorts keys: read the order from the text itself.
  const std::string text = RelayStatusJSON(clock_->Now());
  EXPECT_LT(text.find("\"name\""), text.find("\"endpoint\""));
  EXPECT_LT(text.find("\"endpoint\""), text.find("\"ok\""));
  EXPECT_LT(text.find("\"ok\""), text.find("\"rttMs\""));
  EXPECT_LT(text.find("\"rttMs\""), text.find("\"failingSince\""));
  EXPECT_LT(text.find("\"failingSince\""), text.find("\"checked\""));
  EXPECT_EQ(keys.size(), 6u);

  EXPECT_TRUE(relayProbeFailedSince("a.acct", clock_->Now() - 300s));
  EXPECT_FALSE(relayProbeFailedSince("a.acct", clock_->Now() - 299s));
  EXPECT_FALSE(relayProbeFailedSince("b.acct", clock_->Now() - 1h));
  EXPECT_FALSE(relayProbeFailedSince("nobody", clock_->Now() - 1h));

  clock_->Advance(301s);
  EXPECT_EQ(RelayStatusJSON(clock_->Now()), "null");
}

TEST(RelayTimeTextTest, ZeroTimeAndFractions) {
  EXPECT_EQ(LocalTimeText(common::TimePoint{}), "0001-01-01T00:00:00Z");
  const auto t = common::TimePoint(std::chrono::seconds(1'700'000'000));
  const std::string whole = LocalTimeText(t);
  EXPECT_EQ(whole.find('.'), std::string::npos);
  const std::string half = LocalTimeText(t + 500ms);
  EXPECT_EQ(half.substr(0, 20), whole.substr(0, 19) + ".");
  EXPECT_EQ(half.substr(19, 2), ".5");
  EXPECT_EQ(LocalTimeText(t + 1ns).substr(19, 10), ".000000001");
  // The zone part agrees with itself.
  EXPECT_EQ(half.substr(21), whole.substr(19));
}

#ifndef _WIN32
TEST(RelayTimeTextTest, LocalOffsetIsWritten) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  const auto t = common::TimePoint(std::chrono::seconds(1'700'000'000));  // 2023-11-14T22:13:20Z
  setenv("TZ", "XST-05:30", 1);
  tzset();
  EXPECT_EQ(LocalTimeText(t + 250ms), "2023-11-15T03:43:20.25+05:30");
  setenv("TZ", "YST+03", 1);
  tzset();
  EXPECT_EQ(LocalTimeText(t), "2023-11-14T19:13:20-03:00");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(LocalTimeText(t), "2023-11-14T22:13:20Z");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}
#endif

}  // namespace
}  // namespace lumarest::daemon::signalling
