#include "intern/client/text.h"

#include <gtest/gtest.h>

namespace lumarest::client {
namespace {

using namespace std::chrono_literals;

TEST(Text, PaddingCountsCharactersNotBytes) {
  EXPECT_EQ(PadRight("ab\xE2\x80\xA6", 5), "ab\xE2\x80\xA6  ");
  EXPECT_EQ(PadLeft("\xE2\x80\xA6", 3), "  \xE2\x80\xA6");
  EXPECT_EQ(PadLeft("toolong", 3), "toolong");
}

TEST(Text, EllipsisTrimsAndCutsAtCharacters) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"  short  ", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven char", 10, "eleven ch\xE2\x80\xA6"},
      // A multi-byte character is never split.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ellipsis(c.in, c.n), c.want) << c.in;
}

TEST(Text, TimeagoSteps) {
  common::TimePoint now = common::TimePoint(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(Timeago(common::TimePoint{}, now), "-");
  EXPECT_EQ(Timeago(now - 59s, now), "59s ago");
  EXPECT_EQ(Timeago(now - 187s, now), "3:07 ago");
  EXPECT_EQ(Timeago(now - 25min, now), "25m ago");
  EXPECT_EQ(Timeago(now - 4h, now), "4h ago");
  EXPECT_EQ(Timeago(now - 50h, now), "2d ago");
  auto old = Timeago(now - 24h * 30, now);
  EXPECT_EQ(old.size(), 10u);
  EXPECT_EQ(old[4], '/');
}

TEST(Text, TimeagoRoundsEachUnit) {
  const common::TimePoint now = common::TimePoint(std::chrono::seconds(1'700'000'000));
  struct Case {
    std::chrono::milliseconds ago;
    const char* want;
  } cases[] = {
      {0ms, "0s ago"},          {-5000ms, "0s ago"},       {499ms, "0s ago"},         {500ms, "1s ago"},
      {59'499ms, "59s ago"},    {59'600ms, "1:00 ago"},    {125'000ms, "2:05 ago"},   {599'499ms, "9:59 ago"},
      {599'600ms, "10m ago"},   {630'000ms, "11m ago"},    {629'000ms, "10m ago"},    {3'599'000ms, "60m ago"},
      {3'600'000ms, "1h ago"},  {5'400'000ms, "2h ago"},   {5'399'000ms, "1h ago"},   {86'399'000ms, "24h ago"},
      {86'400'000ms, "1d ago"}, {129'600'000ms, "2d ago"}, {604'799'000ms, "7d ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(Timeago(now - c.ago, now), c.want) << c.ago.count();
  EXPECT_EQ(Timeago(now - 7 * 24h, now).size(), 10u) << "exactly a week old: the date";
}

}  // namespace
}  // namespace lumarest::client
