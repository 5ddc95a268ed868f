#include "cmd/lumarest/daemon/core/sync.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cmd/lumarest/daemon/download/config-download.h"
#include "cmd/lumarest/daemon/core/daemon-test-support.h"
#include "cmd/lumarest/daemon/core/sync-requests.h"
#include "intern/common/gate-test.h"

namespace lumarest::daemon {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

using lumarest::testing::Gate;

class MainLoopTest : public testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    program_ = std::make_shared<Program>(clock_);
    SetRunningProgram(program_);
    SetSyncDeps(SyncDeps{.configDownload =
                             [this] {
                               int n;
                               {
                                 std::lock_guard lock(mu_);
                                 starts_.push_back(clock_->Now());
                                 n = static_cast<int>(starts_.size());
                               }
                               return download_(n);
                             },
                         .isInternetUp = [] { return true; },
                         .tunnelExists = [this] { return tunnel_.load(); },
                         .tunnelStart =
                             [this] {
                               tunnel_ = true;
                               return common::Status();
                             },
                         .clock = clock_});
  }
  void TearDown() override {
    program_->CloseExit();
    if (loop_.joinable()) loop_.join();
    ServiceFixture::TearDown();
  }

  void StartLoop(bool endAfterSync = false) {
    loop_ = std::thread([this, endAfterSync] {
      end_ = MainLoop(*clock_, program_->ExitToken(), *program_->Requests(), endAfterSync);
      ended_ = true;
    });
  }
  // Until the loop waits for the n-th time.
  bool WaitForWait(std::uint64_t n) {
    return Eventually([&] { return program_->Requests()->Waits() >= n; });
  }
  // Moves the clock to the loop's next wake-up and lets it run until it waits again.
  void AdvanceToNextWake() {
    auto requests = program_->Requests();
    auto n = requests->Waits();
    clock_->Set(requests->Deadline());
    ASSERT_TRUE(WaitForWait(n + 1));
  }
  std::vector<std::int64_t> Gaps() {
    std::lock_guard lock(mu_);
    std::vector<std::int64_t> out;
    for (std::size_t i = 1; i < starts_.size(); ++i)
      out.push_back(std::chrono::duration_cast<std::chrono::seconds>(starts_[i] - starts_[i - 1]).count());
    return out;
  }
  std::size_t Syncs() {
    std::lock_guard lock(mu_);
    return starts_.size();
  }

  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::shared_ptr<Program> program_;
  std::function<common::Status(int)> download_ = [](int) { return common::Status(); };
  std::atomic<bool> tunnel_{true};
  std::atomic<bool> ended_{false};
  LoopEnd end_ = LoopEnd::kExit;
  std::mutex mu_;
  std::vector<common::TimePoint> starts_;
  std::thread loop_;
};

TEST_F(MainLoopTest, FailedDownloadsBackOffFromTheSecondSyncUpToTheInterval) {
  Enroll(60);
  download_ = [](int) { return common::Status(common::Error("server unreachable")); };
  StartLoop();
  ASSERT_TRUE(WaitForWait(1));
  for (int i = 0; i < 7; ++i) AdvanceToNextWake();
  EXPECT_EQ(Gaps(), (std::vector<std::int64_t>{15, 3, 6, 12, 24, 48, 60}));
  EXPECT_TRUE(Logged("configuration download failed: server unreachable"));
  EXPECT_TRUE(Logged("incomplete, retrying in 3s (failure 1)"));
  EXPECT_TRUE(Logged("incomplete, retrying in 48s (failure 5)"));
}

TEST_F(MainLoopTest, ASuccessEndsTheBackOff) {
  Enroll(60);
  download_ = [](int n) { return n <= 3 ? common::Status(common::Error("down")) : common::Status(); };
  StartLoop();
  ASSERT_TRUE(WaitForWait(1));
  for (int i = 0; i < 5; ++i) AdvanceToNextWake();
  EXPECT_EQ(Gaps(), (std::vector<std::int64_t>{15, 3, 6, 60, 60}));
  EXPECT_TRUE(Logged("complete - 0 peers in 0.0s"));
}

TEST_F(MainLoopTest, SyncOffsetPlacesSyncsOnTheSameSlotOfEveryInterval) {
  Enroll(60, 0.5);
  StartLoop();
  ASSERT_TRUE(WaitForWait(1));
  for (int i = 0; i < 4; ++i) AdvanceToNextWake();
  std::lock_guard lock(mu_);
  ASSERT_EQ(starts_.size(), 5u);
  // From the third sync on: mid-interval (second 30 of each minute), one interval apart.
  for (std::size_t i = 2; i < starts_.size(); ++i) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(starts_[i].time_since_epoch()).count();
    EXPECT_EQ(secs % 60, 30) << "sync " << i;
  }
  EXPECT_EQ(starts_[3] - starts_[2], 60s);
  EXPECT_TRUE(Logged("(interval 1m0s, offset 0.500000)"));
}

TEST_F(MainLoopTest, TenTriggersDuringOneSyncGiveExactlyOneMore) {
  Enroll(60);
  Gate gate;
  download_ = [&](int n) {
    if (n == 1) gate.Wait();
    return common::Status();
  };
  StartLoop();
  ASSERT_TRUE(gate.WaitUntilEntered());
  for (int i = 0; i < 10; ++i) TriggerSync();
  gate.Open();
  // The queued request is taken without waiting; the loop then waits for its timer.
  ASSERT_TRUE(WaitForWait(1));
  EXPECT_EQ(Syncs(), 2u);
  // Nothing else is queued: the loop sleeps until its timer.
  EXPECT_GT(program_->Requests()->Deadline(), clock_->Now());
  EXPECT_EQ(Syncs(), 2u);
}

TEST_F(MainLoopTest, ATriggerWakesTheLoopAtOnceAndRestartsTheRegularWait) {
  Enroll(60);
  StartLoop();
  ASSERT_TRUE(WaitForWait(1));
  clock_->Advance(5s);
  auto n = program_->Requests()->Waits();
  TriggerSync();
  ASSERT_TRUE(WaitForWait(n + 1));
  EXPECT_EQ(Gaps(), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(program_->Requests()->Deadline(), clock_->Now() + 60s);
}

TEST_F(MainLoopTest, TheStopSignalEndsTheLoop) {
  Enroll(60);
  StartLoop();
  ASSERT_TRUE(WaitForWait(1));
  program_->CloseExit();
  loop_.join();
  EXPECT_TRUE(Logged("[I] startup - Shutting down gracefully"));
}

// Exit mode: the loop ends after the first sync that completes with the tunnel up, and only then.
// The tunnel starts down; the first sync that reaches the tunnel step starts it.
TEST_F(MainLoopTest, ExitModeEndsAfterTheFirstCompleteSyncWithTheTunnelUp) {
  struct Case {
    const char* name;
    bool endAfterSync;
    std::function<common::Status(int)> download;
    std::size_t syncsBeforeEnd;  // 0: still running after three wake-ups
  } cases[] = {
      {"the first sync completes", true, [](int) { return common::Status(); }, 1},
      {"two failed downloads first", true,
       [](int n) { return n <= 2 ? common::Status(common::Error("down")) : common::Status(); }, 3},
      {"a login changed under the first sync", true,
       [](int n) { return n == 1 ? common::Status(CredentialsChangedError()) : common::Status(); }, 2},
      {"exit mode off", false, [](int) { return common::Status(); }, 0},
  };
  for (const auto& c : cases) {
    if (loop_.joinable()) {
      program_->CloseExit();
      loop_.join();
    }
    program_ = std::make_shared<Program>(clock_);
    SetRunningProgram(program_);
    {
      std::lock_guard lock(mu_);
      starts_.clear();
    }
    {
      std::lock_guard lock(linesMu_);
      lines_.clear();
    }
    ended_ = false;
    tunnel_ = false;
    autoStartPending = true;
    Enroll(60);
    download_ = c.download;
    StartLoop(c.endAfterSync);
    // Each wake-up: the loop either ended or waits again; then its timer is made to fire.
    for (std::uint64_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(Eventually([&] { return ended_ || program_->Requests()->Waits() > i; })) << c.name;
      if (ended_) break;
      clock_->Set(program_->Requests()->Deadline());
    }
    if (c.syncsBeforeEnd == 0) {
      ASSERT_TRUE(WaitForWait(4)) << c.name;
      EXPECT_FALSE(ended_) << c.name;
      EXPECT_EQ(Syncs(), 4u) << c.name;
      EXPECT_FALSE(Logged("exit mode - first sync complete")) << c.name;
      continue;
    }
    ASSERT_TRUE(Eventually([&] { return ended_.load(); })) << c.name;
    EXPECT_EQ(end_, LoopEnd::kSyncedForExit) << c.name;
    EXPECT_EQ(Syncs(), c.syncsBeforeEnd) << c.name;
    EXPECT_TRUE(Logged("exit mode - first sync complete, the agent ends and leaves the WireGuard tunnel up"))
        << c.name;
  }
}

TEST_F(MainLoopTest, ExitModeWaitsWhileTheTunnelIsDown) {
  Enroll(60);
  tunnel_ = false;
  autoStartPending = false;  // the sync may not start it: every sync is incomplete
  StartLoop(true);
  ASSERT_TRUE(WaitForWait(1));
  AdvanceToNextWake();
  EXPECT_FALSE(ended_);
  EXPECT_TRUE(Logged("autostart disabled - waiting for user action"));
  program_->CloseExit();
  loop_.join();
  EXPECT_EQ(end_, LoopEnd::kExit);
}

TEST(RetryDelayTest, DoublesFromThreeSecondsAndStopsAtTheInterval) {
  struct Case {
    std::chrono::seconds interval;
    std::vector<std::int64_t> delays;
  } cases[] = {
      {60s, {3, 6, 12, 24, 48, 60, 60}},
      {30s, {3, 6, 12, 24, 30, 30}},
      {2s, {2, 2}},
  };
  for (const auto& c : cases) {
    std::vector<std::int64_t> got;
    for (std::size_t k = 1; k <= c.delays.size(); ++k)
      got.push_back(std::chrono::duration_cast<std::chrono::seconds>(RetryDelay(static_cast<int>(k), c.interval)).count());
    EXPECT_EQ(got, c.delays) << c.interval.count();
  }
}

class SyncTaskTest : public testing::ServiceFixture {
 protected:
  void Use(std::function<common::Status()> download, std::function<bool()> tunnel = [] { return true; }) {
    SetSyncDeps(SyncDeps{.configDownload = std::move(download),
                         .isInternetUp = [this] { return internet_; },
                         .tunnelExists = std::move(tunnel),
                         .tunnelStart =
                             [this] {
                               ++tunnelStarts_;
                               return common::Status();
                             },
                         .clock = clock_});
  }
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  bool internet_ = true;
  std::atomic<int> tunnelStarts_{0};
};

TEST_F(SyncTaskTest, ACrashInsideOneSyncIsLoggedAndTheNextSyncRuns) {
  Enroll();
  int calls = 0;
  Use([&]() -> common::Status {
    if (++calls == 1) throw std::runtime_error("boom");
    return {};
  });
  EXPECT_TRUE(RunSyncTask().ok());
  EXPECT_TRUE(Logged("[E] sync - PANIC RECOVERED in RunSyncTask: boom"));
  EXPECT_TRUE(Logged("Stack trace: "));
  EXPECT_FALSE(syncRunning.Get());
  EXPECT_EQ(DrainEvents(), 0);  // a crashed sync posts nothing

  EXPECT_TRUE(RunSyncTask().ok());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(DrainEvents(), 1);
}

TEST_F(SyncTaskTest, IncompleteSyncsNameTheirReasonAndStillPostTheEvent) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    const char* error;
  } cases[] = {
      {"no Internet", [&] { Enroll(); internet_ = false; }, "sync - no Internet - waiting"},
      {"logged out", [&] {}, "sync - not authenticated - waiting"},
      {"download failed", [&] { Enroll(); }, "sync - cannot download config - waiting"},
  };
  for (const auto& c : cases) {
    models::ResetConfigManagerForTest();
    std::error_code ec;
    std::filesystem::remove(config::Dirs().configFile, ec);
    InjectDep(desktop_, &models::GetConfigManager(), &models::GetAppStateManager());
    internet_ = true;
    c.setUp();
    Use([] { return common::Status(common::Error("unreachable")); });
    auto st = RunSyncTask();
    EXPECT_EQ(st.Message(), c.error) << c.name;
    EXPECT_EQ(DrainEvents(), 1) << c.name;
  }
  EXPECT_EQ(models::GetAppStateManager().GetState().Sync, "Waiting");
}

TEST_F(SyncTaskTest, ALoginChangedDuringTheDownloadAsksForAnotherSync) {
  Enroll();
  auto program = std::make_shared<Program>(clock_);
  SetRunningProgram(program);
  Use([] { return common::Status(CredentialsChangedError()); });
  EXPECT_TRUE(RunSyncTask().ok());
  EXPECT_TRUE(Logged("Login changed during the download, reply dropped, syncing again"));
  EXPECT_FALSE(program->Requests()->TrySend());  // the request is pending already
}

TEST_F(SyncTaskTest, ASecondCallerWhileASyncRunsReturnsAtOnce) {
  Enroll();
  syncRunning.Set(true);
  int calls = 0;
  Use([&] {
    ++calls;
    return common::Status();
  });
  EXPECT_TRUE(RunSyncTask().ok());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(DrainEvents(), 0);
}

TEST_F(SyncTaskTest, AWantedTunnelThatVanishedIsRestartedAfterTwentySeconds) {
  Enroll();
  tunnelWanted = true;
  autoStartPending = false;
  Use([] { return common::Status(); }, [] { return false; });
  EXPECT_EQ(RunSyncTask().Message(), "sync - tunnel missing - checking again");
  clock_->Advance(19s);
  EXPECT_EQ(RunSyncTask().Message(), "sync - tunnel missing - checking again");
  EXPECT_EQ(tunnelStarts_, 0);
  clock_->Advance(2s);
  EXPECT_TRUE(RunSyncTask().ok());
  EXPECT_EQ(tunnelStarts_, 1);
  EXPECT_TRUE(Logged("tunnel interface is gone, though nothing stopped it; starting it again"));
}

// A sync that outlives the stop's wait must not bring the tunnel back after the shutdown.
TEST_F(SyncTaskTest, ASyncStillRunningAfterTheStopTimeoutDoesNotStartTheTunnel) {
  Enroll();
  autoStartPending = true;
  Gate gate;
  Use(
      [&] {
        gate.Wait();
        return common::Status();
      },
      [] { return false; });
  auto program = std::make_shared<Program>(clock_);
  common::Status syncResult;
  std::thread sync([&] { syncResult = RunSyncTask(); });
  ASSERT_TRUE(gate.WaitUntilEntered());

  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    (void)program->Stop();
    stopped = true;
  });
  while (!stopped) {
    if (clock_->WaitForSleepers(1, 20ms)) clock_->Advance(1s);
  }
  stop.join();
  EXPECT_TRUE(Logged("[W] daemon - Stop timeout reached, forcing stop"));
  EXPECT_EQ(models::GetAppStateManager().GetState().Agent, "Stopped");

  gate.Open();
  sync.join();
  EXPECT_EQ(tunnelStarts_, 0);
  EXPECT_EQ(syncResult.Message(), "sync - shutting down - waiting");
}

// Once the stop has begun, a sync that is still running gives up after its current step: no
// later step reaches the proxy, the WireGuard device, the firewall or the stores.
TEST_F(SyncTaskTest, ASyncPastTheStopLeavesProxyDeviceAndStoresAlone) {
  logging::UpdateSettings("trace", {"daemon", "sync", "startup", "conn", "signal", "proxy", "wireguard", "routes",
                                    "firewall", "acl", "netwk"});
  struct Case {
    const char* name;
    bool tunnelRuns;
    bool stopDuringTunnelStart;  // else during the download
  } cases[] = {
      {"stop during the download, tunnel running", true, false},
      {"stop during the download, tunnel to start", false, false},
      {"stop during the tunnel start", false, true},
  };
  for (const auto& c : cases) {
    models::ResetConfigManagerForTest();
    InjectDep(desktop_, &models::GetConfigManager(), &models::GetAppStateManager());
    Enroll();
    shutdownStarted = false;
    autoStartPending = !c.tunnelRuns;
    std::size_t mark = 0;
    auto beginStop = [&] {
      {
        std::lock_guard lock(linesMu_);
        mark = lines_.size();
      }
      shutdownStarted = true;
      // A change only a later save would write.
      models::Config* live = models::GetConfigManager().GetConfigInstance();
      std::unique_lock lock(models::ConfigLock);
      live->InviteName = "changed-after-the-stop";
    };
    SetSyncDeps(SyncDeps{.configDownload =
                             [&] {
                               if (!c.stopDuringTunnelStart) beginStop();
                               return common::Status();
                             },
                         .isInternetUp = [] { return true; },
                         .tunnelExists = [&] { return c.tunnelRuns; },
                         .tunnelStart =
                             [&] {
                               ++tunnelStarts_;
                               if (c.stopDuringTunnelStart) beginStop();
                               return common::Status();
                             },
                         .clock = clock_});
    EXPECT_EQ(RunSyncTask().Message(), "sync - shutting down - waiting") << c.name;
    std::ifstream in(config::Dirs().configFile);
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_EQ(file.str().find("changed-after-the-stop"), std::string::npos) << c.name;
    auto lines = Lines();
    for (std::size_t i = mark; i < lines.size(); ++i) {
      for (const char* area : {" proxy - ", " wireguard - ", " routes - ", " firewall - ", " acl - "})
        EXPECT_EQ(lines[i].find(area), std::string::npos) << c.name << ": " << lines[i];
    }
    EXPECT_EQ(tunnelStarts_.exchange(0), c.stopDuringTunnelStart ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace lumarest::daemon
