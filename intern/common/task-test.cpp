#include "intern/common/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "intern/common/stop-wait.h"
#include "intern/common/thread-name.h"

#include "intern/logging/logging.h"

namespace lumarest::common {
namespace {

TEST(TaskTest, CrashIsLoggedWithStackAndEndsOnlyThatTask) {
  std::vector<std::string> lines;
  logging::SetSinkForTest([&](const std::string& l) { lines.push_back(l); });
  bool afterRan = false;
  auto t = StartTask("RunSyncTask", [](std::stop_token) { throw std::runtime_error("index out of range"); });
  t.join();
  EXPECT_TRUE(RunGuarded("next", [&] { afterRan = true; }));
  logging::ResetForTest();
  EXPECT_TRUE(afterRan);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[E] daemon - PANIC RECOVERED in RunSyncTask: index out of range"), std::string::npos);
  EXPECT_NE(lines[1].find("Stack trace: "), std::string::npos);
}

TEST(TaskGroupTest, StopEndsAndJoinsEveryTaskAndRefusesNewOnes) {
  TaskGroup group;
  std::atomic<int> ended{0};
  std::mutex mu;
  std::condition_variable_any cv;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(group.Start("waiter", [&](std::stop_token st) {
      std::unique_lock lock(mu);
      StoppableWait(cv, lock, st, [] { return false; });
      ++ended;
    }));
  }
  EXPECT_EQ(group.Active(), 5u);
  group.Stop();
  EXPECT_EQ(ended.load(), 5);  // joined, not merely asked
  EXPECT_EQ(group.Active(), 0u);
  bool ran = false;
  EXPECT_FALSE(group.Start("late", [&](std::stop_token) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(TaskGroupTest, FinishedTasksAreReapedAndACrashEndsOnlyItsTask) {
  logging::SetSinkForTest([](const std::string&) {});
  TaskGroup group;
  std::atomic<int> runs{0};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(group.Start("short", [&](std::stop_token) {
      ++runs;
      if (runs % 10 == 0) throw std::runtime_error("boom");
    }));
  }
  group.Join();
  logging::ResetForTest();
  EXPECT_EQ(runs.load(), 50);
  EXPECT_EQ(group.Active(), 0u);
  EXPECT_TRUE(group.Start("after join", [](std::stop_token) {}));  // Join alone does not close the group
}

// A task with a stop of its own ends on that stop alone, and also when its group stops.
TEST(TaskGroupTest, ATaskWithItsOwnStopEndsOnItOrOnTheGroupsStop) {
  TaskGroup group;
  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<int> ended{0};
  std::condition_variable_any endedCv;
  auto waiter = [&](std::stop_token st) {
    std::unique_lock lock(mu);
    StoppableWait(cv, lock, st, [] { return false; });
    ++ended;
    endedCv.notify_all();
  };
  std::stop_source first, second;
  ASSERT_TRUE(group.Start("first", waiter, first));
  ASSERT_TRUE(group.Start("second", waiter, second));
  first.request_stop();
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(endedCv.wait_for(lock, std::chrono::seconds(5), [&] { return ended.load() >= 1; }));
  }
  EXPECT_EQ(ended.load(), 1);
  EXPECT_FALSE(second.stop_requested());
  group.Stop();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_TRUE(second.stop_requested());
}

// A stop that arrives while the waiter is waking: the stop callback the wait registered then runs on
// the stopping thread while the waiter removes it, and a lost wake-up there hangs a shutdown for good.
TEST(StopWaitTest, StopsRacingTheWaitersWakeUpAlwaysEnd) {
  constexpr int kRounds = 500;
  std::atomic<int> round{0};
  auto run = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i, ++round) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::atomic<bool> waiting{false}, ended{false};
      std::jthread waiter([&, timed = i % 2 == 1](std::stop_token st) {
        std::unique_lock lock(mu);
        waiting = true;
        if (timed) {
          StoppableWaitFor(cv, lock, st, std::chrono::minutes(1), [] { return false; });
        } else {
          StoppableWait(cv, lock, st, [] { return false; });
        }
        ended = true;
      });
      while (!waiting) std::this_thread::yield();
      waiter.request_stop();
      waiter.join();
      if (!ended) ADD_FAILURE() << "round " << i << ": the waiter did not end on its stop";
    }
  });
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "a stop wait never returned, round " << round.load() << " of " << kRounds;
    std::abort();
  }
  run.get();
}

// Threads carry their task's name, so a thread list of the agent says what each one is; a name past
// what the system keeps is cut, not refused.
TEST(TaskGroupTest, EachTaskRunsUnderItsName) {
  std::mutex mu;
  std::map<std::string, std::string> seen;
  {
    TaskGroup group;
    for (const std::string name : {"watchNetwork", "RunLumarestAgent"})
      ASSERT_TRUE(group.Start(name, [&, name](std::stop_token) {
        std::lock_guard lock(mu);
        seen[name] = ThisThreadName();
      }));
    auto t = StartTask("tunnel-id read", [&](std::stop_token) {
      std::lock_guard lock(mu);
      seen["tunnel-id read"] = ThisThreadName();
    });
  }
  ASSERT_EQ(seen.size(), 3u);
  if (seen["watchNetwork"].empty()) GTEST_SKIP() << "this system keeps no thread names";
  EXPECT_EQ(seen["watchNetwork"], "watchNetwork");
  EXPECT_EQ(seen["tunnel-id read"], "tunnel-id read");
  const std::string cut = seen["RunLumarestAgent"];
  EXPECT_GE(cut.size(), 15u);
  EXPECT_EQ(std::string("RunLumarestAgent").substr(0, cut.size()), cut);
}

}  // namespace
}  // namespace lumarest::common
