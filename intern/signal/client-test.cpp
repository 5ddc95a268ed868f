#include "intern/signal/client.h"

#include <gtest/gtest.h>

#include <future>

#include "intern/signal/fake-ws-test.h"

namespace lumarest::signal {
namespace {

using namespace std::chrono_literals;
using testing::AnswerAuth;
using testing::Eventually;
using testing::FakeDialer;
using testing::HubConn;
using testing::LogCapture;

class ClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> Make(std::string url = "wss://hub.example.net/api/client/signal") {
    return std::make_unique<Client>(url, "Office-PC", "A1b2", "hub.node", "alice", "tok-s3cret",
                                    ClientOptions{.clock = clock, .dial = dialer.Func(), .userAgent = "Lumarest-Client/9.9.9"});
  }
  // Connects c against a hub that answers the authentication with payload.
  std::pair<common::Status, std::shared_ptr<HubConn>> ConnectWith(Client& c, const std::string& payload) {
    auto done = std::async(std::launch::async, [&] { return c.Connect(); });
    auto hub = dialer.Accept();
    EXPECT_NE(hub, nullptr);
    AnswerAuth(*hub, payload);
    return {done.get(), hub};
  }

  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  FakeDialer dialer;
  LogCapture logs;
};

TEST_F(ClientTest, AuthenticatesWithTheFirstFrameAndTheUserAgent) {
  auto c = Make();
  auto done = std::async(std::launch::async, [&] { return c->Connect(); });
  auto hub = dialer.Accept();
  ASSERT_NE(hub, nullptr);
  auto first = hub->Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first,
            R"({"from":"office-pc.a1b2","to":"hub.node","payload":{"auth":true,"username":"alice","authToken":"tok-s3cret"}})");
  // Any envelope around an "ok" is success.
  hub->Send(Message{.type = "whatever", .from = "someone", .to = "else", .payload = R"({"auth":"ok"})"});
  ASSERT_TRUE(done.get().ok());
  EXPECT_TRUE(c->IsConnected());
  EXPECT_EQ(c->ConnectedSince(), clock->Now());
  EXPECT_EQ(c->NodeID(), "office-pc.a1b2");
  const auto opts = dialer.Dial(0);
  EXPECT_EQ(opts.url, "wss://hub.example.net/api/client/signal");
  ASSERT_EQ(opts.headers.size(), 1u);
  EXPECT_EQ(opts.headers[0], (std::pair<std::string, std::string>{"User-Agent", "Lumarest-Client/9.9.9"}));
  EXPECT_EQ(opts.dialTimeout, 10s);
  EXPECT_EQ(opts.readLimit, 1u << 20);
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("tok-s3cret"), std::string::npos) << l;
}

TEST_F(ClientTest, AuthReplies) {
  struct Case {
    const char* payload;
    const char* error;
  };
  const Case cases[] = {
      {R"({"auth":true})", R"(authentication failed: unexpected auth response: {"auth":true})"},
      {R"({"error":"x"})", "authentication failed: auth rejected: x"},
      {R"({"error":7})", R"(authentication failed: unexpected auth response: {"error":7})"},
      {R"([1,2])", "authentication failed: failed to parse auth response"},
  };
  for (const auto& tc : cases) {
    auto c = Make();
    auto [st, hub] = ConnectWith(*c, tc.payload);
    ASSERT_FALSE(st.ok()) << tc.payload;
    EXPECT_EQ(st.Message().substr(0, std::string(tc.error).size()), tc.error) << tc.payload;
    EXPECT_FALSE(c->IsConnected());
    EXPECT_TRUE(hub->Closed());
    EXPECT_EQ(st.Message().find("tok-s3cret"), std::string::npos);
  }
}

TEST_F(ClientTest, SilentHubFailsTheAuthenticationAfterTenSeconds) {
  auto c = Make();
  auto done = std::async(std::launch::async, [&] { return c->Connect(); });
  auto hub = dialer.Accept();
  ASSERT_TRUE(hub->Next().has_value());
  ASSERT_TRUE(Eventually([&] { return hub->BlockedAgentReaders() == 1; }));
  clock->Advance(9s);
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  clock->Advance(1s);
  auto st = done.get();
  EXPECT_EQ(st.Message(), "authentication failed: failed to read auth response: i/o timeout");
}

TEST_F(ClientTest, RefusesPlainWsExceptToLoopback) {
  auto c = Make("ws://192.0.2.1:8080/api/client/signal");
  auto st = c->Connect();
  EXPECT_EQ(st.Message(), "refusing plain ws to 192.0.2.1: credentials need wss");
  EXPECT_EQ(dialer.Dials(), 0u);
  auto local = Make("ws://127.0.0.1:8080/api/client/signal");
  auto [ok, hub] = ConnectWith(*local, R"({"auth":"ok"})");
  EXPECT_TRUE(ok.ok());
}

TEST_F(ClientTest, DialFailureIsWrapped) {
  dialer.Refuse(true);
  auto c = Make();
  auto st = c->Connect();
  EXPECT_EQ(st.Message(), "websocket dial failed: dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_TRUE(isNetworkError(st.error()));
}

TEST_F(ClientTest, PingsEveryThirtySecondsAndPongsKeepItAlive) {
  auto c = Make();
  auto [st, hub] = ConnectWith(*c, R"({"auth":"ok"})");
  ASSERT_TRUE(st.ok());
  clock->Advance(29s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(hub->Pings(), 0);
  for (int i = 1; i <= 4; ++i) {
    clock->Advance(i == 1 ? 1s : 30s);
    ASSERT_TRUE(Eventually([&] { return hub->Pings() == i; })) << i;
    std::this_thread::sleep_for(10ms);
  }
  // 121 s in and every pong moved the deadline.
  EXPECT_TRUE(c->IsConnected());
}

TEST_F(ClientTest, SilentHubEndsTheConnectionAtFortyFiveSeconds) {
  auto c = Make();
  auto [st, hub] = ConnectWith(*c, R"({"auth":"ok"})");
  ASSERT_TRUE(st.ok());
  hub->SetAutoPong(false);
  clock->Advance(30s);
  ASSERT_TRUE(Eventually([&] { return hub->Pings() == 1; }));
  std::this_thread::sleep_for(10ms);  // the ping's write deadline is cancelled
  clock->Advance(14s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(c->IsConnected());
  clock->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return !c->IsConnected(); }));
  EXPECT_TRUE(c->Done().stop_requested());
  c->Wait();
  EXPECT_TRUE(logs.Has("[D] signal - read failed (internet down): read: i/o timeout"));
}

TEST_F(ClientTest, FramesRenewTheReadDeadline) {
  auto c = Make();
  std::atomic<int> got{0};
  c->OnMessage = [&](const std::string&, const std::string&, const std::string&, const std::string&) { ++got; };
  auto [st, hub] = ConnectWith(*c, R"({"auth":"ok"})");
  ASSERT_TRUE(st.ok());
  hub->SetAutoPong(false);
  clock->Advance(40s);
  ASSERT_TRUE(Eventually([&] { return hub->Pings() == 1; }));
  std::this_thread::sleep_for(10ms);  // the ping's write deadline is cancelled
  hub->Send(Message{.from = "hub.node", .to = "office-pc.a1b2", .payload = "{}"});
  ASSERT_TRUE(Eventually([&] { return got.load() == 1; }));
  clock->Advance(40s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(c->IsConnected());
  clock->Advance(5s);
  ASSERT_TRUE(Eventually([&] { return !c->IsConnected(); }));
}

TEST_F(ClientTest, AMessageThatNeverEndsIsDroppedAtTheMessageDeadlineWhatEverPongsCome) {
  auto c = Make();
  auto [st, hub] = ConnectWith(*c, R"({"auth":"ok"})");
  ASSERT_TRUE(st.ok());
  hub->BeginMessage();
  // Pongs keep the channel's read deadline moving, but not the message's.
  for (int i = 0; i < 4; ++i) {
    clock->Advance(10s);
    hub->SendPong();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(c->IsConnected());
  clock->Advance(5s);
  ASSERT_TRUE(Eventually([&] { return !c->IsConnected(); }));
  EXPECT_TRUE(c->Done().stop_requested());
  c->Wait();
}

TEST_F(ClientTest, AMessageReadWholeEndsItsDeadline) {
  auto c = Make();
  std::atomic<int> got{0};
  c->OnMessage = [&](const std::string&, const std::string&, const std::string&, const std::string&) { ++got; };
  auto [st, hub] = ConnectWith(*c, R"({"auth":"ok"})");
  ASSERT_TRUE(st.ok());
  hub->BeginMessage();
  clock->Advance(20s);
  hub->Send(Message{.from = "hub.node", .to = "office-pc.a1b2", .payload = "{}"});
  ASSERT_TRUE(Eventually([&] { return got.load() == 1; }));
  std::this_thread::sleep_for(10ms);
  clock->Advance(30s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(c->IsConnected());
}

TEST_F(ClientTest, HubCloseAndBadFrames) {
  struct Case {
    std::function<void(HubConn&)> act;
    const char* log;
  };
  const Case cases[] = {
      {[](HubConn& h) { h.CloseWith(netwk::kWsCloseGoingAway); }, "[D] signal - WebSocket closed normally"},
      {[](HubConn& h) { h.CloseWith(netwk::kWsCloseNormal); }, "[D] signal - WebSocket closed normally"},
      {[](HubConn& h) { h.SendText("not json"); }, "[W] signal - Read error: "},
      {[](HubConn& h) { h.SendText(R"({"from":1})"); }, "[W] signal - Read error: "},
      {[](HubConn& h) { h.SendText(R"({"payload":")" + std::string(1 << 20, 'a') + R"("})"); }, "[W] signal - Read error: "},
  };
  for (const auto& tc : cases) {
    auto c = Make();
    auto [st, hub] = ConnectWith(*c, R"({"auth":"ok"})");
    ASSERT_TRUE(st.ok());
    tc.act(*hub);
    ASSERT_TRUE(c->WaitDone());
    c->Wait();
    EXPECT_FALSE(c->IsConnected());
    EXPECT_TRUE(logs.Has(tc.log)) << tc.log;
  }
}

TEST_F(ClientTest, DeepMessagesAreSkipped) {
  auto c = Make();
  std::vector<std::string> payloads;
  std::mutex mu;
  c->OnMessage = [&](const std::string&, const std::string&, const std::string&, const std::string& p) {
    std::lock_guard lock(mu);
    payloads.push_back(p);
  };
  auto [st, hub] = ConnectWith(*c, R"({"auth":"ok"})");
  ASSERT_TRUE(st.ok());
  hub->SendText(R"({"payload":)" + std::string(40, '[') + std::string(40, ']') + "}");
  hub->Send(Message{.from = "hub.node", .to = "x", .payload = R"({"cmd":"pong"})"});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !payloads.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(payloads, std::vector<std::string>{R"({"cmd":"pong"})"});
  EXPECT_TRUE(c->IsConnected());
}

TEST_F(ClientTest, FullQueueAndOrder) {
  auto c = Make();
  auto [st, hub] = ConnectWith(*c, R"({"auth":"ok"})");
  ASSERT_TRUE(st.ok());
  hub->HoldAgentWrites(true);
  ASSERT_TRUE(c->Send("", "", "peer", R"({"n":0})").ok());
  ASSERT_TRUE(Eventually([&] { return hub->BlockedAgentWriters() == 1; }));
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(c->Send("", "", "peer", "{\"n\":" + std::to_string(i) + "}").ok()) << i;
  auto full = c->Send("", "", "peer", R"({"n":11})");
  EXPECT_EQ(full.Message(), "send buffer full");
  hub->HoldAgentWrites(false);
  for (int i = 0; i <= 10; ++i) {
    auto f = hub->Next();
    ASSERT_TRUE(f.has_value()) << i;
    EXPECT_EQ(*f, R"({"from":"office-pc.a1b2","to":"peer","payload":{"n":)" + std::to_string(i) + "}}");
  }
  EXPECT_FALSE(hub->Next(30ms).has_value());
}

TEST_F(ClientTest, InvalidPayloadEndsTheConnection) {
  auto c = Make();
  auto [st, hub] = ConnectWith(*c, R"({"auth":"ok"})");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(c->Send("", "", "peer", "{oops").ok());
  ASSERT_TRUE(c->WaitDone());
  c->Wait();
  EXPECT_TRUE(logs.Has("[W] signal - Write error: "));
}

TEST_F(ClientTest, CloseIsIdempotentAndSendThenFails) {
  auto c = Make();
  auto [st, hub] = ConnectWith(*c, R"({"auth":"ok"})");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(c->Close().ok());
  EXPECT_TRUE(c->Close().ok());
  EXPECT_FALSE(c->IsConnected());
  EXPECT_EQ(c->ConnectedSince(), common::TimePoint{});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c->Send("", "", "peer", "{}").Message(), "client closed");
  c->Wait();
  EXPECT_TRUE(hub->Closed());
}

TEST(SignalEnvelope, EncodeDecode) {
  auto e = EncodeEnvelope(Message{.type = "hub_connect", .from = "a", .to = "b", .payload = R"({"x":[1,2]})"});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, R"({"type":"hub_connect","from":"a","to":"b","payload":{"x":[1,2]}})");
  EXPECT_EQ(*EncodeEnvelope(Message{.from = "a", .to = "b"}), R"({"from":"a","to":"b","payload":null})");
  auto d = DecodeEnvelope(R"({"type":"t","from":"f","to":"o","payload":{"k":"v"},"extra":1})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, (Message{"t", "f", "o", R"({"k":"v"})"}));
}

TEST(SignalNetworkError, Texts) {
  for (const char* t : {"dial tcp: network is unreachable", "no route to host", "read: i/o timeout", "server misbehaving",
                        "connection refused", "lookup x: no such host", "x509: certificate has expired or is not yet valid"})
    EXPECT_TRUE(isNetworkError(common::Error(t))) << t;
  EXPECT_FALSE(isNetworkError(common::Error("unexpected status 500")));
  EXPECT_TRUE(isNetworkError(common::Error("handshake", common::ErrorKind::kTimeout)));
  EXPECT_TRUE(isNetworkError(common::Error("tcp", common::ErrorKind::kRefused)));
}

}  // namespace
}  // namespace lumarest::signal
