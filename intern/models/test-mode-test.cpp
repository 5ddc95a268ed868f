#include "intern/models/test-mode.h"

#include <gtest/gtest.h>

#include "intern/models/store-test-support.h"

namespace lumarest::models {
namespace {

using namespace std::chrono_literals;

class TestModeTest : public testing::StoreTest {
 protected:
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::vector<std::map<std::string, TestModeRoutingState>> restored_;
  TestModeManager m_{clock_};
  void InstallHook() {
    m_.SetRestoreRoutingFunc([this](const std::map<std::string, TestModeRoutingState>& s) { restored_.push_back(s); });
  }
};

TEST_F(TestModeTest, TwoModesExpireInOrderEachRestoredOnce) {
  InstallHook();
  const auto start = clock_->Now();
  m_.SetTestMode("alice.home.pc", "direct", 30, "guid-b");
  m_.StoreRoutingState("alice.home.pc", "direct");
  m_.SetTestMode("bob.work.pc", "relay", 10, "guid-a");
  m_.StoreRoutingState("bob.work.pc", "relay");
  common::TimePoint at;
  ASSERT_TRUE(m_.TimerArmedForTest(&at));
  EXPECT_EQ(at, start + 10s) << "one timer, at the earliest expiry";
  EXPECT_EQ(clock_->PendingTimers(), 1u);
  EXPECT_TRUE(Logged("conn - alice - test mode set (type=direct, 30s, expires "));

  clock_->Advance(10s);
  ASSERT_EQ(restored_.size(), 1u);
  EXPECT_EQ(restored_[0], (std::map<std::string, TestModeRoutingState>{{"bob.work.pc", {"relay", kStateRelayed}}}));
  EXPECT_TRUE(Logged("Test mode expired for peer bob.work.pc (type: relay)"));
  EXPECT_TRUE(Logged("Cleaned up 1 expired test modes, 1 remaining"));
  ASSERT_TRUE(m_.TimerArmedForTest(&at));
  EXPECT_EQ(at, start + 30s) << "re-armed for the later one";
  EXPECT_TRUE(m_.IsInTestMode("alice.home.pc"));

  clock_->Advance(20s);
  ASSERT_EQ(restored_.size(), 2u);
  EXPECT_EQ(restored_[1].count("alice.home.pc"), 1u);
  EXPECT_TRUE(Logged("Cleaned up 1 expired test modes, 0 remaining"));
  EXPECT_FALSE(m_.TimerArmedForTest());
  EXPECT_EQ(clock_->PendingTimers(), 0u);
}

TEST_F(TestModeTest, WithoutHookWarnsOncePerPass) {
  m_.SetTestMode("a.b.c", "direct", 5, "x");
  m_.StoreRoutingState("a.b.c", "direct");
  clock_->Advance(6s);
  EXPECT_EQ(Count("No restoration function registered - expired test modes not restored"), 1);
}

TEST_F(TestModeTest, ExpiredWithoutRoutingStateIsRemovedSilently) {
  InstallHook();
  m_.SetTestMode("a.b.c", "direct", 5, "x");
  clock_->Advance(5s);
  EXPECT_FALSE(m_.GetTestMode("a.b.c"));
  EXPECT_TRUE(restored_.empty());
  EXPECT_FALSE(Logged("Cleaned up"));
  EXPECT_TRUE(Logged("Test mode expired for peer a.b.c"));
}

TEST_F(TestModeTest, ZeroSecondsExpiresByAnImmediatePass) {
  InstallHook();
  m_.StoreRoutingState("z.b.c", "relay");
  m_.SetTestMode("z.b.c", "relay", 0, "x");
  EXPECT_FALSE(m_.IsInTestMode("z.b.c"));
  m_.WaitForPassesForTest();
  ASSERT_EQ(restored_.size(), 1u);
  EXPECT_EQ(restored_[0].count("z.b.c"), 1u);
  EXPECT_EQ(clock_->PendingTimers(), 0u);
}

TEST_F(TestModeTest, ClearingTheOnlyModeStopsTheTimerAndRestoresNothing) {
  InstallHook();
  m_.SetTestMode("a.b.c", "direct", 10, "x");
  m_.StoreRoutingState("a.b.c", "direct");
  EXPECT_TRUE(m_.ClearTestMode("a.b.c"));
  EXPECT_FALSE(m_.ClearTestMode("a.b.c"));
  EXPECT_FALSE(m_.TimerArmedForTest());
  EXPECT_EQ(clock_->PendingTimers(), 0u);
  clock_->Advance(20s);
  EXPECT_TRUE(restored_.empty());
}

TEST_F(TestModeTest, ExpiryIsSeenBeforeThePassRuns) {
  m_.SetTestMode("a.b.c", "direct", 10, "x");
  clock_->Set(clock_->Now() + 10s);  // moves time without firing timers
  EXPECT_FALSE(m_.IsInTestMode("a.b.c"));
  EXPECT_FALSE(m_.GetTestMode("a.b.c"));
}

TEST_F(TestModeTest, ReplacingAModeKeepsOneTimer) {
  const auto start = clock_->Now();
  m_.SetTestMode("a.b.c", "direct", 30, "x");
  m_.SetTestMode("a.b.c", "direct", 5, "x");
  common::TimePoint at;
  ASSERT_TRUE(m_.TimerArmedForTest(&at));
  EXPECT_EQ(at, start + 5s);
  EXPECT_EQ(clock_->PendingTimers(), 1u);
  auto st = m_.GetTestMode("a.b.c");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Duration, 5);
  EXPECT_EQ(st->RequestedBy, "x");
  EXPECT_TRUE(st->IsActive);
}

TEST_F(TestModeTest, ShortNodeIDsInLogLines) {
  struct Case {
    std::string id, shown;
  } cases[] = {{"alice.home.pc", "alice"}, {"solo", "solo"}, {"", "unknown"}};
  for (const auto& c : cases) {
    m_.SetTestMode(c.id, "local", 60, "x");
    EXPECT_TRUE(Logged("conn - " + c.shown + " - test mode set (type=local, 60s")) << c.id;
  }
}

TEST_F(TestModeTest, ShutdownAndClearAllForgetEverything) {
  InstallHook();
  m_.SetTestMode("a.b.c", "direct", 10, "x");
  m_.StoreRoutingState("a.b.c", "direct");
  m_.ClearAll();
  EXPECT_FALSE(m_.IsInTestMode("a.b.c"));
  EXPECT_TRUE(m_.TimerArmedForTest()) << "ClearAll leaves the timer";
  m_.SetTestMode("d.e.f", "direct", 10, "x");
  m_.Shutdown();
  EXPECT_FALSE(m_.TimerArmedForTest());
  EXPECT_EQ(clock_->PendingTimers(), 0u);
  EXPECT_TRUE(Logged("Test mode manager shutdown"));
  clock_->Advance(20s);
  EXPECT_TRUE(restored_.empty());
  m_.SetTestMode("g.h.i", "direct", 10, "x");
  EXPECT_TRUE(m_.IsInTestMode("g.h.i")) << "usable after shutdown";
}

TEST_F(TestModeTest, HookMayCallTheManager) {
  m_.SetRestoreRoutingFunc([this](const std::map<std::string, TestModeRoutingState>& s) {
    for (const auto& [id, st] : s) m_.SetTestMode(id + ".again", st.TestType, 5, "hook");
  });
  m_.SetTestMode("a.b.c", "direct", 5, "x");
  m_.StoreRoutingState("a.b.c", "direct");
  clock_->Advance(5s);
  EXPECT_TRUE(m_.IsInTestMode("a.b.c.again"));
}

}  // namespace
}  // namespace lumarest::models
