#include <gtest/gtest.h>

#include <ctime>

#include <fmt/format.h>

#include "cmd/lumarest/daemon/connection/special-peers.h"
#include "cmd/lumarest/daemon/datapath/port-roll.h"
#include "intern/models/store-test-support.h"

namespace lumarest::daemon::signalling {
namespace {

using namespace std::chrono_literals;

models::Peer Named(std::string name, std::string id) {
  models::Peer p;
  p.Name = std::move(name);
  p.NodeID = std::move(id);
  p.PublicKey = "key-" + p.NodeID;
  p.SecureIP = "100.64.0." + std::to_string(10 + p.NodeID.size());
  return p;
}

std::string HourMinute(common::TimePoint t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

class RetestTest : public models::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    std::filesystem::create_directories(config::Dirs().programDataDir);
    datapath::ClearPortRollState();
    states_ = std::make_unique<models::PeerStateManager>();
    models::Peer hub = Named("alpha-hub", "hub.acct");
    hub.NodeType = "Server";
    cfg_.Wireguard.Servers = {hub};
    cfg_.Wireguard.Peers = {Named("Alpha-Laptop", "n1.acct"), Named("desk", "BETA-box.acct"),
                            Named("gamma", "n3.acct")};
    auto e = std::make_shared<SpecialPeerEnv>();
    e->clock = clock_;
    e->configSnapshot = [this] { return std::make_shared<const models::Config>(cfg_); };
    e->peerStates = states_.get();
    e->setAllowedIPs = [this](const std::string& key, const std::vector<wireguard::IPNet>& nets) -> common::Status {
      device_.push_back(key + " [" + std::to_string(nets.size()) + "]");
      if (deviceFails_) return common::Error("device gone");
      return {};
    };
    e->modifyConfig = [this](const std::function<void(models::Config&)>& change) {
      change(cfg_);
      ++saves_;
    };
    e->testAllPeers = [this](const std::vector<const models::Peer*>& peers, std::stop_token) {
      std::vector<std::string> names;
      for (const auto* p : peers) names.push_back(p->Name);
      tested_.push_back(names);
    };
    SetSpecialPeerEnvForTest(e);
  }
  void TearDown() override {
    SetSpecialPeerEnvForTest(nullptr);
    datapath::ClearPortRollState();
    states_.reset();
    StoreTest::TearDown();
  }
  void Store(const std::string& id, std::int64_t failed) {
    models::PeerState s;
    s.NodeID = id;
    s.DirectCheckFailed = failed;
    s.DirectCheckNext = clock_->Now() + 1h;
    states_->UpdatePeerState(id, s);
  }
  models::PeerState State(const std::string& id) { return states_->GetPeerState(id).first; }
  bool BackoffReset(const std::string& id) {
    auto s = State(id);
    return s.DirectCheckFailed == 0 && s.DirectCheckNext == common::TimePoint{};
  }

  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  models::Config cfg_;
  std::unique_ptr<models::PeerStateManager> states_;
  std::vector<std::vector<std::string>> tested_;
  std::vector<std::string> device_;
  bool deviceFails_ = false;
  int saves_ = 0;
};

TEST_F(RetestTest, FilterWords) {
  EXPECT_EQ(FilterWords("alpha, Beta"), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(FilterWords(" , ,\t"), std::vector<std::string>{});
  EXPECT_EQ(FilterWords(""), std::vector<std::string>{});
  EXPECT_EQ(FilterWords("One Two,"), std::vector<std::string>{"one two"});
}

TEST_F(RetestTest, FilteredRetestMatchesNamesAndNodeIDsButNoServers) {
  for (const auto* id : {"n1.acct", "BETA-box.acct", "n3.acct", "hub.acct", "old-beta.acct"}) Store(id, 4);
  RunRetestTask("alpha, Beta");
  ASSERT_EQ(tested_.size(), 1u);
  EXPECT_EQ(tested_[0], (std::vector<std::string>{"Alpha-Laptop", "desk"}));
  // The back-off of matching records goes, configured or not (by NodeID); the hub's stays.
  EXPECT_TRUE(BackoffReset("n1.acct"));
  EXPECT_TRUE(BackoffReset("BETA-box.acct"));
  EXPECT_TRUE(BackoffReset("old-beta.acct"));
  EXPECT_FALSE(BackoffReset("n3.acct"));
  EXPECT_FALSE(BackoffReset("hub.acct"));
  EXPECT_EQ(Count("Retest triggered for peers matching 'alpha, Beta'"), 1);
  EXPECT_EQ(Count("Reset backoff for 3 peers"), 1);
  EXPECT_EQ(Count("Testing 2 peers"), 1);
  EXPECT_EQ(Count("Retest complete"), 1);
}

TEST_F(RetestTest, EmptyFilterRetestsServersThenPeersAndResetsAll) {
  for (const auto* id : {"n1.acct", "hub.acct", "gone.acct"}) Store(id, 2);
  RunRetestTask("");
  ASSERT_EQ(tested_.size(), 1u);
  EXPECT_EQ(tested_[0], (std::vector<std::string>{"alpha-hub", "Alpha-Laptop", "desk", "gamma"}));
  for (const auto* id : {"n1.acct", "hub.acct", "gone.acct"}) EXPECT_TRUE(BackoffReset(id)) << id;
  EXPECT_EQ(Count("Retest triggered for all peers"), 1);
}

TEST_F(RetestTest, NoMatchTestsNothingButStillClearsPortRollsAndMatchingRecords) {
  struct Case {
    std::string filter;
    int resetRecords;
  };
  // Only blanks and commas: no words, so every record is reset, yet no peer is tested.
  for (const auto& c : {Case{"zulu", 1}, Case{" , ", 2}}) {
    SCOPED_TRACE(c.filter);
    tested_.clear();
    Store("zulu-old.acct", 3);
    Store("n3.acct", 3);
    datapath::RecordPortRoll("guid-x");
    ASSERT_FALSE(datapath::PortRollAllowed("guid-x").allowed);
    RunRetestTask(c.filter);
    EXPECT_TRUE(tested_.empty());
    EXPECT_TRUE(datapath::PortRollAllowed("guid-x").allowed);
    EXPECT_TRUE(BackoffReset("zulu-old.acct"));
    EXPECT_EQ(BackoffReset("n3.acct"), c.resetRecords == 2);
    EXPECT_EQ(Count("Reset backoff for " + std::to_string(c.resetRecords) + " peers"), 1);
  }
  EXPECT_EQ(Count("No peers matched filter for retest"), 2);
  EXPECT_EQ(Count("Retest complete"), 0);
}

TEST_F(RetestTest, ResetPeersStateStartsEveryoneFromScratch) {
  cfg_.Wireguard.Peers[0].AllowedIPs = "100.64.0.17/32, 100.64.0.0/16";
  Store("n1.acct", 5);
  Store("gone.acct", 0);
  clock_->Advance(10s);
  ResetPeersState();
  EXPECT_EQ(saves_, 1);
  for (const auto& p : cfg_.Wireguard.Peers) EXPECT_EQ(p.AllowedIPs, p.SecureIP + "/32");
  for (const auto* id : {"n1.acct", "gone.acct"}) {
    auto s = State(id);
    EXPECT_EQ(s.DirectCheckFailed, 1) << id;
    EXPECT_EQ(s.DirectCheckNext, common::TimePoint{}) << id;
    EXPECT_EQ(s.FirstSync, clock_->Now()) << id;
  }
}

TEST_F(RetestTest, ExpiredTestModesGoBackOnRelay) {
  models::Peer relay = Named("relay-r", "r.acct");
  relay.RelayHost = true;
  cfg_.Wireguard.Peers.push_back(relay);
  models::PeerState active;
  active.IsActiveRelay = true;
  active.ConnectMethod = models::kStateDirect;
  states_->UpdatePeerState("n3.acct", active);
  models::PeerState direct;
  direct.ConnectMethod = models::kStateDirect;
  direct.DirectCheckFailed = 1;
  states_->UpdatePeerState("n1.acct", direct);

  const models::TestModeRoutingState m{"direct", models::kStateRelayed};
  RestoreExpiredTestModes({{"n1.acct", m}, {"BETA-box.acct", m}, {"r.acct", m}, {"n3.acct", m}, {"ghost", m}});

  EXPECT_EQ(device_, (std::vector<std::string>{"key-BETA-box.acct [0]", "key-n1.acct [0]"}));
  auto s = State("n1.acct");
  EXPECT_EQ(s.ConnectMethod, models::kStateRelayed);
  EXPECT_EQ(s.DirectCheckFailed, 2);
  EXPECT_EQ(s.DirectCheckNext, clock_->Now() + 105s);
  EXPECT_EQ(Count("Alpha-Laptop - test expired, backoff set (attempt 2, next check at " +
                  HourMinute(s.DirectCheckNext) + ")"),
            1);
  EXPECT_EQ(State("BETA-box.acct").ConnectMethod, models::kStateRelayed);
  EXPECT_EQ(State("BETA-box.acct").DirectCheckFailed, 1);
  EXPECT_EQ(Count("Restored peer desk to relay mode after test expiration"), 1);
  EXPECT_EQ(Count("Cannot restore routing for ghost - peer not found"), 1);
  EXPECT_EQ(Count("Not clearing relay host relay-r AllowedIPs on test expiration"), 1);
  EXPECT_EQ(Count("Not clearing active relay gamma AllowedIPs on test expiration"), 1);
  EXPECT_EQ(State("n3.acct").ConnectMethod, models::kStateDirect);
  EXPECT_FALSE(states_->GetPeerState("r.acct").second);
  EXPECT_FALSE(states_->GetPeerState("ghost").second);

  // A device error is logged; the peer is put on relay all the same.
  deviceFails_ = true;
  RestoreExpiredTestModes({{"BETA-box.acct", m}});
  EXPECT_EQ(Count("Failed to restore peer desk to relay mode: device gone"), 1);
  EXPECT_EQ(State("BETA-box.acct").DirectCheckFailed, 2);

  RestoreExpiredTestModes({});
  EXPECT_EQ(device_.size(), 3u);
}

}  // namespace
}  // namespace lumarest::daemon::signalling
