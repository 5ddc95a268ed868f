#include "cmd/lumarest/daemon/methods/tunnel-control.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "cmd/lumarest/daemon/methods/methods-tasks.h"
#include "cmd/lumarest/daemon/methods/methods-test-support.h"
#include "cmd/lumarest/daemon/methods/settings.h"
#include "cmd/lumarest/daemon/routes/route-jobs.h"
#include "intern/platform/file.h"

namespace lumarest::daemonmethods {
namespace {

using rpcclient::Map;

// The core's side of the hooks, recorded.
struct FakeCore {
  std::mutex mu;
  bool running = false;
  common::Status startResult;
  int starts = 0, stops = 0, triggers = 0, notifies = 0, syncs = 0, routeUpdates = 0;
  bool wanted = false, pending = false;
  std::vector<std::pair<std::string, int>> mtuSets;
  common::Status mtuResult;
  bool routesLockWasHeld = false;
  void Reset(bool tunnelRunning) {
    std::lock_guard l(mu);
    running = tunnelRunning;
    starts = stops = triggers = notifies = syncs = routeUpdates = 0;
    wanted = pending = false;
  }
};

class ControlMethodsTest : public testing::MethodsTest {
 protected:
  void SetUp() override {
    MethodsTest::SetUp();
    tasks_ = std::make_shared<common::TaskGroup>();
    auto c = core_;
    SetControlHooks(ControlHooks{
        .runSync = [c] { std::lock_guard l(c->mu); ++c->syncs; return common::Status(); },
        .triggerSync = [c] { std::lock_guard l(c->mu); ++c->triggers; },
        .notifyUI = [c] { std::lock_guard l(c->mu); ++c->notifies; },
        .setTunnelWanted = [c](bool on) { std::lock_guard l(c->mu); c->wanted = on; },
        .setAutoStartPending = [c](bool on) { std::lock_guard l(c->mu); c->pending = on; },
        .tunnelStart =
            [c] {
              std::lock_guard l(c->mu);
              ++c->starts;
              if (c->startResult.ok()) c->running = true;
              return c->startResult;
            },
        .tunnelStop =
            [c] {
              std::lock_guard l(c->mu);
              ++c->stops;
              c->running = false;
              return common::Status();
            },
        .tunnelRunning = [c] { std::lock_guard l(c->mu); return c->running; },
        .udpPortInUse = [](int port) { return port == 40000 || port == 40001; },
        .proxyPort = [] { return 40001; },
        .setInterfaceMTU =
            [c](const std::string& ifname, int mtu) {
              std::lock_guard l(c->mu);
              c->mtuSets.emplace_back(ifname, mtu);
              return c->mtuResult;
            },
        .liveInterfaceMTU = [](const std::string&) { return 1420; },
        .routesUpdate =
            [c] {
              const bool free = daemon::tunnel::allTrafficMu.try_lock();
              if (free) daemon::tunnel::allTrafficMu.unlock();
              std::lock_guard l(c->mu);
              ++c->routeUpdates;
              c->routesLockWasHeld = !free;
            },
        .tasks = tasks_,
    });
    RegisterTunnelControlMethods(*methods_);
    RegisterTaskMethods(*methods_, {.meshReason = [] { return std::string(); }, .startRetest = [](const std::string&) {}});
  }
  void TearDown() override {
    tasks_->Stop();
    SetControlHooks({});
    MethodsTest::TearDown();
  }
  std::shared_ptr<FakeCore> core_ = std::make_shared<FakeCore>();
  std::shared_ptr<common::TaskGroup> tasks_;
};

TEST_F(ControlMethodsTest, TunnelControlStartsAndStopsAndTellsTheDesktopAfterwards) {
  UseConfig(models::Config{});
  auto missing = CallResult("Daemon.TunnelControl", {{"Command", true}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), kTunnelControlMissing);

  Call("Daemon.TunnelControl", {{"Command", std::string("start")}});
  tasks_->Join();
  {
    std::lock_guard l(core_->mu);
    EXPECT_EQ(core_->starts, 1);
    EXPECT_TRUE(core_->wanted);
    EXPECT_TRUE(core_->pending);
    EXPECT_EQ(core_->notifies, 1);
  }
  // Any other word stops.
  Call("Daemon.TunnelControl", {{"Command", std::string("halt")}});
  tasks_->Join();
  {
    std::lock_guard l(core_->mu);
    EXPECT_EQ(core_->stops, 1);
    EXPECT_FALSE(core_->wanted);
    EXPECT_EQ(core_->notifies, 2);
    core_->startResult = common::Error("tunnel service did not start");
  }
  auto failed = CallResult("Daemon.TunnelControl", {{"Command", std::string("start")}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "tunnel service did not start");
  std::lock_guard l(core_->mu);
  EXPECT_FALSE(core_->wanted);
}

TEST_F(ControlMethodsTest, TunnelAutoStartIsSavedOrReported) {
  UseConfig(models::Config{});
  auto missing = CallResult("Daemon.TunnelAutoStart", {{"Value", std::string("yes")}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), kAutoStartMissing);
  EXPECT_EQ(Call("Daemon.TunnelAutoStart", {{"Value", true}}), (Map{{"AutoStart", true}}));
  EXPECT_TRUE(Stored().AutoStart);
  {
    std::lock_guard l(core_->mu);
    EXPECT_FALSE(core_->running);  // the running tunnel is not touched
  }
  // The value acts only through the file: a save that fails is an error.
  std::filesystem::remove(config::Dirs().configFile);
  std::filesystem::create_directories(config::Dirs().configFile + "/blocked");
  auto failed = CallResult("Daemon.TunnelAutoStart", {{"Value", false}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message().rfind("TunnelAutoStart: failed to save: ", 0), 0u) << failed.error().Message();
}

TEST_F(ControlMethodsTest, SetListenPort) {
  struct Case {
    const char* given;
    bool tunnelRunning;
    std::string stored;  // before
    std::string error;   // empty: success
    std::string after;
    bool changed;
    bool restarted;
  };
  const Case cases[] = {
      {"auto", false, "", "", "", false, false},
      {"", false, "51820", "", "", true, false},
      {"51820", true, "", "", "51820", true, true},
      {"51820", true, "51820", "", "51820", false, false},
      {"Auto", false, "", "error setting listen port: invalid port 'Auto'", "", false, false},
      {"0", false, "", "error setting listen port: invalid port '0'", "", false, false},
      {"65536", false, "", "error setting listen port: invalid port '65536'", "", false, false},
      {"+443", false, "", "error setting listen port: invalid port '+443'", "", false, false},
      {"40000", false, "7", "error setting listen port: UDP port 40000 is already in use", "7", false, false},
      // The proxy's own port is taken by the proxy itself.
      {"40001", false, "", "", "40001", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    models::Config cfg;
    cfg.Wireguard.ListenPort = c.stored;
    UseConfig(cfg);
    core_->Reset(c.tunnelRunning);
    auto r = CallResult("Daemon.SetListenPort", {{"ListenPort", std::string(c.given)}});
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, (Map{{"ListenPort", c.after}, {"Changed", c.changed}}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
    }
    EXPECT_EQ(Stored().Wireguard.ListenPort, c.after);
    std::lock_guard l(core_->mu);
    EXPECT_EQ(core_->stops, c.restarted ? 1 : 0);
    EXPECT_EQ(core_->triggers, c.restarted ? 1 : 0);
    EXPECT_EQ(core_->pending, c.restarted);
  }
  auto wrongKind = CallResult("Daemon.SetListenPort", {{"ListenPort", std::int64_t(51820)}});
  ASSERT_FALSE(wrongKind.ok());
  EXPECT_EQ(wrongKind.error().Message(), "error setting listen port: invalid parameter type");
}

TEST_F(ControlMethodsTest, TunnelMTU) {
  models::Config cfg;
  cfg.Wireguard.MTU = 9000;  // written by hand
  UseConfig(cfg);
  EXPECT_EQ(Call("Daemon.GetTunnelMTU"), (Map{{"Configured", std::int64_t(9000)},
                                              {"Default", std::int64_t(1280)},
                                              {"Effective", std::int64_t(1280)},
                                              {"Interface", std::string("lwg0")},
                                              {"Live", std::int64_t(1420)}}));
  // Tunnel down: stored, not applied.
  EXPECT_EQ(Call("Daemon.SetTunnelMTU", {{"MTU", std::string(" Default ")}}),
            (Map{{"Configured", std::int64_t(0)},
                 {"Effective", std::int64_t(1280)},
                 {"Changed", true},
                 {"Applied", false},
                 {"Interface", std::string("lwg0")}}));
  EXPECT_EQ(Stored().Wireguard.MTU, 0);
  auto refused = CallResult("Daemon.SetTunnelMTU", {{"MTU", std::string("1421")}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "error setting mtu: mtu must be 1280 to 1420, or 'default'");
  auto wrongKind = CallResult("Daemon.SetTunnelMTU", {{"MTU", std::int64_t(1300)}});
  ASSERT_FALSE(wrongKind.ok());
  EXPECT_EQ(wrongKind.error().Message(), "error setting mtu: invalid parameter type");

  {
    std::lock_guard l(core_->mu);
    core_->running = true;
  }
  EXPECT_EQ(Call("Daemon.SetTunnelMTU", {{"MTU", std::string("1300")}})["Applied"], rpcclient::Value(true));
  // The stored value again is applied again.
  auto again = Call("Daemon.SetTunnelMTU", {{"MTU", std::string("1300")}});
  EXPECT_EQ(again["Changed"], rpcclient::Value(false));
  EXPECT_EQ(again["Applied"], rpcclient::Value(true));
  {
    std::lock_guard l(core_->mu);
    EXPECT_EQ(core_->mtuSets, (std::vector<std::pair<std::string, int>>{{"lwg0", 1300}, {"lwg0", 1300}}));
    core_->mtuResult = common::Error("exit status 1 (Element not found.)");
  }
  auto notApplied = Call("Daemon.SetTunnelMTU", {{"MTU", std::string("auto")}});
  EXPECT_EQ(notApplied["Applied"], rpcclient::Value(false));
  EXPECT_EQ(Stored().Wireguard.MTU, 0);
}

TEST_F(ControlMethodsTest, SyncOnRequestRunsOnceWhilePending) {
  UseConfig(models::Config{});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int runs = 0;
  auto hooks = CurrentControlHooks();
  hooks.runSync = [&] {
    std::unique_lock lock(mu);
    ++runs;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return common::Status();
  };
  SetControlHooks(hooks);
  Call("Daemon.RunAgentTask", {{"Task", std::string("sync")}});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return runs == 1; }));
  }
  // Repeats while the first one is on its way are absorbed.
  Call("Daemon.RunAgentTask", {{"Task", std::string("sync")}});
  StartSync();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  tasks_->Join();
  EXPECT_EQ(runs, 1);
  StartSync();
  tasks_->Join();
  EXPECT_EQ(runs, 2);
}

TEST_F(ControlMethodsTest, RoutesUpdateRunsUnderTheAllTrafficLock) {
  auto missing = CallResult("Daemon.RunRoutesUpdate", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), kRoutesUpdateMissing);
  Call("Daemon.RunRoutesUpdate", {{"Task", std::string("other")}});
  Call("Daemon.RunRoutesUpdate", {{"Task", std::string("updateroutes")}});
  tasks_->Join();
  std::lock_guard l(core_->mu);
  EXPECT_EQ(core_->routeUpdates, 1);
  EXPECT_TRUE(core_->routesLockWasHeld);
}

TEST_F(ControlMethodsTest, WhoMayCall) {
  RegisterSettingsMethods(*methods_);
  RegisterUpgradeMethods(*methods_);
  using daemonrpc::Access;
  const std::pair<const char*, Access> rows[] = {
      {"Daemon.TunnelControl", Access::kOpen},        {"Daemon.TunnelAutoStart", Access::kOpen},
      {"Daemon.SetListenPort", Access::kOpen},        {"Daemon.GetTunnelMTU", Access::kOpen},
      {"Daemon.SetTunnelMTU", Access::kOpen},         {"Daemon.RunRoutesUpdate", Access::kElevated},
      {"Daemon.RunAgentTask", Access::kOpen},         {"Daemon.SetLogLevel", Access::kOpen},
      {"Daemon.GetLogLevel", Access::kOpen},          {"Daemon.SetLogAreas", Access::kOpen},
      {"Daemon.ClearLog", Access::kOpen},             {"Daemon.GetServicePorts", Access::kOpen},
      {"Daemon.UpdateAlerts", Access::kOpen},         {"Daemon.TestTimeout", Access::kOpen},
      {"Daemon.TestExit", Access::kElevated},         {"Daemon.GetUpgradeChannel", Access::kOpen},
      {"Daemon.SetUpgradeChannel", Access::kElevated}, {"Daemon.RunUpgrade", Access::kOpen},
  };
  for (const auto& [name, access] : rows) {
    auto e = methods_->Find(name);
    ASSERT_TRUE(e.has_value()) << name;
    EXPECT_EQ(e->access, access) << name;
  }
}

}  // namespace
}  // namespace lumarest::daemonmethods
