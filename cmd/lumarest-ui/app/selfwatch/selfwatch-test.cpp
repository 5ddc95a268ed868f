#include "cmd/lumarest-ui/app/selfwatch/selfwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "intern/logging/logging.h"

namespace lumarest::app {
namespace {

using namespace std::chrono_literals;

// Counts the sleeps begun, so that a test knows the watcher has woken and gone on.
class CountingClock : public common::ManualClock {
 public:
  bool SleepUntil(common::TimePoint deadline, std::stop_token stop = {}) override {
    ++entered;
    return ManualClock::SleepUntil(deadline, stop);
  }
  std::atomic<int> entered{0};
};

struct WatchFixture : ::testing::Test {
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("selfwatch-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    exe = (dir / "lumarest-ui").string();
    std::ofstream(exe) << "v1";
    logging::SetSinkForTest([this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    });
  }
  void TearDown() override {
    stop.request_stop();
    if (watcher.joinable()) watcher.join();
    logging::ResetForTest();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void Watch() {
    WatchOptions o;
    o.clock = clock;
    o.exe = exe;
    o.args = {"open"};
    o.probeRunnable = [this](const std::string&) {
      ++probes;
      return runnable.load();
    };
    o.start = [this](const std::string& path, const std::vector<std::string>& args) -> common::Result<int> {
      EXPECT_EQ(path, exe);
      EXPECT_EQ(args, std::vector<std::string>{"open"});
      ++starts;
      return 4242;
    };
    o.beforeRestart = [this] { ++hooks; };
    o.exitProcess = [this] { ++exits; };
    watcher = std::thread([this, o] { WatchSelf(o, stop.get_token()); });
    ASSERT_TRUE(clock->WaitForSleepers(1));
  }
  // One poll: advance, then wait until the watcher sleeps again (or has ended).
  void Tick(std::chrono::milliseconds d = 5000ms) {
    const int before = clock->entered;
    clock->Advance(d);
    for (int i = 0; i < 2000 && clock->entered == before && exits == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(clock->WaitForSleepers(1) || exits > 0);
  }
  int LinesWith(const std::string& t) {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& l : lines) n += l.find(t) != std::string::npos;
    return n;
  }
  std::filesystem::path dir;
  std::string exe;
  std::shared_ptr<CountingClock> clock = std::make_shared<CountingClock>();
  std::stop_source stop;
  std::thread watcher;
  std::atomic<bool> runnable{true};
  std::atomic<int> probes{0}, starts{0}, hooks{0}, exits{0};
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(WatchFixture, ATouchedFileRestartsOnce) {
  Watch();
  Tick();
  EXPECT_EQ(probes, 0);
  std::filesystem::last_write_time(exe, std::filesystem::last_write_time(exe) + 10s);
  Tick();       // the change, then the settle time
  Tick(1000ms);
  watcher.join();
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(LinesWith("binary changed, re-execing"), 1);
  EXPECT_EQ(LinesWith("spawned new process pid=4242, exiting"), 1);
}

// A replacement that never answers the build probe is left alone after 120 s, with one warning,
// and the next change is looked at again.
TEST_F(WatchFixture, AnUnrunnableReplacementIsReportedOnce) {
  runnable = false;
  Watch();
  std::filesystem::remove(exe);
  std::ofstream(exe) << "truncat";
  Tick();
  for (int i = 0; i < 130 && LinesWith("did not become runnable") == 0; ++i) Tick(1000ms);
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(LinesWith("binary changed but did not become runnable within 2m0s, staying on this build"), 1);
  const int probesSoFar = probes;
  EXPECT_GE(probesSoFar, 100);
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(probes, probesSoFar);  // no change since: no probe
  EXPECT_EQ(LinesWith("not runnable"), 0);
  EXPECT_EQ(LinesWith("did not become runnable"), 1);
}

TEST_F(WatchFixture, AFailedStartKeepsThisProcess) {
  Watch();
  WatchOptions o;
  stop.request_stop();
  watcher.join();
  stop = std::stop_source();
  o.clock = clock;
  o.exe = exe;
  o.probeRunnable = [](const std::string&) { return true; };
  o.start = [](const std::string&, const std::vector<std::string>&) -> common::Result<int> {
    return common::Error("exec format error");
  };
  o.exitProcess = [this] { ++exits; };
  watcher = std::thread([this, o] { WatchSelf(o, stop.get_token()); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  std::filesystem::last_write_time(exe, std::filesystem::last_write_time(exe) + 10s);
  Tick();
  Tick(1000ms);
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(LinesWith("restart failed, staying on this build: exec format error"), 1);
}

TEST_F(WatchFixture, OldBinaryIsRemoved) {
  std::ofstream(exe + ".old") << "old";
  {
    common::TaskGroup tasks;
    CleanupOldBinary(tasks, exe);
    tasks.Join();
  }
  EXPECT_FALSE(std::filesystem::exists(exe + ".old"));
  EXPECT_EQ(LinesWith("removed "), 1);
}

TEST(AuditLogTest, LinesCarryTimeAndProcess) {
  const std::string path = AuditLogPath();
  AuditLog("selfwatch test line");
  std::ifstream f(path);
  std::string line, last;
  while (std::getline(f, line)) last = line;
  // "2026-12-17T09:10:11.123Z pid=123 selfwatch test line"
  ASSERT_GE(last.size(), 25u);
  EXPECT_EQ(last[10], 'T');
  EXPECT_EQ(last[23], 'Z');
  EXPECT_EQ(last.substr(24, 5), " pid=");
  EXPECT_NE(last.find(" selfwatch test line"), std::string::npos);
}

}  // namespace
}  // namespace lumarest::app
