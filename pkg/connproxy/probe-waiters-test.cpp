#include "pkg/connproxy/probe-waiters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/connproxy/test-util.h"

namespace lumarest::connproxy {
namespace {

using testutil::WaitFor;
using namespace std::chrono_literals;

TEST(ProbeWaitersTest, DispatchTimeoutAndUnmatched) {
  auto clock = std::make_shared<common::ManualClock>();
  std::mutex mu;
  std::vector<ProbeResult> unmatched;
  auto waiters = ProbeWaiters::New(
      [&](const ProbeResult& r) {
        std::lock_guard lock(mu);
        unmatched.push_back(r);
      },
      clock);
  ProbeChannel ch(8);
  std::thread runner([&] { waiters->Run(ch); });

  Nonce a = GenerateNonce(), b = GenerateNonce();
  auto wa = waiters->Register(a);
  ASSERT_TRUE(ch.TrySend(ProbeResult{"1.2.3.4:5", a, "g", 1ms, true, true}));
  auto [ra, oka] = wa->Wait(5s);
  EXPECT_TRUE(oka);
  EXPECT_EQ(ra.endpoint, "1.2.3.4:5");

  auto wb = waiters->Register(b);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    auto [rb, okb] = wb->Wait(5s);
    EXPECT_FALSE(okb);
    done = true;
  });
  // The waiter reads the manual clock: move it on until the waiter gives up.
  while (!done) {
    clock->Advance(1s);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  waiter.join();
  ASSERT_TRUE(ch.TrySend(ProbeResult{"late", b, "g", 1ms, true, true}));
  ASSERT_TRUE(ch.TrySend(ProbeResult{"again", a, "g", 1ms, true, true}));
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return unmatched.size() == 2;
  }));
  ch.Close();
  runner.join();
  EXPECT_EQ(unmatched[0].endpoint, "late");
  EXPECT_EQ(unmatched[1].endpoint, "again");
}

// The manual clock never moves: only the stop can end these waits. It races the waiters' start-up
// on purpose, so that some register before it and some after.
TEST(ProbeWaitersTest, StopEndsEveryWaitAtOnceAndLaterOnesAtTheirStart) {
  auto clock = std::make_shared<common::ManualClock>();
  for (int i = 0; i < 50; ++i) {
    auto waiters = ProbeWaiters::New([](const ProbeResult&) {}, clock);
    std::vector<std::thread> threads;
    for (int k = 0; k < 3; ++k)
      threads.emplace_back([&] { EXPECT_FALSE(waiters->Register(GenerateNonce())->Wait(1h).second); });
    if (i % 2) std::this_thread::yield();
    waiters->Stop();
    for (auto& t : threads) t.join();
  }
}

}  // namespace
}  // namespace lumarest::connproxy
