#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmd/lumarest/daemon/upkeep/upkeep.h"
#include "intern/logging/logging.h"

namespace lumarest::daemon::upkeep {
namespace {

TEST(NetWatchTest, ANewAddressCountsOnlyWhenSeenTwiceAndTheOldOneReturnsAfterTwoGaps) {
  struct Case {
    std::vector<std::string> samples;
    std::vector<NetEvent> events;
  };
  const NetEvent N = NetEvent::kNone, C = NetEvent::kChange, R = NetEvent::kReturn;
  const std::vector<Case> cases = {
      {{"A", "A", "B", "A"}, {N, N, N, N}},
      {{"A", "B", "B"}, {N, N, C}},
      {{"A", "", "", "A"}, {N, N, N, R}},
      {{"A", "", "A"}, {N, N, N}},
      {{"A", "B", "C", "C"}, {N, N, N, C}},
      {{"A", "", "B", "B"}, {N, N, N, C}},
      {{"", "", "A", "A"}, {N, N, N, N}},  // the first address only sets the current one
      {{"A", "B", "", "B"}, {N, N, N, N}},  // a gap clears the candidate
  };
  for (const auto& c : cases) {
    netWatch w;
    std::vector<NetEvent> got;
    for (const auto& s : c.samples) got.push_back(w.Feed(s));
    EXPECT_EQ(got, c.events) << ::testing::PrintToString(c.samples);
  }
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::UpdateSettings("info", {"daemon"});
    logging::SetSinkForTest([this](const std::string& line) {
      std::lock_guard lock(mu_);
      const auto at = line.find("Network change");
      if (at == std::string::npos) return;
      std::string text = line.substr(at);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      lines_.push_back(text);
    });
  }
  void TearDown() override { logging::ResetForTest(); }

  WatchDeps Deps() {
    return WatchDeps{
        .localAddr = [this] {
          std::lock_guard lock(mu_);
          ++samples_;
          return address_;
        },
        .meshUp = [this] { return meshUp_.load(); },
        .reconnect = [this] { ++reconnects_; },
        .retest =
            [this](const std::string& filter) {
              std::unique_lock lock(mu_);
              filters_.push_back(filter);
              cv_.wait(lock, [this] { return !holdRetest_; });
            },
    };
  }
  // Feeds the addresses one sample each, 2 s apart, each reaction finished before the next sample.
  void Feed(NetworkWatcher& w, const std::vector<std::string>& addresses) {
    for (const auto& a : addresses) {
      {
        std::lock_guard lock(mu_);
        address_ = a;
      }
      clock_.Advance(kWatchInterval);
      w.Sample();
      w.JoinReactions();
    }
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  common::ManualClock clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool holdRetest_ = false;
  std::string address_;
  int samples_ = 0;
  std::atomic<bool> meshUp_{true};
  std::atomic<int> reconnects_{0};
  std::vector<std::string> filters_, lines_;
};

TEST_F(WatcherTest, ReactsToAChangeWithReconnectAndToAReturnWithRetestOnly) {
  NetworkWatcher w(clock_, Deps());
  Feed(w, {"A", "A", "B", "A"});
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(reconnects_, 0);

  Feed(w, {"B", "B"});
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"Network change: local address A -> B, reconnecting and re-testing peers"}));
  EXPECT_EQ(reconnects_, 1);
  EXPECT_EQ(filters_, (std::vector<std::string>{""}));

  clock_.Advance(60s);
  Feed(w, {"", "", "B"});
  EXPECT_EQ(Lines().back(), "Network change: local address B back, re-testing peers");
  EXPECT_EQ(reconnects_, 1);
  EXPECT_EQ(filters_.size(), 2u);
}

TEST_F(WatcherTest, ASecondChangeWithin30SecondsOnlyRetests) {
  NetworkWatcher w(clock_, Deps());
  Feed(w, {"A", "B", "B", "C", "C"});
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Network change: local address A -> B, reconnecting and re-testing peers",
                         "Network change: local address C back, re-testing peers"}));
  EXPECT_EQ(reconnects_, 1);
  EXPECT_EQ(filters_.size(), 2u);
  clock_.Advance(30s);
  Feed(w, {"D", "D"});
  EXPECT_EQ(Lines().back(), "Network change: local address C -> D, reconnecting and re-testing peers");
  EXPECT_EQ(reconnects_, 2);
}

TEST_F(WatcherTest, SilentWhileTheMeshIsDownAndWhileAReactionRuns) {
  NetworkWatcher w(clock_, Deps());
  meshUp_ = false;
  Feed(w, {"A", "B", "B"});
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(samples_, 0);  // not even asked

  meshUp_ = true;
  Feed(w, {"A"});
  {
    std::lock_guard lock(mu_);
    holdRetest_ = true;
    address_ = "B";
  }
  w.Sample();
  w.Sample();  // the change
  ASSERT_TRUE(w.Busy());
  const int before = samples_;
  w.Sample();  // skipped: the reaction still runs
  EXPECT_EQ(samples_, before);
  {
    std::lock_guard lock(mu_);
    holdRetest_ = false;
  }
  cv_.notify_all();
  w.JoinReactions();
  EXPECT_FALSE(w.Busy());
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(WatcherTest, TheLoopSamplesEveryTwoSecondsAndEndsWithItsStop) {
  NetworkWatcher w(clock_, Deps());
  std::stop_source exit, stop;
  std::thread t([&] { w.Run(exit.get_token(), stop.get_token()); });
  for (int i = 1; i <= 3; ++i) {
    // Parked in its sleep (it has left the previous one once its sample is counted).
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    {
      std::lock_guard lock(mu_);
      EXPECT_EQ(samples_, i - 1);
    }
    clock_.Advance(kWatchInterval);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mu_);
        if (samples_ == i) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mu_);
    ASSERT_EQ(samples_, i);
  }
  stop.request_stop();
  t.join();

  // A closed exit ends it at the next wake.
  NetworkWatcher w2(clock_, Deps());
  std::stop_source exit2, stop2;
  std::thread t2([&] { w2.Run(exit2.get_token(), stop2.get_token()); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  exit2.request_stop();
  clock_.Advance(kWatchInterval);
  t2.join();
  std::lock_guard lock(mu_);
  EXPECT_EQ(samples_, 3);
}

TEST(HubLocalAddrTest, TheSourceAddressTowardAnEndpoint) {
  EXPECT_EQ(LocalAddrToward("127.0.0.1:51820"), "127.0.0.1");
  EXPECT_EQ(LocalAddrToward(""), "");
  EXPECT_EQ(LocalAddrToward("not-an-address:1"), "");  // never a name lookup
  EXPECT_EQ(LocalAddrToward("127.0.0.1"), "");
}

}  // namespace
}  // namespace lumarest::daemon::upkeep
