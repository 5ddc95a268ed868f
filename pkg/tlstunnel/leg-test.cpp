// Legs against a scripted plain ws server on 127.0.0.1, with the manual clock: the hello, the
// reply, the redial back-off, the automatic leg's following of the path decider, the size limit.
#include <future>

#include "pkg/tlstunnel/test-support.h"

namespace lumarest::tlstunnel {
namespace {

using namespace testing;

const std::string kNode = "node-guid-1";
const std::string kPeer = "hub-guid-1";

class LegTest : public ::testing::Test {
 protected:
  void SetUp() override { host->Register(kPeer); }
  void TearDown() override {
    Stop();
    Release();
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  // Connected, attached, and the stream's timer runs.
  bool StreamUp() { return client->Connected() && host->Attached(kPeer) != nullptr && clock->PendingTimers() >= 1; }

  void Start(bool force, std::string token = "tok-secret", std::string url = {}) {
    ClientConfig c;
    c.url = url.empty() ? server.Url() : url;
    c.nodeID = kNode;
    c.token = std::move(token);
    c.peerGUID = kPeer;
    c.proxy = host;
    c.force = force;
    c.log = log.Func();
    c.clock = clock;
    client = std::make_unique<Client>(c);
    thread = std::jthread([this](std::stop_token st) { client->Run(st); });
  }
  void Stop() {
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
  }
  // The leg's next wait on the clock has begun.
  void WaitParked() { ASSERT_TRUE(clock->WaitForSleepers(1)); }

  // Lets a scripted reply wait; declared before the server, which outlives nothing here.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  LogSink log;
  ScriptedServer server;
  std::unique_ptr<Client> client;
  std::jthread thread;
};

TEST_F(LegTest, HubHelloIsOneTextMessageAndOkConnects) {
  Start(true);
  ASSERT_TRUE(WaitUntil([&] { return client->Connected(); })) << log.All();
  auto hellos = server.Hellos();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].type, netwk::WsMessageType::kText);
  EXPECT_EQ(hellos[0].data, "{\"node\":\"node-guid-1\",\"token\":\"tok-secret\"}\n");
  ASSERT_TRUE(WaitUntil([&] { return host->Attached(kPeer) != nullptr && server.Held(0) != nullptr; }));
  auto link = host->Attached(kPeer);
  ASSERT_TRUE(link) << log.All();
  EXPECT_EQ(link->Mode(), connproxy::StreamMode::kAlways);
  EXPECT_EQ(log.Count("tls tunnel " + server.Url() + ": connected, carrying the leg to " + kPeer), 1) << log.All();

  // Both directions, one datagram a message.
  const std::string out = "outbound-datagram";
  link->Stream()->Send(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
  ASSERT_TRUE(server.Held(0)->WriteBinary("inbound-datagram").ok());
  ASSERT_TRUE(WaitUntil([&] { return host->Deliveries().size() == 1; })) << log.All();
  EXPECT_EQ(host->Deliveries()[0].data, "inbound-datagram");
  ASSERT_TRUE(WaitUntil([&] { return server.Received().size() == 1; })) << log.All();
  EXPECT_EQ(server.Received()[0].type, netwk::WsMessageType::kBinary);
  EXPECT_EQ(server.Received()[0].data, out);

  Stop();
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(host->Attached(kPeer), nullptr);
  EXPECT_EQ(log.Count("closed, leg on UDP only (rx 16 B, tx 17 B, drops 0)"), 1) << log.All();
  EXPECT_EQ(log.All().find("tok-secret"), std::string::npos);
}

TEST_F(LegTest, RelayHelloCarriesOnlyNode) {
  Start(true, "");
  ASSERT_TRUE(WaitUntil([&] { return client->Connected(); })) << log.All();
  EXPECT_EQ(server.Hellos().at(0).data, "{\"node\":\"node-guid-1\"}\n");
}

TEST_F(LegTest, AnyReplyButOkIsARefusal) {
  for (std::string reply : {"ok ", "OK", "unknown node"}) {
    SCOPED_TRACE(reply);
    server.reply = [reply](int) { return reply; };
    const int before = server.Connections();
    Start(true);
    ASSERT_TRUE(log.WaitFor("auth refused: " + reply + ", redial in 1s")) << log.All();
    EXPECT_FALSE(client->Connected());
    EXPECT_EQ(server.Connections(), before + 1);
    Stop();
  }
}

TEST_F(LegTest, RedialBackOffAndRestartAfterALongConnection) {
  // Four quick refusals, a connection that lasts 59 s, one refusal, one that lasts 61 s, and
  // refusals after that.
  server.reply = [](int n) { return (n == 4 || n == 6) ? std::string("ok") : std::string("no"); };
  Start(true);
  std::map<int, int> seen;
  auto delays = [&](std::vector<int> seconds, bool advanceLast = true) {
    for (std::size_t i = 0; i < seconds.size(); ++i) {
      const int d = seconds[i];
      const std::string text = "redial in " + std::to_string(d) + "s";
      ASSERT_TRUE(log.WaitFor(text, ++seen[d])) << log.All();
      WaitParked();
      if (advanceLast || i + 1 < seconds.size()) clock->Advance(std::chrono::seconds(d));
    }
  };
  auto hold = [&](std::size_t held, std::chrono::seconds total) {
    ASSERT_TRUE(WaitUntil([&] { return StreamUp() && server.Held(held) != nullptr; })) << log.All();
    // A message halfway keeps the connection inside its idle limit.
    clock->Advance(30s);
    const auto before = host->Deliveries().size();
    ASSERT_TRUE(server.Held(held)->WriteBinary("keepalive").ok());
    ASSERT_TRUE(WaitUntil([&] { return host->Deliveries().size() == before + 1; }));
    clock->Advance(total - 30s);
    ASSERT_TRUE(client->Connected());
    server.Held(held)->Close(netwk::kWsCloseNone, {});
  };
  delays({1, 2, 4, 8});
  hold(0, 59s);
  delays({16, 30});  // 59 s is not long: the series goes on
  hold(1, 61s);
  delays({1, 2, 4, 8, 16, 30, 30}, false);  // 61 s was: 1 s, then the series anew
}

TEST_F(LegTest, AutomaticLegFollowsThePathDecider) {
  Start(false);
  ASSERT_TRUE(WaitUntil([&] { return host->Watched(kPeer); }));
  for (int i = 0; i < 10; ++i) {
    WaitParked();
    clock->Advance(1s);
  }
  EXPECT_EQ(server.Connections(), 0) << "no dial while UDP answers";

  host->SetWants(true);
  ASSERT_TRUE(WaitUntil([&] {
    clock->Advance(1s);
    return client->Connected();
  })) << log.All();
  EXPECT_EQ(log.Count("tls tunnel " + server.Url() + ": UDP to " + kPeer + " does not answer, dialing"), 1);
  ASSERT_TRUE(WaitUntil([&] { return host->Attached(kPeer) != nullptr; }));
  EXPECT_EQ(host->Attached(kPeer)->Mode(), connproxy::StreamMode::kPathDecides);

  host->SetWants(false);
  ASSERT_TRUE(WaitUntil([&] {
    clock->Advance(1s);
    return log.Count("tls tunnel " + server.Url() + ": leg back on UDP, stream closed") == 1;
  })) << log.All();
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(host->Attached(kPeer), nullptr);

  Stop();
  EXPECT_EQ(host->Unwatches(), 1);
  EXPECT_FALSE(host->Watched(kPeer));
}

TEST_F(LegTest, SilentPeerEndsTheConnectionAfter60s) {
  server.silent = true;
  Start(true);
  ASSERT_TRUE(WaitUntil([&] { return StreamUp(); })) << log.All();
  clock->Advance(25s);
  clock->Advance(34s);
  EXPECT_TRUE(client->Connected());
  clock->Advance(1s);
  ASSERT_TRUE(log.WaitFor("read: i/o timeout, redial in 1s")) << log.All();
  EXPECT_FALSE(client->Connected());
}

TEST_F(LegTest, ReadLimitIs65536Bytes) {
  Start(true);
  ASSERT_TRUE(WaitUntil([&] { return client->Connected() && server.Held(0) != nullptr; })) << log.All();
  ASSERT_TRUE(server.Held(0)->WriteBinary(std::string(65536, 'x')).ok());
  ASSERT_TRUE(WaitUntil([&] { return host->Deliveries().size() == 1; }));
  EXPECT_EQ(host->Deliveries()[0].data.size(), 65536u);
  (void)server.Held(0)->WriteBinary(std::string(65537, 'y'));
  ASSERT_TRUE(log.WaitFor("message too big, redial in 1s")) << log.All();
  EXPECT_EQ(host->Deliveries().size(), 1u);
}

TEST_F(LegTest, MissingProxyEntryEndsEachAttempt) {
  host->Unregister(kPeer);
  Start(true);
  ASSERT_TRUE(log.WaitFor("tls tunnel " + server.Url() + ": no proxy entry for " + kPeer + ", redial in 1s")) << log.All();
  EXPECT_EQ(log.Count("closed, leg on UDP only (rx 0 B, tx 0 B, drops 0)"), 1);
}

TEST_F(LegTest, PlainWsOnlyToLoopback) {
  Start(true, "tok-secret", "ws://192.0.2.1:" + std::to_string(server.Port()) + "/t");
  ASSERT_TRUE(log.WaitFor("dial: plain ws only to a loopback host, redial in 1s")) << log.All();
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(LegTest, StopEndsALegWaitingForItsReply) {
  // An answer that never comes: the hello read waits until stopped (or 10 s on the clock).
  server.reply = [this](int) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return std::string();
  };
  Start(true);
  ASSERT_TRUE(WaitUntil([&] { return server.Connections() == 1; }));
  Stop();
  Release();
  EXPECT_FALSE(client->Connected());
}

TEST_F(LegTest, ReplyDeadlineIs10s) {
  server.reply = [this](int) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return std::string();
  };
  Start(true);
  // The hello went out under the exchange's deadline.
  ASSERT_TRUE(WaitUntil([&] { return server.Connections() == 1 && clock->PendingTimers() == 1; }));
  clock->Advance(9s);
  EXPECT_EQ(log.Count("redial"), 0);
  clock->Advance(1s);
  ASSERT_TRUE(log.WaitFor("auth: i/o timeout, redial in 1s")) << log.All();
  Release();
}

}  // namespace
}  // namespace lumarest::tlstunnel
