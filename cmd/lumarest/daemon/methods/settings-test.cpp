#include "cmd/lumarest/daemon/methods/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "cmd/lumarest/daemon/methods/methods-test-support.h"
#include "cmd/lumarest/daemon/methods/tunnel-control.h"
#include "intern/logging/logging.h"
#include "intern/platform/file.h"
#include "intern/platform/platform.h"
#include "intern/rpcclient/codec.h"

namespace lumarest::daemonmethods {
namespace {

using rpcclient::Map;
using namespace std::chrono_literals;

class SettingsMethodsTest : public testing::MethodsTest {
 protected:
  void SetUp() override {
    MethodsTest::SetUp();
    logging::ResetForTest();
    ResetUpgradeForTest();
    SetSettingsHooks({.clock = sclock_,
                      .exit = [this](int code) { exitCode_ = code; },
                      .launch =
                          [this](const std::vector<std::string>& c) {
                            launched_.insert(launched_.end(), c.begin(), c.end());
                            return launchResult_;
                          }});
    RegisterSettingsMethods(*methods_);
    RegisterUpgradeMethods(*methods_);
  }
  void TearDown() override {
    SetSettingsHooks({});
    SetControlHooks({});
    ResetUpgradeForTest();
    logging::ResetForTest();
    MethodsTest::TearDown();
  }
  common::Result<Map> CallAs(const std::string& method, const Map& args, bool elevated) {
    platform::PipeCaller caller;
    caller.elevated = elevated;
    return methods_->Find(method)->handler(args, caller);
  }
  std::vector<std::string> CaptureLog(const std::function<void()>& fn) {
    std::vector<std::string> lines;
    std::mutex mu;
    logging::SetSinkForTest([&](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    });
    fn();
    logging::SetSinkForTest(nullptr);
    return lines;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  // Of these methods alone: nothing else sleeps on it, so a test can tell when a method waits.
  std::shared_ptr<common::ManualClock> sclock_ = std::make_shared<common::ManualClock>();
  std::atomic<int> exitCode_{-1};
  std::vector<std::string> launched_;
  common::Status launchResult_;
};

TEST_F(SettingsMethodsTest, LogLevel) {
  UseConfig(models::Config{});
  auto lines = CaptureLog([&] {
    EXPECT_EQ(Call("Daemon.SetLogLevel", {{"LogLevel", std::string("Debug")}}), (Map{{"LogLevel", std::string("debug")}}));
  });
  EXPECT_TRUE(Has(lines, "[I] logging - Log level changed from info to Debug")) << lines.size();
  EXPECT_EQ(Call("Daemon.SetLogLevel", {{"LogLevel", std::string("WARN")}}), (Map{{"LogLevel", std::string("warning")}}));
  EXPECT_EQ(logging::CurrentLevel(), logging::kWarn);
  EXPECT_EQ(Stored().LogLevel, "WARN");
  EXPECT_EQ(Call("Daemon.GetLogLevel"), (Map{{"LogLevel", std::string("warning")}}));

  auto unknown = CallResult("Daemon.SetLogLevel", {{"LogLevel", std::string("verbose")}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "error setting log level: not a valid log level: \"verbose\"");
  auto wrongKind = CallResult("Daemon.SetLogLevel", {{"LogLevel", std::int64_t(5)}});
  ASSERT_FALSE(wrongKind.ok());
  EXPECT_EQ(wrongKind.error().Message(), "error settings log level");
  EXPECT_EQ(logging::CurrentLevel(), logging::kWarn);
  EXPECT_EQ(Stored().LogLevel, "WARN");

  // The areas apply the stored text again: only exact lower-case names keep their level.
  Call("Daemon.SetLogAreas", {{"LogAreas", std::vector<std::string>{"sync"}}});
  EXPECT_EQ(logging::CurrentLevel(), logging::kInfo);
}

TEST_F(SettingsMethodsTest, LogAreasMessages) {
  std::vector<std::string> shuffled = logging::kDefaultLogAreas;
  std::reverse(shuffled.begin(), shuffled.end());
  struct Case {
    const char* name;
    std::vector<std::string> before, after;
    std::string message;  // the debug line; empty: none
  };
  const Case cases[] = {
      {"both default", {}, {}, ""},
      {"defaults in another order", {}, shuffled, ""},
      {"added and removed", {"logging", "sync", "conn"}, {"logging", "sync", "proxy"}, "Log areas: +proxy -conn"},
      {"added", {"logging", "sync"}, {"logging", "sync", "proxy"}, "Log areas: +proxy"},
      {"same set, other order", {"logging", "sync"}, {"sync", "logging"}, ""},
      {"back to the defaults", {"logging"}, {}, "Log areas set to acl, proxy, cli"},
      {"from none", {"none"}, {"logging", "sync"}, "Log areas set to logging, sync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::Config cfg;
    cfg.LogLevel = "debug";
    cfg.LogAreas = c.before;
    UseConfig(cfg);
    auto lines = CaptureLog([&] {
      EXPECT_EQ(Call("Daemon.SetLogAreas", {{"LogAreas", c.after}}),
                (Map{{"LogAreas", c.after}, {"Message", std::string("Log areas updated successfully")}}));
    });
    EXPECT_EQ(Stored().LogAreas, c.after);
    const bool anyAreaLine = Has(lines, "Log areas");
    if (c.message.empty()) {
      EXPECT_FALSE(anyAreaLine);
    } else {
      EXPECT_TRUE(Has(lines, "[D] logging - " + c.message)) << (lines.empty() ? "" : lines.back());
    }
  }
  // None: the message is written before nothing is active any more, so no debug line at all.
  models::Config cfg;
  cfg.LogLevel = "debug";
  UseConfig(cfg);
  Call("Daemon.SetLogAreas", {{"LogAreas", rpcclient::List{std::string("none")}}});
  EXPECT_TRUE(logging::ActiveAreas().empty());
  EXPECT_FALSE(logging::DebugOn("sync"));

  auto mixed = CallResult("Daemon.SetLogAreas", {{"LogAreas", rpcclient::List{std::string("sync"), std::int64_t(5)}}});
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().Message(), "error setting log areas: invalid area type");
  EXPECT_EQ(Stored().LogAreas, std::vector<std::string>{"none"});
  auto notList = CallResult("Daemon.SetLogAreas", {{"LogAreas", std::string("sync")}});
  ASSERT_FALSE(notList.ok());
  EXPECT_EQ(notList.error().Message(), "error setting log areas: invalid type");
}

TEST_F(SettingsMethodsTest, ClearLogWithoutAFile) {
  auto r = CallResult("Daemon.ClearLog", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to clear log file: log rotator not initialized");
}

TEST_F(SettingsMethodsTest, ServicePorts) {
  models::Config cfg;
  cfg.PortalServer = "https://portal.example//";
  cfg.PortDefs = {{8443, "https", "Console"}, {22, "ssh", "Jump"}};
  UseConfig(cfg);
  auto r = Call("Daemon.GetServicePorts");
  EXPECT_EQ(r["PortalURL"], rpcclient::Value(std::string("https://portal.example/account/service-ports")));
  EXPECT_EQ(r["Account"], rpcclient::Value(std::vector<std::int64_t>{8443, 22}));
  const auto* defs = rpcclient::Get<std::vector<services::Def>>(r, "Defs");
  ASSERT_NE(defs, nullptr);
  EXPECT_EQ(*defs, services::Merge(services::DefaultDefs(), cfg.PortDefs));
  UseConfig(models::Config{});
  EXPECT_EQ(Call("Daemon.GetServicePorts")["PortalURL"], rpcclient::Value(std::string()));
}

TEST_F(SettingsMethodsTest, UpdateAlertsKeepsTheKeysThatRepliesLeaveOut) {
  models::Config cfg;
  cfg.Alerts.Webhooks = {{"https://hooks.example/a", "Client", "key-a"}, {"https://hooks.example/b", "", "key-b"}};
  UseConfig(cfg);
  // What a reader gets back: the same list without its keys.
  models::Alerts edited = cfg.Alerts;
  rpcclient::ClearSecrets(edited);
  ASSERT_EQ(edited.Webhooks[0].APIKey, "");
  edited.Enabled = true;
  edited.Webhooks[1].URL = "https://elsewhere.example/b";  // a key never follows a changed address
  edited.Webhooks.push_back({"https://hooks.example/c", "Server", "key-c"});
  EXPECT_EQ(Call("Daemon.UpdateAlerts", {{"Alerts", edited}}), Map{});
  const models::Alerts stored = Stored().Alerts;
  EXPECT_TRUE(stored.Enabled);
  ASSERT_EQ(stored.Webhooks.size(), 3u);
  EXPECT_EQ(stored.Webhooks[0].APIKey, "key-a");
  EXPECT_EQ(stored.Webhooks[0].NodeTypes, "Client");
  EXPECT_EQ(stored.Webhooks[1].APIKey, "");
  EXPECT_EQ(stored.Webhooks[2].APIKey, "key-c");

  auto missing = CallResult("Daemon.UpdateAlerts", {{"Alerts", std::string("{}")}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "UpdateAlerts: missing or malformed Alerts argument");
  models::Alerts many;
  many.Webhooks.resize(kMaxWebhooks + 1, models::Webhook{"https://x.example", "", ""});
  EXPECT_FALSE(CallResult("Daemon.UpdateAlerts", {{"Alerts", many}}).ok());
  models::Alerts longURL;
  longURL.Webhooks = {{"https://x.example/" + std::string(kMaxWebhookURLBytes, 'a'), "", ""}};
  EXPECT_FALSE(CallResult("Daemon.UpdateAlerts", {{"Alerts", longURL}}).ok());
  EXPECT_EQ(Stored().Alerts.Webhooks.size(), 3u);
}

TEST_F(SettingsMethodsTest, UpgradeGuardAndTargets) {
  models::Config cfg;
  cfg.UpgradeChannel = "beta-cli";
  UseConfig(cfg);
  // The desktop's button: blanks run the stored channel whole, for any caller.
  EXPECT_EQ(*CallAs("Daemon.RunUpgrade", {{"Target", std::string("   ")}}, false), (Map{{"Success", true}}));
  EXPECT_EQ(launched_, std::vector<std::string>{"upgrade beta-cli"});
  auto again = CallAs("Daemon.RunUpgrade", {}, true);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "upgrade already in progress");
  sclock_->Advance(599s);
  EXPECT_FALSE(CallAs("Daemon.RunUpgrade", {}, true).ok());
  sclock_->Advance(1s);
  ASSERT_TRUE(CallAs("Daemon.RunUpgrade", {}, true).ok());
  EXPECT_EQ(launched_.size(), 2u);
  sclock_->Advance(600s);

  // A target is an administrator's: one release word and "force".
  auto local = CallAs("Daemon.RunUpgrade", {{"Target", std::string("1.0.0 force")}}, false);
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.error().Message(), daemonrpc::kNeedsElevation);
  for (const char* bad : {"1.0.0 now", "https://evil.example/x.exe", "beta force force", "1.0 force"}) {
    auto r = CallAs("Daemon.RunUpgrade", {{"Target", std::string(bad)}}, true);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), std::string("invalid upgrade target \"") + bad + "\"");
  }
  EXPECT_EQ(launched_.size(), 2u);
  EXPECT_FALSE(UpgradeInProgress());
  ASSERT_TRUE(CallAs("Daemon.RunUpgrade", {{"Target", std::string("1.0.0 force")}}, true).ok());
  EXPECT_EQ(launched_.back(), "upgrade 1.0.0 force");
  sclock_->Advance(600s);

  // A launch that fails clears the guard at once.
  launchResult_ = common::Error("cannot find own executable: gone");
  auto failed = CallAs("Daemon.RunUpgrade", {}, true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "cannot find own executable: gone");
  EXPECT_FALSE(UpgradeInProgress());
  launchResult_ = {};
  ASSERT_TRUE(CallAs("Daemon.RunUpgrade", {}, true).ok());
}

TEST_F(SettingsMethodsTest, UpgradeChannel) {
  models::Config cfg;
  cfg.UpgradeChannel = "made;up";  // hand-edited: the button still runs a release
  UseConfig(cfg);
  EXPECT_EQ(Call("Daemon.GetUpgradeChannel"), (Map{{"Channel", std::string("made;up")}, {"Success", true}}));
  ASSERT_TRUE(CallAs("Daemon.RunUpgrade", {}, false).ok());
  EXPECT_EQ(launched_.back(), "upgrade latest");
  EXPECT_EQ(Call("Daemon.SetUpgradeChannel", {{"Channel", std::string()}}), (Map{{"Success", true}}));
  EXPECT_EQ(Stored().UpgradeChannel, "made;up");
  EXPECT_EQ(Call("Daemon.SetUpgradeChannel", {{"Channel", std::string("daily-cli")}}), (Map{{"Success", true}}));
  EXPECT_EQ(Stored().UpgradeChannel, "daily-cli");
  EXPECT_EQ(Call("Daemon.SetUpgradeChannel", {{"Channel", std::string("1.0.0 force")}}),
            (Map{{"Success", false}, {"Error", std::string("invalid upgrade channel \"1.0.0 force\"")}}));
  EXPECT_EQ(Stored().UpgradeChannel, "daily-cli");
}

TEST_F(SettingsMethodsTest, TestTimeoutWaitsOnTheClock) {
  common::Result<Map> r = common::Error("not yet");
  std::thread t([&] { r = CallResult("Daemon.TestTimeout", {}); });
  ASSERT_TRUE(sclock_->WaitForSleepers(1));
  sclock_->Advance(10s);
  t.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Map{{"Message", std::string("This should not be seen")}}));
}

TEST_F(SettingsMethodsTest, TestExitWaitsForTheSyncThenExitsWithTheSaveWritten) {
  UseConfig(models::Config{});
  // A sync that runs for 40 s.
  const auto syncEnds = sclock_->Now() + 40s;
  std::atomic<int> polls{0};
  SetControlHooks({.syncRunning = [this, syncEnds, &polls] {
    ++polls;
    return sclock_->Now() < syncEnds;
  }});
  models::PeerState st;
  st.IsAlive = true;
  models::GetPeerStateManager().UpdatePeerState("n1.acct", st);
  models::GetPeerStateManager().Save();

  common::Result<Map> r = common::Error("not yet");
  std::atomic<bool> done{false};
  std::vector<std::string> lines;
  lines = CaptureLog([&] {
    std::thread t([&] {
      r = CallResult("Daemon.TestExit", {});
      done = true;
    });
    // One step of the clock per look at the sync, once the method sleeps after it.
    int seen = 0;
    while (!done) {
      if (polls.load() > seen && sclock_->WaitForSleepers(1, 100ms)) {
        seen = polls.load();
        sclock_->Advance(100ms);
      } else {
        std::this_thread::yield();
      }
    }
    t.join();
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Map{{"Message", std::string("Waiting for sync to complete")},
                     {"Warning", std::string("Sync did not complete within 30 seconds")}}));
  EXPECT_TRUE(Has(lines, "TestExit: Timeout waiting for sync, exiting anyway"));
  EXPECT_EQ(exitCode_, -1);
  sclock_->Advance(499ms);
  EXPECT_EQ(exitCode_, -1);
  sclock_->Advance(1ms);
  EXPECT_EQ(exitCode_, 0);
  EXPECT_TRUE(platform::FileExists(config::Dirs().peerStateFile));

  // No sync: the answer says so at once.
  exitCode_ = -1;
  SetControlHooks({});
  EXPECT_EQ(Call("Daemon.TestExit"), (Map{{"Message", std::string("Waiting for sync to complete")},
                                          {"Status", std::string("Sync completed, exiting")}}));
  sclock_->Advance(500ms);
  EXPECT_EQ(exitCode_, 0);
}

}  // namespace
}  // namespace lumarest::daemonmethods
