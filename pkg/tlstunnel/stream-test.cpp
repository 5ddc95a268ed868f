// The packet stream on a fake connection and a fake proxy, with the manual clock: keep-alive,
// idle end, replacement, re-attachment and the send queue.
#include <future>

#include "pkg/tlstunnel/internal.h"
#include "pkg/tlstunnel/test-support.h"

namespace lumarest::tlstunnel {
namespace {

using namespace testing;
using namespace detail;

const std::string kGuid = "peer-guid";

netwk::WsMessage Binary(std::string data) { return {netwk::WsMessageType::kBinary, std::move(data)}; }

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One stream running on its own thread until its connection ends.
struct Running {
  std::shared_ptr<FakeWs> ws = std::make_shared<FakeWs>();
  std::shared_ptr<Activity> activity;
  std::shared_ptr<Stream> stream;
  std::future<common::Error> result;

  Running(FakeHost& host, const std::shared_ptr<common::ManualClock>& clock, bool ping,
          connproxy::StreamMode mode = connproxy::StreamMode::kAlways) {
    activity = std::make_shared<Activity>(*clock);
    stream = std::make_shared<Stream>(ws, clock, activity);
    result = std::async(std::launch::async, [this, &host, ping, mode] {
      return stream->Run({}, [&host, mode](std::shared_ptr<connproxy::PacketStream> s)
                                 -> common::Result<std::shared_ptr<connproxy::StreamLink>> {
        auto l = host.AttachStream(kGuid, std::move(s), mode);
        if (!l) return common::Error("no proxy entry for " + kGuid);
        return l;
      }, ping);
    });
  }
  ~Running() {
    ws->Close(0, {});
    if (result.valid()) result.wait();
  }
  bool Ended() { return result.wait_for(0s) == std::future_status::ready; }
};

// Attached, with the stream's timer running (n streams: n timers).
bool Up(FakeHost& host, common::ManualClock& clock, std::size_t n = 1) {
  return WaitUntil([&] { return host.Attached(kGuid) != nullptr && clock.PendingTimers() >= n; });
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { host.Register(kGuid); }
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  FakeHost host;
};

TEST(Hello, EncodesExactlyAndDecodesWithinLimits) {
  EXPECT_EQ(EncodeHello({"n-1", "t-2"}), "{\"node\":\"n-1\",\"token\":\"t-2\"}\n");
  EXPECT_EQ(EncodeHello({"n-1", ""}), "{\"node\":\"n-1\"}\n");
  EXPECT_EQ(EncodeHello({"a\"b", ""}), "{\"node\":\"a\\\"b\"}\n");

  struct Case {
    std::string text;
    bool ok;
    std::string node, token;
  } cases[] = {
      {"{\"node\":\"n\",\"token\":\"t\"}\n", true, "n", "t"},
      {"{\"node\":\"n\",\"extra\":[1,2]}", true, "n", ""},
      {"{\"token\":\"t\"}", true, "", "t"},
      {"{\"node\":5}", false, "", ""},
      {"{\"node\":\"n\",\"token\":{}}", false, "", ""},
      {"[\"node\"]", false, "", ""},
      {"hello", false, "", ""},
      {"{\"node\":\"n\",\"x\":[[[[[[1]]]]]]}", false, "", ""},
      {"{\"node\":\"" + std::string(kMaxHelloBytes, 'a') + "\"}", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto h = DecodeHello(c.text);
    ASSERT_EQ(h.ok(), c.ok) << (h.ok() ? "" : h.error().Message());
    if (!c.ok) continue;
    EXPECT_EQ(h->node, c.node);
    EXPECT_EQ(h->token, c.token);
  }
}

TEST_F(StreamTest, PingsEvery25sAndEndsAfter60sOfSilence) {
  Running r(host, clock, true);
  ASSERT_TRUE(Up(host, *clock));
  clock->Advance(25s);
  ASSERT_TRUE(WaitUntil([&] { return r.ws->Pings() == 1; }));
  r.activity->Touch();  // the pong
  clock->Advance(25s);
  ASSERT_TRUE(WaitUntil([&] { return r.ws->Pings() == 2; }));
  // Nothing since the pong at 25 s: still up at 84 s, gone at 85 s.
  clock->Advance(34s);
  EXPECT_FALSE(r.Ended());
  EXPECT_FALSE(r.ws->Closed());
  clock->Advance(1s);
  ASSERT_EQ(r.result.wait_for(5s), std::future_status::ready);
  auto err = r.result.get();
  EXPECT_EQ(err.Message(), "read: i/o timeout");
  EXPECT_TRUE(err.Is(common::ErrorKind::kTimeout));
  EXPECT_TRUE(r.ws->Closed());
  EXPECT_EQ(host.Attached(kGuid), nullptr) << "detached when it ended";
}

TEST_F(StreamTest, EndpointSideSendsNoPingsAndMessagesKeepItOpen) {
  Running r(host, clock, false, connproxy::StreamMode::kFollowInbound);
  ASSERT_TRUE(Up(host, *clock));
  EXPECT_EQ(host.Attached(kGuid)->Mode(), connproxy::StreamMode::kFollowInbound);
  for (int i = 0; i < 3; ++i) {
    clock->Advance(50s);
    const auto before = host.Deliveries().size();
    r.ws->Push(Binary("data" + std::to_string(i)));
    ASSERT_TRUE(WaitUntil([&] { return host.Deliveries().size() == before + 1; }));
  }
  EXPECT_EQ(r.ws->Pings(), 0);
  EXPECT_FALSE(r.Ended());
}

TEST_F(StreamTest, DeliversBinaryCountsBothWaysAndIgnoresText) {
  Running r(host, clock, true);
  ASSERT_TRUE(WaitUntil([&] { return host.Attached(kGuid) != nullptr; }));
  r.ws->Push({netwk::WsMessageType::kText, "text is ignored"});
  r.ws->Push(Binary("abc"));      // too short for WireGuard: the link drops it
  r.ws->Push(Binary("abcdefgh"));
  ASSERT_TRUE(WaitUntil([&] { return r.stream->Rx() == 11; }));
  auto got = host.Deliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "abcdefgh");

  std::string out = "datagram-1";
  host.Attached(kGuid)->Stream()->Send(Bytes(out));
  out = "overwritten";  // the stream kept its own copy
  ASSERT_TRUE(WaitUntil([&] { return r.stream->Tx() == 10; }));
  EXPECT_EQ(r.ws->Written(), std::vector<std::string>{"datagram-1"});
}

TEST_F(StreamTest, FullQueueDropsAndNeverBlocks) {
  Running r(host, clock, true);
  ASSERT_TRUE(WaitUntil([&] { return host.Attached(kGuid) != nullptr; }));
  auto s = host.Attached(kGuid)->Stream();
  r.ws->HoldWrites(true);
  s->Send(Bytes("first"));
  ASSERT_TRUE(WaitUntil([&] { return r.ws->Writing(); }));
  for (int i = 0; i < 256 + 3; ++i) s->Send(Bytes("d" + std::to_string(i)));
  EXPECT_EQ(r.stream->Queued(), 256u);
  EXPECT_EQ(r.stream->Drops(), 3);
  r.ws->HoldWrites(false);
  ASSERT_TRUE(WaitUntil([&] { return r.ws->Written().size() == 257; }));
  const auto written = r.ws->Written();
  EXPECT_EQ(written.front(), "first");
  EXPECT_EQ(written.back(), "d255");
  EXPECT_EQ(r.stream->Drops(), 3);
}

TEST_F(StreamTest, NewerStreamReplacesOlderAtItsNextTick) {
  Running first(host, clock, true);
  ASSERT_TRUE(Up(host, *clock));
  auto firstLink = host.Attached(kGuid);
  Running second(host, clock, true);
  ASSERT_TRUE(WaitUntil([&] { return host.Attached(kGuid) != firstLink; }));
  ASSERT_TRUE(Up(host, *clock, 2));
  auto secondLink = host.Attached(kGuid);

  clock->Advance(25s);
  ASSERT_EQ(first.result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first.result.get().Message(), "replaced by a newer connection");
  EXPECT_TRUE(first.ws->Closed());
  // The older one's detach left the newer one in place, and that one carries on.
  EXPECT_EQ(host.Attached(kGuid), secondLink);
  ASSERT_TRUE(WaitUntil([&] { return second.ws->Pings() == 1; }));
  EXPECT_FALSE(second.Ended());
}

TEST_F(StreamTest, FollowsReregistrationAndEndsWhenEntryGoes) {
  Running r(host, clock, true);
  ASSERT_TRUE(Up(host, *clock));
  const int oldGeneration = host.Attached(kGuid)->Generation();
  host.Reregister(kGuid);
  EXPECT_EQ(host.Attached(kGuid), nullptr);
  clock->Advance(25s);
  ASSERT_TRUE(WaitUntil([&] { return host.Attached(kGuid) != nullptr; }));
  EXPECT_NE(host.Attached(kGuid)->Generation(), oldGeneration);
  EXPECT_EQ(host.Attached(kGuid)->Mode(), connproxy::StreamMode::kAlways);
  r.activity->Touch();
  r.ws->Push(Binary("after-move"));
  ASSERT_TRUE(WaitUntil([&] { return host.Deliveries().size() == 1; }));
  EXPECT_NE(host.Deliveries()[0].generation, oldGeneration);

  host.Unregister(kGuid);
  clock->Advance(25s);
  ASSERT_EQ(r.result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(r.result.get().Message(), "replaced by a newer connection");
}

TEST_F(StreamTest, AttachFailureEndsAtOnce) {
  host.Unregister(kGuid);
  Running r(host, clock, true);
  ASSERT_EQ(r.result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(r.result.get().Message(), "no proxy entry for peer-guid");
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

}  // namespace
}  // namespace lumarest::tlstunnel
