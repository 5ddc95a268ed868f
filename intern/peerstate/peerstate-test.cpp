#include "intern/peerstate/peerstate.h"

#include <gtest/gtest.h>

#include "intern/common/bounded-json.h"
#include "intern/config/paths.h"
#include "intern/models/store-test-support.h"
#include "intern/peerstate/receiver-test.h"

namespace lumarest::peerstate {
namespace {

using namespace std::chrono_literals;
using testing::Receiver;

constexpr const char* kPeer = "bravo.acct.two";

class OnlineStateTest : public models::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    models::ResetAlertsForTest(clock_);
    states_ = std::make_unique<models::PeerStateManager>();
    cfg_.NodeID = "alpha.acct.one";
    cfg_.NodeName = "alpha";
    cfg_.Alerts.Enabled = true;
    cfg_.Alerts.Webhooks = {{receiver_.URL(), "client", "key-1"}};
    models::Peer p;
    p.NodeID = kPeer;
    p.Name = "bravo";
    p.NodeType = "Client";
    cfg_.Wireguard.Peers = {p};
  }
  void TearDown() override {
    online_.reset();
    states_.reset();
    models::ResetAlertsForTest();
    StoreTest::TearDown();
  }

  OnlineState& Online(std::chrono::milliseconds limit = 2s, std::size_t maxQueued = kMaxQueuedAlerts) {
    if (!online_)
      online_ = std::make_unique<OnlineState>(OnlineState::Deps{
          .clock = clock_,
          .states = states_.get(),
          .config =
              [this] {
                std::lock_guard lock(cfgMu_);
                return std::make_shared<const models::Config>(cfg_);
              },
          .webhooks = Webhooks(limit),
          .maxQueued = maxQueued,
      });
    return *online_;
  }
  void Seed(models::PeerState s, const std::string& nodeID = kPeer) { states_->UpdatePeerState(nodeID, std::move(s)); }
  models::PeerState State(const std::string& nodeID = kPeer) { return states_->GetPeerState(nodeID).first; }
  // Evaluates and waits for the posts it started.
  void Calc() {
    Online().CalcPeersOnlineState();
    Online().WaitForPostsForTest();
  }
  std::vector<models::Alert> Alerts() { return models::GetAlerts().Alerts(); }
  common::TimePoint Ago(common::Duration d) { return clock_->Now() - d; }

  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::unique_ptr<models::PeerStateManager> states_;
  Receiver receiver_;
  std::mutex cfgMu_;
  models::Config cfg_;
  std::unique_ptr<OnlineState> online_;
};

TEST_F(OnlineStateTest, ComingOnlineIsAnnouncedOnce) {
  // A hub that never reported the peer counts as seeing it online.
  Seed({.GUID = "g-bravo", .IsAlive = true, .FirstSync = Ago(10s), .LastContact = Ago(1s),
        .ConnectMethod = models::kStateDirect});
  Calc();

  const auto s = State();
  EXPECT_TRUE(s.IsAlive);
  EXPECT_TRUE(s.IsAlivePrev);
  EXPECT_EQ(s.ConnectMethod, models::kStateDirect) << "the other writers' fields stay";
  EXPECT_TRUE(Logged("conn - peerstate - bravo.acct.two went online"));

  const auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  const auto& a = alerts[0];
  EXPECT_EQ(a.Event, kEventConnected);
  EXPECT_EQ(a.Short, "bravo connected");
  EXPECT_EQ(a.Message, "alpha connected to bravo");
  EXPECT_EQ(a.SourceID, "alpha.acct.one");
  EXPECT_EQ(a.SourceName, "alpha");
  EXPECT_EQ(a.RemoteID, kPeer);
  EXPECT_EQ(a.RemoteName, "bravo");
  EXPECT_EQ(a.Created, clock_->Now());
  EXPECT_EQ(a.ID.size(), 36u);
  EXPECT_NE(Read(config::Dirs().alertsFile).find("\"Short\": \"bravo connected\""), std::string::npos);

  const auto seen = receiver_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request.Header("X-API-KEY"), "key-1");
  EXPECT_EQ(seen[0].request.body, *EncodeAlert(a));

  // The announcement is on disk for the next start.
  states_->Flush();
  EXPECT_NE(Read(config::Dirs().peerStateFile).find("\"IsAlivePrev\": true"), std::string::npos);

  // Further syncs stay silent.
  clock_->Advance(60s);
  Calc();
  Calc();
  EXPECT_EQ(Alerts().size(), 1u);
  EXPECT_EQ(receiver_.Requests().size(), 1u);
}

TEST_F(OnlineStateTest, GoingOfflineNeedsOldContactAndAnOldFirstSync) {
  struct Case {
    const char* name;
    bool alive;
    common::Duration hubAgo;  // 0: never reported
    common::Duration contactAgo;  // 0: never
    common::Duration firstAgo;    // 0: never
    bool prev;
    bool offline;
  } cases[] = {
      {"both past their limits", false, 0s, 301s, 121s, true, true},
      {"contact exactly 300 s old", false, 0s, 300s, 121s, true, false},
      {"first sync exactly 120 s old", false, 0s, 301s, 120s, true, false},
      {"zero times count as long ago", false, 0s, 0s, 0s, true, true},
      {"alive but the hub lost it", true, 301s, 400s, 400s, true, true},
      {"alive, hub saw it 300 s ago", true, 300s, 400s, 400s, true, false},
      {"never announced", false, 0s, 400s, 400s, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::GetAlerts().Clear();
    {
      std::lock_guard lock(cfgMu_);
      cfg_.Wireguard.Peers[0].ConnectedHub = c.hubAgo == 0s ? common::TimePoint{} : Ago(c.hubAgo);
    }
    Seed({.IsAlive = c.alive,
          .IsAlivePrev = c.prev,
          .FirstSync = c.firstAgo == 0s ? common::TimePoint{} : Ago(c.firstAgo),
          .LastContact = c.contactAgo == 0s ? common::TimePoint{} : Ago(c.contactAgo)});
    Calc();
    const auto s = State();
    const auto alerts = Alerts();
    if (c.offline) {
      EXPECT_FALSE(s.IsAlive);
      EXPECT_FALSE(s.IsAlivePrev);
      ASSERT_EQ(alerts.size(), 1u);
      EXPECT_EQ(alerts[0].Event, kEventDisconnected);
      EXPECT_EQ(alerts[0].Short, "bravo disconnected");
      EXPECT_EQ(alerts[0].Message, "alpha lost contact with bravo");
    } else {
      EXPECT_EQ(s.IsAlivePrev, c.prev);
      EXPECT_EQ(s.IsAlive, c.alive);
      EXPECT_TRUE(alerts.empty());
    }
  }
  EXPECT_EQ(Count("conn - peerstate - bravo.acct.two went offline"), 3);
}

TEST_F(OnlineStateTest, OneAlertPerChangeAsTimePasses) {
  Seed({.IsAlive = true, .FirstSync = Ago(10s), .LastContact = Ago(1s)});
  Calc();  // online
  // The connection logic loses the peer: nothing until its last contact is past 300 s.
  states_->ModifyPeerState(kPeer, [](models::PeerState& s, bool) { s.IsAlive = false; });
  for (int i = 0; i < 5; ++i) {
    clock_->Advance(60s);  // contact 301 s old at the fifth step
    Calc();
    EXPECT_EQ(Alerts().size(), i < 4 ? 1u : 2u) << "step " << i;
  }
  clock_->Advance(60s);
  Calc();
  EXPECT_EQ(Alerts().size(), 2u) << "offline once";

  // Back again.
  states_->ModifyPeerState(kPeer, [&](models::PeerState& s, bool) {
    s.IsAlive = true;
    s.LastContact = clock_->Now();
  });
  Calc();
  const auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[0].Event, kEventConnected);
  EXPECT_EQ(alerts[1].Event, kEventDisconnected);
  EXPECT_EQ(alerts[2].Event, kEventConnected);
  EXPECT_EQ(receiver_.Requests().size(), 3u);
}

TEST_F(OnlineStateTest, RaisedEvenWhenNothingIsPosted) {
  cfg_.Wireguard.Peers.push_back(models::Peer{.NodeID = "gone.acct", .NodeType = "Client"});
  cfg_.Wireguard.Peers.push_back(models::Peer{.NodeID = "srv.acct", .NodeType = "Server"});
  cfg_.Alerts.Enabled = false;
  Seed({.IsAlive = true});
  Seed({.IsAlive = true}, "srv.acct");
  Seed({.IsAlive = true}, "removed.acct");  // no longer configured: never evaluated
  Calc();
  EXPECT_EQ(Alerts().size(), 2u);
  EXPECT_TRUE(receiver_.Requests().empty());
  EXPECT_FALSE(states_->GetPeerState("gone.acct").second) << "no record is made for a peer without one";
  EXPECT_FALSE(State("removed.acct").IsAlivePrev);

  // On, but the webhook wants clients only.
  cfg_.Alerts.Enabled = true;
  Seed({.IsAlive = true}, "srv2.acct");
  cfg_.Wireguard.Peers.push_back(models::Peer{.NodeID = "srv2.acct", .NodeType = "Server"});
  Calc();
  EXPECT_EQ(Alerts().size(), 3u);
  EXPECT_TRUE(receiver_.Requests().empty());
}

TEST_F(OnlineStateTest, AStalledWebhookDelaysTheNextByThePostLimitNotTheSync) {
  Receiver second;
  receiver_.Stall();
  cfg_.Alerts.Webhooks.push_back({second.URL(), "Client", ""});
  Seed({.IsAlive = true});
  constexpr auto kLimit = 600ms;
  Online(kLimit).CalcPeersOnlineState();
  // The sync is back while the first webhook still holds the post.
  EXPECT_EQ(second.Requests().size(), 0u);
  ASSERT_TRUE(receiver_.WaitFor(1));
  ASSERT_TRUE(second.WaitFor(1));
  const auto gap = second.Requests()[0].at - receiver_.Requests()[0].at;
  // The limit runs from the first post's start, which comes before its arrival by however long a
  // loaded machine takes to connect and send: half the limit still tells a wait from none.
  EXPECT_GE(gap, kLimit / 2);
  EXPECT_LT(gap, kLimit + 2s);
  receiver_.Release();
  Online().WaitForPostsForTest();
}

TEST_F(OnlineStateTest, OnePosterAndTheStopJoinsIt) {
  Receiver second;
  receiver_.Stall();
  cfg_.Alerts.Webhooks.push_back({second.URL(), "Client", ""});
  cfg_.Wireguard.Peers.push_back(models::Peer{.NodeID = "charlie.acct", .NodeType = "Client"});
  Seed({.IsAlive = true});
  Seed({.IsAlive = true}, "charlie.acct");
  Online(1500ms).CalcPeersOnlineState();
  EXPECT_EQ(Alerts().size(), 2u) << "both alerts are kept";
  ASSERT_TRUE(receiver_.WaitFor(1));
  EXPECT_EQ(Online().PostsRunning(), 1u) << "one poster, however many alerts wait";

  // The stop lets the stalled post run out its limit and skips the webhooks after it and the
  // alert still waiting.
  Online().Shutdown();
  EXPECT_EQ(Online().PostsRunning(), 0u);
  EXPECT_TRUE(second.Requests().empty());
  EXPECT_EQ(receiver_.Requests().size(), 1u);
  receiver_.Release();

  // A later start posts again.
  states_->ModifyPeerState("charlie.acct", [](models::PeerState& s, bool) { s.IsAlivePrev = false; });
  Calc();
  ASSERT_EQ(second.Requests().size(), 1u);
  EXPECT_NE(second.Requests()[0].request.body.find("charlie.acct"), std::string::npos);
}

// A webhook that holds every post must not lose what comes after: the alerts wait, and past the
// bound the oldest waiting one gives way, counted in the log.
TEST_F(OnlineStateTest, AlertsWaitForAStalledWebhookAndPastTheBoundTheOldestGoes) {
  const char* peers[] = {"charlie.acct", "delta.acct", "echo.acct", "foxtrot.acct"};
  for (const char* id : peers) {
    cfg_.Wireguard.Peers.push_back(models::Peer{.NodeID = id, .NodeType = "Client"});
    Seed({.IsAlive = true}, id);
  }
  Seed({.IsAlive = true});
  receiver_.Stall();
  auto& online = Online(5s, 2);
  online.CalcPeerOnlineState(kPeer, cfg_);
  ASSERT_TRUE(receiver_.WaitFor(1));
  for (const char* id : peers) online.CalcPeerOnlineState(id, cfg_);
  EXPECT_EQ(online.PostsRunning(), 1u);
  receiver_.Release();
  online.WaitForPostsForTest();

  std::vector<std::string> posted;
  for (const auto& r : receiver_.Requests()) {
    auto j = common::ParseJson(r.request.body, {.maxBytes = 64 * 1024});
    ASSERT_TRUE(j.ok());
    posted.push_back(j->value("RemoteID", ""));
  }
  EXPECT_EQ(posted, (std::vector<std::string>{kPeer, "echo.acct", "foxtrot.acct"}));
  EXPECT_EQ(Alerts().size(), 5u);
  EXPECT_TRUE(Logged("conn - peerstate - 2 alerts not posted: more than 2 were waiting"));
}

}  // namespace
}  // namespace lumarest::peerstate
