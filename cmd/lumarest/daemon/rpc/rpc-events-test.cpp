#include "cmd/lumarest/daemon/rpc/rpc-events.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "cmd/lumarest/daemon/rpc/rpc-test-support.h"
#include "intern/rpcclient/client.h"

namespace lumarest::daemonrpc {
namespace {

using namespace std::chrono_literals;

// The waiter has armed its timer once the manual clock holds it.
bool WaitForTimers(const common::ManualClock& clock, std::size_t n) {
  auto giveUp = std::chrono::steady_clock::now() + 5s;
  while (clock.PendingTimers() < n) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(EventQueueTest, HoldsTwoEventsAndDropsFurtherOnesWithoutBlocking) {
  auto clock = std::make_shared<common::ManualClock>();
  EventQueue q(clock);
  EXPECT_TRUE(q.Emit(kEventSyncComplete));
  EXPECT_TRUE(q.Emit(kEventVdevChanged));
  EXPECT_FALSE(q.Emit("third"));
  EXPECT_EQ(q.WaitForEvent(), kEventSyncComplete);
  EXPECT_EQ(q.WaitForEvent(), kEventVdevChanged);
  // The third is lost: the next waiter gets nothing until its 15 seconds are up.
  auto next = std::async(std::launch::async, [&] { return q.WaitForEvent(); });
  ASSERT_TRUE(WaitForTimers(*clock, 1));
  clock->Advance(15s - 1ms);
  EXPECT_EQ(next.wait_for(20ms), std::future_status::timeout);
  clock->Advance(1ms);
  EXPECT_EQ(next.get(), kEventTimeout);
}

TEST(EventQueueTest, AnEventGoesToExactlyOneOfSeveralWaiters) {
  auto clock = std::make_shared<common::ManualClock>();
  EventQueue q(clock);
  auto a = std::async(std::launch::async, [&] { return q.WaitForEvent(); });
  auto b = std::async(std::launch::async, [&] { return q.WaitForEvent(); });
  ASSERT_TRUE(WaitForTimers(*clock, 2));
  q.Emit(kEventSyncComplete);
  // The one that took it stops its timer.
  auto giveUp = std::chrono::steady_clock::now() + 5s;
  while (clock->PendingTimers() != 1 && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  clock->Advance(15s);
  std::multiset<std::string> got{a.get(), b.get()};
  EXPECT_EQ(got, (std::multiset<std::string>{kEventSyncComplete, kEventTimeout}));
  EXPECT_EQ(q.Pending(), 0u);
}

TEST(EventQueueTest, AnInterruptedQueueAnswersEveryWaiterAtOnce) {
  auto clock = std::make_shared<common::ManualClock>();
  EventQueue q(clock);
  auto waiting = std::async(std::launch::async, [&] { return q.WaitForEvent(); });
  ASSERT_TRUE(WaitForTimers(*clock, 1));
  q.Interrupt();
  EXPECT_EQ(waiting.get(), kEventTimeout);
  // Later waiters do not wait either, and leave no timer behind.
  q.Emit(kEventSyncComplete);
  EXPECT_EQ(q.WaitForEvent(), kEventTimeout);
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

class WaitForEventTest : public testing::PipeServerTest {};

TEST_F(WaitForEventTest, CallersCollectQueuedEventsAndOtherwiseGetTimeoutAfterFifteenSeconds) {
  auto clock = std::make_shared<common::ManualClock>();
  auto queue = std::make_shared<EventQueue>(clock);
  RegisterEventMethods(*methods_, queue);
  StartServer();
  queue->Emit(kEventSyncComplete);
  queue->Emit(kEventVdevChanged);
  queue->Emit(kEventSyncComplete);  // lost
  rpcclient::RPCClient client;
  auto call = [&] { return client.ElevateCallWithTimeout("Daemon.WaitForEvent", {{"ignored", true}}, pipe_, 20s); };
  auto first = call();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*rpcclient::Get<std::string>(*first, "Type"), kEventSyncComplete);
  auto second = call();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*rpcclient::Get<std::string>(*second, "Type"), kEventVdevChanged);

  auto third = std::async(std::launch::async, call);
  ASSERT_TRUE(WaitForTimers(*clock, 1));
  clock->Advance(15s);
  auto r = third.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*rpcclient::Get<std::string>(*r, "Type"), kEventTimeout);
}

TEST(EmitEventTest, PostsToTheAgentQueue) {
  // The agent's queue is process-wide: drain what earlier tests may have left.
  auto q = AgentEvents();
  while (q->Pending() > 0) q->WaitForEvent(1ms);
  EmitEvent(kEventVdevChanged);
  EXPECT_EQ(q->Pending(), 1u);
  EXPECT_EQ(q->WaitForEvent(), kEventVdevChanged);
}

}  // namespace
}  // namespace lumarest::daemonrpc
