#include <gtest/gtest.h>

#include <future>

#include "intern/signal/fake-env-test.h"
#include "intern/signal/signal.h"

namespace lumarest::signal {
namespace {

using namespace std::chrono_literals;
using testing::AnswerAuth;
using testing::Eventually;
using testing::FakeEnv;
using testing::Frame;
using testing::HubConn;
using testing::LogCapture;

class ServiceTest : public ::testing::Test {
 protected:
  void TearDown() override { svc.Stop(); }

  std::shared_ptr<HubConn> ConnectNow() {
    auto f = std::async(std::launch::async, [&] { return svc.ConnectOnce(); });
    auto hub = env.dialer.Accept();
    EXPECT_NE(hub, nullptr);
    if (!hub) return nullptr;
    AnswerAuth(*hub);
    EXPECT_TRUE(f.get());
    return hub;
  }
  // The supervisor's next connection, authenticated.
  std::shared_ptr<HubConn> AcceptNext() {
    auto hub = env.dialer.Accept();
    EXPECT_NE(hub, nullptr);
    if (!hub) return nullptr;
    AnswerAuth(*hub);
    EXPECT_TRUE(Eventually([&] { return svc.IsConnected(); }));
    return hub;
  }
  // Waits until the supervisor has dialled n times and sleeps again.
  void Parked(std::size_t dials) {
    ASSERT_TRUE(Eventually([&] { return env.dialer.Dials() == dials && env.clock->Sleepers() == 1; })) << dials;
  }
  // The next dial comes exactly d after the supervisor parked.
  void NextDialAfter(common::Duration d) {
    const auto before = env.dialer.Dials();
    Parked(before);
    env.clock->Advance(d - 1ms);
    std::this_thread::sleep_for(15ms);
    ASSERT_EQ(env.dialer.Dials(), before) << "early, gap " << std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    env.clock->Advance(1ms);
    ASSERT_TRUE(Eventually([&] { return env.dialer.Dials() == before + 1; }));
  }

  // Moves the clock a second at a time until a waiter that started on another thread gives up.
  template <typename F>
  void AdvanceUntilReady(F& f) {
    for (int i = 0; i < 60 && f.wait_for(5ms) != std::future_status::ready; ++i) env.clock->Advance(1s);
  }

  LogCapture logs;
  FakeEnv env;
  SignalService svc{env.Make()};
};

TEST_F(ServiceTest, RetriesOneSecondAfterADropThenBacksOff) {
  for (double r : {0.0, 0.999999}) {
    SCOPED_TRACE(r);
    env.random = r;
    env.dialer.Refuse(false);
    svc.StartSignalClient();
    auto hub = AcceptNext();
    env.dialer.Refuse(true);
    hub->CloseWith(netwk::kWsCloseGoingAway);
    ASSERT_TRUE(Eventually([&] { return !svc.IsConnected(); }));
    NextDialAfter(1s);
    const int lo[] = {2, 4, 8, 16, 30, 30}, hi[] = {3, 7, 15, 31, 59, 59};
    for (int i = 0; i < 6; ++i) NextDialAfter(std::chrono::seconds(r == 0.0 ? lo[i] : hi[i]));
    svc.Stop();
  }
  EXPECT_TRUE(logs.Has("[D] signal - connect failed (internet down): websocket dial failed: dial tcp"));
  EXPECT_TRUE(logs.Has("[D] signal - Reconnecting in 2s (attempt 2)"));
}

TEST_F(ServiceTest, AMessageThatNeverEndsIsDroppedAtItsDeadlineAndTheChannelComesBack) {
  svc.StartSignalClient();
  auto hub = AcceptNext();
  ASSERT_NE(hub, nullptr);
  hub->BeginMessage();
  for (int i = 0; i < 4; ++i) {
    env.clock->Advance(10s);
    hub->SendPong();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(svc.IsConnected());
  env.clock->Advance(5s);
  ASSERT_TRUE(Eventually([&] { return !svc.IsConnected(); }));
  NextDialAfter(1s);
  auto again = AcceptNext();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(svc.IsConnected());
}

TEST_F(ServiceTest, ReconnectSyncIsSpreadAndRateLimited) {
  std::atomic<int> syncs{0};
  svc.SetHooks(Hooks{.ReconnectSyncHook = [&] { ++syncs; }});
  env.random = 0.5;
  svc.StartSignalClient();
  auto hub = AcceptNext();
  env.clock->Advance(6s);
  EXPECT_EQ(syncs.load(), 0);  // not after the first connection

  hub->CloseWith(netwk::kWsCloseNormal);
  Parked(1);
  env.clock->Advance(1s);
  hub = AcceptNext();
  ASSERT_TRUE(Eventually([&] { return logs.Has("[D] signal - reconnected, syncing in 2.500s"); }));
  env.clock->Advance(2499ms);
  EXPECT_EQ(syncs.load(), 0);
  env.clock->Advance(1ms);
  EXPECT_EQ(syncs.load(), 1);

  // Within 20 s of the last one: none.
  hub->CloseWith(netwk::kWsCloseNormal);
  Parked(2);
  env.clock->Advance(1s);
  hub = AcceptNext();
  env.clock->Advance(6s);
  EXPECT_EQ(syncs.load(), 1);

  env.clock->Advance(14s);
  hub->CloseWith(netwk::kWsCloseNormal);
  Parked(3);
  env.clock->Advance(1s);
  hub = AcceptNext();
  ASSERT_TRUE(Eventually([&] { return env.clock->PendingTimers() >= 2; }));
  env.clock->Advance(2500ms);
  EXPECT_EQ(syncs.load(), 2);
}

TEST_F(ServiceTest, TwoReconnectsLeaveOneWake) {
  svc.StartSignalClient();
  auto hub = AcceptNext();
  env.dialer.Refuse(true);
  svc.Reconnect();
  svc.Reconnect();
  // The first wake ends the back-off at once, the second was dropped.
  ASSERT_TRUE(Eventually([&] { return env.dialer.Dials() == 2; }));
  EXPECT_TRUE(logs.Has("[I] signal - Reconnecting with the current identity"));
  NextDialAfter(1s);
}

TEST_F(ServiceTest, ReconnectDoesNotShortenTheIdleSleep) {
  {
    std::lock_guard lock(env.mu);
    env.cfg.AuthToken.clear();
  }
  svc.StartSignalClient();
  ASSERT_TRUE(env.clock->WaitForSleepers(1));
  svc.Reconnect();
  {
    std::lock_guard lock(env.mu);
    env.cfg.AuthToken = "tok-s3cret";
  }
  env.clock->Advance(29s);
  std::this_thread::sleep_for(15ms);
  EXPECT_EQ(env.dialer.Dials(), 0u);
  env.clock->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return env.dialer.Dials() == 1; }));
  EXPECT_TRUE(logs.Has("[D] signal - Not authenticated, waiting..."));
}

TEST_F(ServiceTest, ConnectOnceAndQueries) {
  EXPECT_FALSE(svc.IsConnected());
  EXPECT_EQ(svc.ConnectedSince(), common::TimePoint{});
  {
    std::lock_guard lock(env.mu);
    env.cfg.SignalHub.clear();
  }
  EXPECT_FALSE(svc.ConnectOnce());
  EXPECT_EQ(env.dialer.Dials(), 0u);
  {
    std::lock_guard lock(env.mu);
    env.cfg.SignalHub = "hub.node";
  }
  auto hub = ConnectNow();
  EXPECT_TRUE(svc.IsConnected());
  EXPECT_EQ(svc.ConnectedSince(), env.clock->Now());
  EXPECT_TRUE(svc.ConnectOnce());
  EXPECT_EQ(env.dialer.Dials(), 1u);
  EXPECT_TRUE(logs.Has("[D] signal - Connected synchronously"));
  // The supervisor adopts it.
  svc.StartSignalClient();
  hub->CloseWith(netwk::kWsCloseNormal);
  ASSERT_TRUE(Eventually([&] { return logs.Has("Disconnected, will reconnect..."); }));
}

TEST_F(ServiceTest, StopJoinsTheSupervisorAndTheLoops) {
  svc.StartSignalClient();
  auto hub = AcceptNext();
  svc.Stop();
  EXPECT_FALSE(svc.IsConnected());
  EXPECT_TRUE(hub->Closed());
  EXPECT_EQ(svc.ActiveTasksForTest(), 0u);
  // And it can run again.
  svc.StartSignalClient();
  hub = AcceptNext();
  EXPECT_TRUE(svc.IsConnected());
}

TEST_F(ServiceTest, Registration) {
  EXPECT_EQ(svc.SendHubConnect("pk", "g", "Office-PC", "A1b2").Message(), "signal channel not connected");
  auto hub = ConnectNow();
  EXPECT_EQ(svc.WaitForHubReady(10s).error().Message(), "SendHubConnect not called");

  ASSERT_TRUE(svc.SendHubConnect("pk", "g", "Office-PC", "A1b2").ok());
  EXPECT_EQ(*hub->Next(), R"({"type":"hub_connect","from":"office-pc.a1b2","to":"hub.node","payload":)"
                          R"({"secureIP":"","publicKey":"pk","guid":"g","hostname":"Office-PC","accountID":"A1b2"}})");
  hub->Send(Message{.type = "hub_error", .from = "hub.node", .payload = R"({"error":"node not registered","code":"E1"})"});
  auto r = svc.WaitForHubReady(10s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "E1: node not registered");

  ASSERT_TRUE(svc.SendHubConnect("pk", "g", "Office-PC", "A1b2").ok());
  hub->Send(Message{.type = "hub_ready", .from = "hub.node", .payload = R"({"success":false,"nodeID":"n","secureIP":"10.0.0.2"})"});
  r = svc.WaitForHubReady(10s);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->secureIP, "10.0.0.2");

  ASSERT_TRUE(svc.SendHubConnect("pk", "g", "Office-PC", "A1b2").ok());
  auto waiting = std::async(std::launch::async, [&] { return svc.WaitForHubReady(10s); });
  hub->Send(Message{.type = "hub_ready", .from = "hub.node", .payload = R"({"success":"yes"})"});
  ASSERT_TRUE(Eventually([&] { return logs.Has("[W] signal - Failed to parse hub_ready: "); }));
  AdvanceUntilReady(waiting);
  EXPECT_EQ(waiting.get().error().Message(), "hub_ready timeout");
}

TEST_F(ServiceTest, PingAndOnline) {
  EXPECT_EQ(svc.Ping(2s), -1);
  auto hub = ConnectNow();
  auto pinging = std::async(std::launch::async, [&] { return svc.Ping(2s); });
  EXPECT_EQ(*hub->Next(), R"({"from":"office-pc.a1b2","to":"hub.node","payload":{"cmd":"ping"}})");
  hub->Send(Message{.from = "hub.node", .payload = R"({"cmd":"pong","peers":3})"});
  EXPECT_EQ(pinging.get(), 3);

  // "peers" as text spoils the whole message.
  pinging = std::async(std::launch::async, [&] { return svc.Ping(2s); });
  ASSERT_TRUE(hub->Next().has_value());
  hub->Send(Message{.from = "hub.node", .payload = R"({"cmd":"pong","peers":"3"})"});
  AdvanceUntilReady(pinging);
  EXPECT_EQ(pinging.get(), -1);
  EXPECT_TRUE(logs.Has("[D] signal - Ping timeout"));

  svc.BroadcastOnline();
  EXPECT_EQ(*hub->Next(), R"({"from":"office-pc.a1b2","to":"hub.node","payload":{"event":"online","nodeID":"office-pc.a1b2"}})");
}

TEST_F(ServiceTest, SyncOnlyFromTheHubSystem) {
  std::atomic<int> syncs{0};
  svc.SetHooks(Hooks{.OnHubSyncHook = [&] { ++syncs; }});
  auto hub = ConnectNow();
  hub->Send(Message{.from = "bob.a1b2", .payload = R"({"event":"sync"})"});
  hub->Send(Message{.from = "hub.node", .payload = R"({"event":"online","nodeID":"x"})"});
  hub->Send(Message{.from = "hub.system", .payload = R"({"event":"sync"})"});
  ASSERT_TRUE(Eventually([&] { return syncs.load() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(syncs.load(), 1);
  EXPECT_TRUE(logs.Has("[I] signal - hub asked for a sync"));
}

TEST_F(ServiceTest, DebugSends) {
  EXPECT_EQ(svc.SendEchoViaDaemon("hub", "x").Message(), "signal channel not connected");
  EXPECT_EQ(svc.SendRawViaDaemon("p", "{}", "").Message(), "signal channel not connected");
  auto hub = ConnectNow();
  ASSERT_TRUE(svc.SendEchoViaDaemon("hub", "hello").ok());
  EXPECT_EQ(*hub->Next(), R"({"from":"office-pc.a1b2","to":"hub.node","payload":{"cmd":"echo","data":"hello"}})");
  ASSERT_TRUE(svc.SendEchoViaDaemon("HUB", "x").ok());
  EXPECT_EQ(Frame(hub->Next()).to, "HUB");
  // Another sender is never taken on.
  ASSERT_TRUE(svc.SendMessageViaDaemon("bob.a1b2", nlohmann::json{{"k", 1}}, "mallory.a1b2").ok());
  EXPECT_EQ(*hub->Next(), R"({"from":"office-pc.a1b2","to":"bob.a1b2","payload":{"k":1}})");
  ASSERT_TRUE(svc.SendRawViaDaemon("bob.a1b2", R"([1])", "mallory.a1b2").ok());
  EXPECT_EQ(Frame(hub->Next()).from, "office-pc.a1b2");
}

}  // namespace
}  // namespace lumarest::signal
