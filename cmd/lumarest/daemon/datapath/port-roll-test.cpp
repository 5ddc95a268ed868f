#include "cmd/lumarest/daemon/datapath/port-roll.h"

#include <gtest/gtest.h>

namespace lumarest::daemon::datapath {
namespace {

using namespace std::chrono_literals;

class PortRollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearPortRollState();
    SetPortRollClockForTest(clock);
  }
  void TearDown() override {
    ClearPortRollState();
    SetPortRollClockForTest(nullptr);
  }
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
};

TEST_F(PortRollTest, ShouldRePortTable) {
  const auto now = clock->Now();
  const common::TimePoint none{};
  struct Case {
    const char* name;
    int initiations;
    common::TimePoint stall, signalSince;
    bool connected;
    bool want;
  } cases[] = {
      {"two initiations", 2, now - 120s, now - 120s, true, false},
      {"signal down", 3, now - 120s, now - 120s, false, false},
      {"signal 89 s", 3, now - 120s, now - 89s, true, false},
      {"stall 89 s", 5, now - 89s, now - 300s, true, false},
      {"no stall time", 3, none, now - 300s, true, false},
      {"no signal time", 3, now - 120s, none, true, false},
      {"3, stall 2 min, signal 90 s", 3, now - 120s, now - 90s, true, true},
      {"many, both old", 9, now - 1h, now - 1h, true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ShouldRePort(c.initiations, c.stall, c.signalSince, c.connected), c.want) << c.name;
}

TEST_F(PortRollTest, BackoffsGrowTenTwentyFortySixtyMinutes) {
  const std::string g = "hub-guid";
  auto d = PortRollAllowed(g);
  EXPECT_TRUE(d.allowed);  // no record: at once
  EXPECT_EQ(d.backoff, 0s);
  const common::Duration want[] = {10min, 20min, 40min, 60min, 60min};
  for (int roll = 1; roll <= 5; ++roll) {
    ASSERT_EQ(RecordPortRoll(g), roll);
    d = PortRollAllowed(g);
    EXPECT_FALSE(d.allowed) << roll;
    EXPECT_EQ(d.backoff, want[roll - 1]) << roll;
    clock->Advance(want[roll - 1] - 1s);
    EXPECT_FALSE(PortRollAllowed(g).allowed) << roll;
    clock->Advance(1s);
    d = PortRollAllowed(g);
    EXPECT_TRUE(d.allowed) << roll;
    EXPECT_EQ(d.sinceLast, want[roll - 1]);
  }
}

TEST_F(PortRollTest, HealthyResetsTheCountAndDisarmAndClearForget) {
  const std::string g = "hub-guid";
  RecordPortRoll(g);
  RecordPortRoll(g);
  ResetPortRollBackoff(g);
  auto d = PortRollAllowed(g);
  EXPECT_TRUE(d.allowed);  // fresh record: never rolled
  EXPECT_EQ(RecordPortRoll(g), 1);
  EXPECT_EQ(PortRollAllowed(g).backoff, 10min);

  DisarmPortRoll(g);
  EXPECT_TRUE(PortRollAllowed(g).allowed);
  EXPECT_EQ(RecordPortRoll(g), 1);
  RecordPortRoll("other");
  ClearPortRollState();
  EXPECT_TRUE(PortRollAllowed(g).allowed);
  EXPECT_TRUE(PortRollAllowed("other").allowed);
}

}  // namespace
}  // namespace lumarest::daemon::datapath
