#include "intern/common/channel.h"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace lumarest::common
