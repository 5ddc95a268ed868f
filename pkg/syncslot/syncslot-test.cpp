#include "pkg/syncslot/syncslot.h"

#include <gtest/gtest.h>

namespace lumarest::syncslot {
namespace {

using std::chrono::seconds;

TEST(WaitOffsetTest, NextSlotAtLeastHalfAnInterval) {
  struct Case {
    seconds offset, interval, now, want;
  } cases[] = {
      {seconds(10), seconds(60), seconds(1000), seconds(30)},
      {seconds(10), seconds(60), seconds(1005), seconds(85)},
      {seconds(10), seconds(0), seconds(1000), seconds(0)},
      {seconds(70), seconds(60), seconds(1000), seconds(30)},    // offset beyond the interval wraps
      {seconds(-50), seconds(60), seconds(1000), seconds(30)},   // negative offset wraps too
      {seconds(40), seconds(60), seconds(1000), seconds(60)},    // exactly on the slot: a whole interval
      {seconds(0), seconds(60), seconds(-20), seconds(80)},      // before the epoch
  };
  for (const auto& c : cases)
    EXPECT_EQ(WaitOffset(c.offset, c.interval, common::TimePoint(c.now)), c.want)
        << c.offset.count() << " " << c.interval.count() << " " << c.now.count();
  EXPECT_EQ(WaitOffset(seconds(5), common::Duration(-3), common::TimePoint(seconds(7))), common::Duration(-3));
}

}  // namespace
}  // namespace lumarest::syncslot
