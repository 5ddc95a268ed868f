#include "intern/common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lumarest::common {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, TimersFireInOrderOnlyWhenAdvancedPastTheirDeadline) {
  ManualClock clock;
  std::vector<int> fired;
  clock.AfterFunc(3s, [&] { fired.push_back(3); });
  clock.AfterFunc(1s, [&] { fired.push_back(1); });
  auto cancelled = clock.AfterFunc(2s, [&] { fired.push_back(2); });
  EXPECT_TRUE(clock.Cancel(cancelled));
  clock.Advance(999ms);
  EXPECT_TRUE(fired.empty());
  clock.Advance(1ms);
  EXPECT_EQ(fired, std::vector<int>({1}));
  clock.Advance(5s);
  EXPECT_EQ(fired, std::vector<int>({1, 3}));
  EXPECT_FALSE(clock.Cancel(cancelled));
}

TEST(ManualClockTest, TimerScheduledByATimerWithinTheSpanFiresAtItsOwnTime) {
  ManualClock clock;
  auto start = clock.Now();
  std::vector<Duration> at;
  clock.AfterFunc(1s, [&] {
    at.push_back(clock.Now() - start);
    clock.AfterFunc(1s, [&] { at.push_back(clock.Now() - start); });
  });
  clock.Advance(10s);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[0], Duration(1s));
  EXPECT_EQ(at[1], Duration(2s));
  EXPECT_EQ(clock.Now() - start, Duration(10s));
}

TEST(ManualClockTest, SleeperWakesWhenClockPassesDeadlineOrOnStop) {
  ManualClock clock;
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = clock.SleepFor(30s) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(29s);
  EXPECT_EQ(result.load(), -1);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_EQ(result.load(), 1);

  std::stop_source stop;
  std::thread stopped([&] { result = clock.SleepFor(1h, stop.get_token()) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(ManualClockTest, StopRacingASleeperNeverDeadlocks) {
  ManualClock clock;
  for (int i = 0; i < 200; ++i) {
    std::stop_source stop;
    std::thread sleeper([&] { clock.SleepFor(1h, stop.get_token()); });
    if (i % 2) clock.WaitForSleepers(1);
    stop.request_stop();
    sleeper.join();
  }
}

TEST(RealClockTest, AfterFuncRunsAndCancelPreventsIt) {
  auto clock = RealClock();
  std::atomic<bool> ran{false}, cancelledRan{false};
  auto id = clock->AfterFunc(1h, [&] { cancelledRan = true; });
  EXPECT_TRUE(clock->Cancel(id));
  clock->AfterFunc(1ms, [&] { ran = true; });
  for (int i = 0; i < 2000 && !ran; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(cancelledRan.load());
}

}  // namespace
}  // namespace lumarest::common
