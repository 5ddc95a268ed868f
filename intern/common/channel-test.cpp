#include "intern/common/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "intern/common/stop-wait.h"

namespace lumarest::common {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, SendNeverBlocksAndDropsWhenFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(ChannelTest, ReceiveUntilEndsAtManualDeadline) {
  ManualClock clock;
  Channel<int> ch(1);
  std::optional<int> got = 42;
  std::thread waiter([&] { got = ch.ReceiveUntil(clock, clock.Now() + 15s); });
  std::this_thread::sleep_for(20ms);
  clock.Advance(15s);
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(ChannelTest, ReceiveUntilGetsValueSentMeanwhile) {
  ManualClock clock;
  Channel<int> ch(1);
  std::optional<int> got;
  std::thread waiter([&] { got = ch.ReceiveUntil(clock, clock.Now() + 15s); });
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ch.TrySend(5));
  waiter.join();
  EXPECT_EQ(got, 5);
}

TEST(ChannelTest, CloseWakesWaitersAndRefusesSends) {
  Channel<int> ch(4);
  std::optional<int> got = 1;
  std::thread waiter([&] { got = ch.Receive(); });
  std::this_thread::sleep_for(10ms);
  ch.Close();
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(ch.TrySend(1));
}

// Stop requests race the waiter's own start-up on purpose: a lost wake-up hangs the test.
TEST(ChannelTest, AStopRequestAlwaysEndsAWait) {
  for (int i = 0; i < 300; ++i) {
    Channel<int> ch(1);
    std::jthread waiter([&](std::stop_token stop) { EXPECT_EQ(ch.Receive(stop), std::nullopt); });
    if (i % 2) std::this_thread::yield();
    waiter.request_stop();
  }
}

TEST(ManualClockTest, AStopRequestAlwaysEndsASleep) {
  ManualClock clock;
  for (int i = 0; i < 300; ++i) {
    std::jthread sleeper([&](std::stop_token stop) { EXPECT_FALSE(clock.SleepUntil(clock.Now() + 1h, stop)); });
    if (i % 2) std::this_thread::yield();
    sleeper.request_stop();
  }
}

TEST(StopWatchTest, RunsOnceTheStopIsRequestedAndNeverAfterItsEnd) {
  for (int i = 0; i < 100; ++i) {
    std::stop_source src;
    std::atomic<int> runs{0};
    {
      StopWatch watch("test", src.get_token(), [&] { ++runs; }, 1ms);
      if (i % 2) std::this_thread::yield();
      src.request_stop();
      while (runs == 0) std::this_thread::yield();
    }
    EXPECT_EQ(runs, 1);
  }
  std::stop_source src;
  std::atomic<int> runs{0};
  {
    StopWatch watch("test", src.get_token(), [&] { ++runs; });
  }
  src.request_stop();
  EXPECT_EQ(runs, 0);
  // A stop requested before the watch began still runs it.
  {
    StopWatch watch("test", src.get_token(), [&] { ++runs; });
    while (runs == 0) std::this_thread::yield();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace lumarest::common
