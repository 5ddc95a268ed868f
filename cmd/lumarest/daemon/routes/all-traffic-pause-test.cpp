#include "cmd/lumarest/daemon/routes/all-traffic-pause.h"

#include <gtest/gtest.h>

#include <map>

#include "intern/relay/relay-test-support.h"

namespace lumarest::daemonroutes {
namespace {

using namespace std::chrono_literals;

class PauseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models::SetAllTrafficHome(false);
    models::SetAllTrafficPausedUntil({});
    clock_ = std::make_shared<common::ManualClock>();
    models::Peer gw;
    gw.NodeID = "n-gw";
    gw.Name = "Office";
    gw.LocalIP = "192.168.7.20";
    cfg_.Wireguard.Peers = {gw};
    cfg_.Routes.Enabled = true;
    models::Route all;
    all.Dest = "0.0.0.0/0";
    all.Gateway = "n-gw";
    all.Enabled = true;
    cfg_.Routes.List = {all};

    PauseController::Deps d;
    d.lock = &lock_;
    d.Clock = clock_;
    d.Config = [this] {
      std::lock_guard l(mu_);
      return std::make_shared<const models::Config>(cfg_);
    };
    d.Save = [this] {
      ++saves_;
      return common::Ok();
    };
    d.NotifyUI = [this] { ++notifies_; };
    d.RestoreRouting = [this] { Record("restore"); };
    d.DetectPortal = [this] {
      ++portalChecks_;
      if (lock_.try_lock()) {
        lock_.unlock();
      } else {
        ++checksUnderLock_;
      }
      return portal_;
    };
    d.GetPeerState = [this](const std::string& id) -> std::pair<models::PeerState, bool> {
      std::lock_guard l(mu_);
      auto it = states_.find(id);
      if (it == states_.end()) return {models::PeerState{}, false};
      return {it->second, true};
    };
    d.UpdatePeerState = [this](const std::string& id, const models::PeerState& s) {
      std::lock_guard l(mu_);
      states_[id] = s;
    };
    d.SavePeerStates = [] {};
    d.TestPeer = [this](const models::Peer& p) {
      std::lock_guard l(mu_);
      ++tests_;
      if (directAfterTest_) states_[p.NodeID].ConnectMethod = models::kStateDirect;
    };
    d.ApplyRouteChange = [this](models::Config&, const std::string& gw, const std::vector<std::string>& added,
                                const std::vector<std::string>& removed) -> common::Status {
      Record("change " + gw + (added.empty() ? "" : " +" + added[0]) + (removed.empty() ? "" : " -" + removed[0]));
      return common::Ok();
    };
    d.OutboundAddress = [] { return wireguard::IPAddr::Parse("192.168.7.5"); };
    d.Adapters = [this]() -> common::Result<std::vector<platform::Adapter>> {
      platform::Adapter a;
      a.addresses = {{{192, 168, homeNet_, 5}, 24}};
      return std::vector<platform::Adapter>{a};
    };
    pause_ = std::make_unique<PauseController>(d);
    methods_ = std::make_shared<daemonrpc::MethodTable>();
    pause_->RegisterMethods(*methods_);
  }
  void TearDown() override {
    pause_.reset();
    models::SetAllTrafficHome(false);
    models::SetAllTrafficPausedUntil({});
  }
  void Record(const std::string& what) {
    std::lock_guard l(mu_);
    events_.push_back(what);
  }
  std::vector<std::string> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  void SetState(models::ConnectionState s) {
    std::lock_guard l(mu_);
    states_["n-gw"].ConnectMethod = s;
  }
  common::Result<daemonrpc::Map> Call(const std::string& name) {
    return methods_->Find(name)->handler(daemonrpc::Map{}, platform::PipeCaller{});
  }
  std::string Text(const daemonrpc::Map& m, const std::string& key) { const auto* s = m.at(key).As<std::string>(); return s ? *s : "<not text>"; }

  std::mutex lock_, mu_;
  std::shared_ptr<common::ManualClock> clock_;
  models::Config cfg_;
  std::map<std::string, models::PeerState> states_;
  std::vector<std::string> events_;
  wireguard::PortalResult portal_;
  int saves_ = 0, notifies_ = 0, portalChecks_ = 0, tests_ = 0, checksUnderLock_ = 0;
  bool directAfterTest_ = false;
  std::uint8_t homeNet_ = 1;
  std::unique_ptr<PauseController> pause_;
  std::shared_ptr<daemonrpc::MethodTable> methods_;
  relay::testing::Lines log_;
};

TEST_F(PauseTest, SignInPauseEndsAtTheDeadlineOnTheClock) {
  portal_ = {true, "http://portal.example/login"};
  pause_->UpdatePause(true);
  EXPECT_TRUE(log_.Has("all-traffic: this network asks for a sign-in; pause all-traffic to sign in (lumarest pause)"));
  EXPECT_EQ(Text(*Call("Daemon.GetAllTraffic"), "State"), "portal");
  EXPECT_EQ(Text(*Call("Daemon.GetAllTraffic"), "Gateway"), "Office");

  auto reply = Call("Daemon.PauseAllTraffic");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(Text(*reply, "SignIn"), "http://portal.example/login");
  EXPECT_EQ(Text(*Call("Daemon.GetAllTraffic"), "State"), "paused");
  EXPECT_EQ(Events(), std::vector<std::string>{"change n-gw -0.0.0.0/0"});
  EXPECT_TRUE(log_.Has("all-traffic paused by the user for sign-in, at most 5m0s"));
  EXPECT_EQ(saves_, 1);

  // The watcher tests the peer every 5 s; the gateway stays unreachable.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  portal_ = {};
  clock_->Advance(300s);
  EXPECT_EQ(Text(*Call("Daemon.GetAllTraffic"), "State"), "paused");
  clock_->Advance(1s);  // deadline + 1 s: the timer ends the pause
  EXPECT_EQ(Text(*Call("Daemon.GetAllTraffic"), "State"), "unreachable");
  EXPECT_TRUE(log_.Has("all-traffic sign-in pause ended (gateway reachable: false)"));
  EXPECT_TRUE(log_.Has("all-traffic resumed (was paused: paused)"));
  EXPECT_EQ(Events(), (std::vector<std::string>{"change n-gw -0.0.0.0/0", "restore", "change n-gw +0.0.0.0/0"}));
  EXPECT_EQ(saves_, 2);
  pause_->Stop();
}

TEST_F(PauseTest, WatcherEndsThePauseOnceTheGatewayIsDirect) {
  directAfterTest_ = true;
  {
    std::lock_guard l(mu_);
    states_["n-gw"].DirectCheckNext = clock_->Now() + 1h;
  }
  ASSERT_TRUE(Call("Daemon.PauseAllTraffic").ok());
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(5s);
  // The watcher runs on its own thread; the state can show before its log line is written.
  for (int i = 0; i < 500 && !(Text(*Call("Daemon.GetAllTraffic"), "State") == "on" &&
                               log_.Has("all-traffic sign-in pause ended (gateway reachable: true)"));
       ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Text(*Call("Daemon.GetAllTraffic"), "State"), "on");
  EXPECT_TRUE(log_.Has("all-traffic sign-in pause ended (gateway reachable: true)"));
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(states_["n-gw"].DirectCheckNext, models::Time{});
  }
  pause_->Stop();
}

TEST_F(PauseTest, HomeRule) {
  SetState(models::kStateLocal);
  homeNet_ = 7;  // the outbound interface's network holds the gateway's LAN address
  pause_->UpdatePause(true);
  EXPECT_EQ(Text(*Call("Daemon.GetAllTraffic"), "State"), "home");
  EXPECT_EQ(portalChecks_, 0);  // at home no portal check
  EXPECT_TRUE(log_.Has("all-traffic paused: this device is on its gateway's network"));
  EXPECT_EQ(Events(), std::vector<std::string>{"change n-gw -0.0.0.0/0"});

  // A user pause at home changes no route; leaving home keeps it paused until the deadline.
  ASSERT_TRUE(Call("Daemon.PauseAllTraffic").ok());
  EXPECT_EQ(Text(*Call("Daemon.GetAllTraffic"), "State"), "home");
  homeNet_ = 1;
  SetState(models::kStateRelayed);
  pause_->UpdatePause(false);
  EXPECT_EQ(Text(*Call("Daemon.GetAllTraffic"), "State"), "paused");
  EXPECT_EQ(Events().size(), 1u);
  pause_->Stop();
}

TEST_F(PauseTest, PortalCheckOnlyWhenItCanMatter) {
  SetState(models::kStateDirect);
  portal_ = {true, "http://p"};
  pause_->UpdatePause(false);  // direct and not forced: no check, flag clear
  EXPECT_EQ(portalChecks_, 0);
  EXPECT_EQ(Text(*Call("Daemon.GetAllTraffic"), "State"), "on");
  pause_->UpdatePause(true);
  EXPECT_EQ(portalChecks_, 1);
  EXPECT_EQ(pause_->SignInPage(), "http://p");
  EXPECT_EQ(notifies_, 1);
  pause_->UpdatePause(false);
  EXPECT_EQ(pause_->SignInPage(), "");
  EXPECT_EQ(notifies_, 2);
  EXPECT_EQ(checksUnderLock_, 0);  // made before the all-traffic lock
  // A caller that will hold the lock takes the check first and hands it in.
  auto checked = pause_->CheckPortal(true);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(portalChecks_, 2);
  {
    std::lock_guard held(lock_);
    pause_->UpdatePauseLocked(true, checked);
  }
  EXPECT_EQ(pause_->SignInPage(), "http://p");
  EXPECT_EQ(notifies_, 3);
  // A check wanted but not taken is not made under the lock: the last answer stands.
  {
    std::lock_guard held(lock_);
    pause_->UpdatePauseLocked(true, std::nullopt);
  }
  EXPECT_EQ(portalChecks_, 2);
  EXPECT_EQ(pause_->SignInPage(), "http://p");
  EXPECT_EQ(notifies_, 3);
  EXPECT_EQ(checksUnderLock_, 0);
  // Not wanted (direct, not forced): no check, and the flag clears under the lock as well.
  EXPECT_FALSE(pause_->CheckPortal(false).has_value());
  {
    std::lock_guard held(lock_);
    pause_->UpdatePauseLocked(false, std::nullopt);
  }
  EXPECT_EQ(pause_->SignInPage(), "");
  EXPECT_EQ(portalChecks_, 2);
}

TEST_F(PauseTest, WithoutAllTraffic) {
  cfg_.Routes.List[0].Enabled = false;
  auto r = Call("Daemon.PauseAllTraffic");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "all-traffic is off");
  auto s = Call("Daemon.GetAllTraffic");
  EXPECT_EQ(Text(*s, "State"), "");
  EXPECT_EQ(Text(*s, "Gateway"), "");
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(MinutesSeconds(90s), "1m30s");
}

}  // namespace
}  // namespace lumarest::daemonroutes
