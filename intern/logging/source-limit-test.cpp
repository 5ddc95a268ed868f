#include "intern/logging/source-limit.h"

#include <gtest/gtest.h>

namespace lumarest::logging {
namespace {

using namespace std::chrono;

struct FakeTime {
  system_clock::time_point now{seconds(1797363901)};
  std::function<system_clock::time_point()> Source() {
    return [this] { return now; };
  }
};

TEST(SourceLimiterTest, OneLineAMinutePerSenderWithTheCountHeldBack) {
  FakeTime t;
  SourceLimiter lim(minutes(1), t.Source());
  EXPECT_EQ(lim.Admit("10.0.0.1"), 0u);
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(lim.Admit("10.0.0.1").has_value());
  // Another sender is not held back by the first.
  EXPECT_EQ(lim.Admit("10.0.0.2"), 0u);
  t.now += seconds(59);
  EXPECT_FALSE(lim.Admit("10.0.0.1").has_value());
  t.now += seconds(1);
  EXPECT_EQ(lim.Admit("10.0.0.1"), 501u);
  EXPECT_FALSE(lim.Admit("10.0.0.1").has_value());
  EXPECT_EQ(SourceLimiter::HeldBackNote(0), "");
  EXPECT_EQ(SourceLimiter::HeldBackNote(1), " (1 similar line held back)");
  EXPECT_EQ(SourceLimiter::HeldBackNote(501), " (501 similar lines held back)");
}

TEST(SourceLimiterTest, ManySendersStayBounded) {
  FakeTime t;
  SourceLimiter lim(minutes(1), t.Source(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(lim.Admit("10.0.0." + std::to_string(i)), 0u);
  // Past the bound new senders share one allowance.
  EXPECT_EQ(lim.Admit("10.0.1.1"), 0u);
  EXPECT_FALSE(lim.Admit("10.0.1.2").has_value());
  EXPECT_LE(lim.SourcesForTest(), 5u);
  // Once the first senders have been quiet an interval, they are forgotten to make room.
  t.now += minutes(2);
  for (int i = 0; i < 100; ++i) lim.Admit("10.0.2." + std::to_string(i));
  EXPECT_LE(lim.SourcesForTest(), 5u);
}

TEST(SourceHostTest, AddressWithoutPort) {
  EXPECT_EQ(SourceHost("192.0.2.7:51820"), "192.0.2.7");
  EXPECT_EQ(SourceHost("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(SourceHost("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(SourceHost("192.0.2.7"), "192.0.2.7");
}

}  // namespace
}  // namespace lumarest::logging
