#include "pkg/peer/peer.h"

#include <gtest/gtest.h>

namespace lumarest::peer {
namespace {

using std::chrono::seconds;

TEST(HubOnlineTest, WindowByServerClock) {
  const common::TimePoint now(seconds(1'700'000'000));
  struct Case {
    seconds offset;
    seconds ago;  // contact this long before now
    bool want;
  } cases[] = {
      {seconds(0), seconds(300), true},  {seconds(0), seconds(301), false}, {seconds(60), seconds(240), true},
      {seconds(60), seconds(241), false}, {seconds(0), seconds(-50), true},  // future contact
      {seconds(-100), seconds(400), true},
  };
  for (const auto& c : cases) {
    SetClockOffset(c.offset);
    EXPECT_EQ(HubOnline(now - c.ago, now), c.want) << "offset " << c.offset.count() << " ago " << c.ago.count();
  }
  SetClockOffset(seconds(0));
  EXPECT_TRUE(HubOnline(common::TimePoint{}, now));  // never reported
  EXPECT_TRUE(HubOnline(common::TimePoint{}));
}

}  // namespace
}  // namespace lumarest::peer
