#include "cmd/lumarest-ui/app/bridge/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmd/lumarest-ui/app/shell/test-support.h"
#include "intern/client/views.h"
#include "intern/logging/logging.h"

namespace lumarest::app {
namespace {

using namespace std::chrono_literals;
using testing::FunctionClient;
using testing::RecordingWindow;

// The agent's reply as "Daemon.GetAgentState" gives it; tests drop or change keys.
rpcclient::Map GoodState(common::TimePoint now) {
  models::Peer direct;
  direct.NodeID = "a.b.1";
  direct.ConnectedHub = now - 301s;
  models::Peer fresh;
  fresh.NodeID = "a.b.2";
  models::Peer unseen;
  unseen.NodeID = "a.b.3";
  unseen.ConnectedHub = now - 301s;
  std::map<std::string, models::PeerState> status;
  status["a.b.1"].ConnectMethod = models::kStateDirect;
  status["a.b.2"].ConnectMethod = models::kStateDirect;
  models::AppState st;
  st.Agent = "Running";
  models::Config cfg;
  cfg.Authenticated = true;
  rpcclient::Map m;
  m["Authenticated"] = true;
  m["AuthToken"] = std::string();
  m["AppState"] = st;
  m["Peers"] = std::vector<models::Peer>{direct, fresh, unseen};
  m["WgPeers"] = client::DevicePeers{};
  m["Config"] = cfg;
  m["PeersStatus"] = status;
  return m;
}

struct BridgeFixture : ::testing::Test {
  void SetUp() override {
    client::RegisterViewKinds();
    logging::UpdateSettings("debug", {});
    logging::SetSinkForTest([this](const std::string& l) {
      std::lock_guard lock(logMu);
      lines.push_back(l);
    });
  }
  void TearDown() override {
    if (bridge) bridge->StopEventPolling();
    app.reset();
    logging::ResetForTest();
  }
  void Make(FunctionClient::Fn fn) {
    client = std::make_shared<FunctionClient>(std::move(fn));
    app = std::make_unique<App>(client, clock);
    app->SetWindow(&window);
    bridge = std::make_unique<Bridge>(*app);
    clock->Advance(1s);
  }
  int LinesWith(const std::string& text) {
    std::lock_guard lock(logMu);
    int n = 0;
    for (auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::shared_ptr<FunctionClient> client;
  RecordingWindow window;
  std::unique_ptr<App> app;
  std::unique_ptr<Bridge> bridge;
  std::mutex logMu;
  std::vector<std::string> lines;
};

// An agent that does not answer: "dataUpdated" every 5 s, the agent word "Stopped", and one
// debug line for the first failure and one per 20 after it.
TEST_F(BridgeFixture, AgentDownEveryPollTellsThePageAndLogsSparingly) {
  Make([](const std::string&) -> common::Result<rpcclient::Map> {
    return common::Error("dial: no such file", common::ErrorKind::kNotExist);
  });
  std::stop_source stop;
  std::thread poll([&] { bridge->PollAgentState(stop.get_token()); });
  ASSERT_TRUE(window.WaitFor("dataUpdated", 1));
  for (int i = 2; i <= 25; ++i) {
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(5s);
    ASSERT_TRUE(window.WaitFor("dataUpdated", i)) << i;
  }
  stop.request_stop();
  poll.join();
  EXPECT_EQ(window.CountOf("dataUpdated"), 25);
  EXPECT_EQ(app->State().appstate.Agent, "Stopped");
  EXPECT_EQ(LinesWith("Daemon not available - waiting for connection..."), 2);  // failures 1 and 21
}

// A reply missing a required field counts as no reply, with the field named.
TEST_F(BridgeFixture, MissingFieldsAreNamedInOrder) {
  for (const char* field : {"Authenticated", "AuthToken", "AppState", "Peers", "WgPeers", "Config"}) {
    const std::string drop = field;
    RecordingWindow w;
    auto c = std::make_shared<FunctionClient>([&](const std::string&) -> common::Result<rpcclient::Map> {
      auto m = GoodState(clock->Now());
      m.erase(drop);
      return m;
    });
    App a(c, clock);
    a.SetWindow(&w);
    Bridge b(a);
    clock->Advance(1s);
    EXPECT_FALSE(b.PullAgentState());
    EXPECT_EQ(LinesWith("Invalid daemon response - " + drop + " field missing"), 1) << drop;
    EXPECT_EQ(a.State().appstate.Agent, "Stopped");
    EXPECT_EQ(w.CountOf("dataUpdated"), 1);
  }
}

// A peer that the hub has not seen for 301 s is Dead; one never seen by the hub keeps its state;
// one without a state entry gets none. The login change reaches the page once.
TEST_F(BridgeFixture, StalePeersAreDeadAndLoginChangesAreAnnounced) {
  Make([&](const std::string&) -> common::Result<rpcclient::Map> { return GoodState(clock->Now()); });
  ASSERT_TRUE(bridge->PullAgentState());
  auto s = app->State();
  EXPECT_EQ(s.peersStatus.at("a.b.1").ConnectMethod, models::kStateDead);
  EXPECT_EQ(s.peersStatus.at("a.b.2").ConnectMethod, models::kStateDirect);
  EXPECT_FALSE(s.peersStatus.count("a.b.3"));
  EXPECT_TRUE(s.authenticated);
  ASSERT_EQ(window.CountOf("authStateChanged"), 1);
  EXPECT_EQ(window.Events()[0].payload, true);
  // Within 100 ms of a good pull nothing is asked.
  clock->Advance(50ms);
  EXPECT_FALSE(bridge->PullAgentState());
  EXPECT_EQ(client->Count("Daemon.GetAgentState"), 1);
  clock->Advance(60ms);
  EXPECT_TRUE(bridge->PullAgentState());
  EXPECT_EQ(window.CountOf("authStateChanged"), 1);
  auto page = bridge->GetAgentState();
  EXPECT_EQ(page["Authenticated"], true);
  EXPECT_EQ(page["AppState"]["agent"], "Running");
  EXPECT_EQ(page["AllTrafficSupported"], true);
  EXPECT_EQ(page["Config"]["AuthToken"], "");
}

// "portal" opens the window and goes to the status page at once; "unreachable" only after 120 s
// of pulls saying so, once per period.
TEST_F(BridgeFixture, AllTrafficRuleOpensTheWindowOncePerPeriod) {
  std::string word = "portal";
  std::mutex wordMu;
  Make([&](const std::string&) -> common::Result<rpcclient::Map> {
    auto m = GoodState(clock->Now());
    std::lock_guard lock(wordMu);
    m["AllTraffic"] = word;
    return m;
  });
  ASSERT_TRUE(bridge->PullAgentState());
  EXPECT_TRUE(app->IsWindowVisible());
  ASSERT_EQ(window.CountOf("navigate"), 1);
  clock->Advance(5s);
  bridge->PullAgentState();
  EXPECT_EQ(window.CountOf("navigate"), 1);
  {
    std::lock_guard lock(wordMu);
    word = "ok";
  }
  clock->Advance(5s);
  bridge->PullAgentState();
  app->ShowWindow(false);
  {
    std::lock_guard lock(wordMu);
    word = "unreachable";
  }
  for (int t = 0; t < 120; t += 5) {
    clock->Advance(5s);
    bridge->PullAgentState();
  }
  EXPECT_FALSE(app->IsWindowVisible());
  EXPECT_EQ(window.CountOf("navigate"), 1);
  clock->Advance(5s);
  bridge->PullAgentState();
  EXPECT_TRUE(app->IsWindowVisible());
  EXPECT_EQ(window.CountOf("navigate"), 2);
  for (const auto& e : window.Events())
    if (e.name == "navigate") {
      EXPECT_EQ(e.payload, "/status");
    }
  clock->Advance(5s);
  bridge->PullAgentState();
  EXPECT_EQ(window.CountOf("navigate"), 2);
}

// Hidden: the long-poll stops and no "daemon:" event arrives; shown: it resumes, with a pull.
TEST_F(BridgeFixture, EventPollFollowsVisibility) {
  std::atomic<int> served{0};
  Make([&](const std::string& method) -> common::Result<rpcclient::Map> {
    if (method == "Daemon.WaitForEvent") {
      std::this_thread::sleep_for(2ms);
      rpcclient::Map m;
      m["Type"] = std::string(++served % 2 ? "vdev_changed" : "timeout");
      return m;
    }
    return GoodState(clock->Now());
  });
  bridge->OnVisibilityChange(true);
  ASSERT_TRUE(window.WaitFor("daemon:vdev_changed", 3));
  ASSERT_TRUE(window.WaitFor("dataUpdated", 1));
  EXPECT_EQ(window.CountOf("daemon:timeout"), 0);
  bridge->OnVisibilityChange(false);
  EXPECT_FALSE(bridge->EventPolling());
  // Let a running wait end, then nothing more arrives.
  std::this_thread::sleep_for(50ms);
  const int before = window.CountOf("daemon:vdev_changed");
  const int servedBefore = served;
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(served - servedBefore, 1);
  EXPECT_LE(window.CountOf("daemon:vdev_changed"), before + 1);
  const int pulls = client->Count("Daemon.GetAgentState");
  clock->Advance(1s);
  bridge->OnVisibilityChange(true);
  ASSERT_TRUE(window.WaitFor("daemon:vdev_changed", before + 3));
  for (int i = 0; i < 500 && client->Count("Daemon.GetAgentState") == pulls; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client->Count("Daemon.GetAgentState"), pulls + 1);
  bridge->StopEventPolling();
}

// A failing long-poll retries after 5 s, not at once.
TEST_F(BridgeFixture, EventPollRetriesFailuresAfterFiveSeconds) {
  Make([&](const std::string& method) -> common::Result<rpcclient::Map> {
    if (method == "Daemon.WaitForEvent") return common::Error("refused", common::ErrorKind::kRefused);
    return GoodState(clock->Now());
  });
  bridge->StartEventPolling();
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(client->Count("Daemon.WaitForEvent"), 1);
  clock->Advance(5s);
  for (int i = 0; i < 500 && client->Count("Daemon.WaitForEvent") < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(client->Count("Daemon.WaitForEvent"), 2);
  bridge->StopEventPolling();
}

// "App.ConfigChanged": the pull follows 1 s later; a burst costs one pull.
TEST_F(BridgeFixture, ConfigChangedPullsOneSecondLaterOnce) {
  Make([&](const std::string&) -> common::Result<rpcclient::Map> { return GoodState(clock->Now()); });
  bridge->ConfigChanged();
  bridge->ConfigChanged();
  bridge->ConfigChanged();
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(client->Count("Daemon.GetAgentState"), 0);
  clock->Advance(999ms);
  EXPECT_EQ(client->Count("Daemon.GetAgentState"), 0);
  clock->Advance(1ms);
  ASSERT_TRUE(window.WaitFor("dataUpdated", 1));
  EXPECT_EQ(client->Count("Daemon.GetAgentState"), 1);
}

// Tray quit and signals set the quit flag, so the before-close callback lets the window go even
// while it is shown; the close button only hides.
TEST_F(BridgeFixture, CloseHidesAndQuitAllowsTheClose) {
  Make([](const std::string&) -> common::Result<rpcclient::Map> { return common::Error("down"); });
  app->ShowWindow(true);
  EXPECT_FALSE(app->OnBeforeClose());
  EXPECT_FALSE(app->IsWindowVisible());
  app->ShowWindow(true);
  app->RequestQuit("tray quit");
  EXPECT_TRUE(app->OnBeforeClose());
  EXPECT_EQ(window.Actions().back(), "quit");
}

// The bound calls check their arguments.
TEST_F(BridgeFixture, BoundCallsRejectBadArguments) {
  Make([](const std::string&) -> common::Result<rpcclient::Map> { return common::Error("down"); });
  CallTable t;
  bridge->Register(t);
  EXPECT_THROW(t["ShowWindow"](nlohmann::json::array({"yes"})), CallError);
  EXPECT_THROW(t["OnVisibilityChange"](nlohmann::json::array()), CallError);
  EXPECT_EQ(t["GetAuthToken"](nlohmann::json::array()), "");
  t["ShowWindow"](nlohmann::json::array({true}));
  EXPECT_EQ(t["IsWindowVisible"](nlohmann::json::array()), true);
}

}  // namespace
}  // namespace lumarest::app
