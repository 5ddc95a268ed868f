// The path decider on its own (a pure function of the clock and two instants), then the proxy's
// streams and path rules against loopback sockets on a manual clock.
#include <gtest/gtest.h>

#include <deque>

#include "pkg/connproxy/path.h"
#include "pkg/connproxy/test-util.h"

namespace lumarest::connproxy {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using common::TimePoint;

const TimePoint kT0 = TimePoint(std::chrono::hours(24 * 365 * 50));

struct Tick {
  int at;  // seconds after kT0
  bool probe;
  std::string message;
};

// Runs the decider once a second from 1 s to last; sendAt, proofAt (0: never) and the pongs are
// seconds after kT0. Returns the ticks that did something.
std::vector<Tick> RunTicks(PathDecider& d, double sendAt, double proofAt, std::vector<double> pongs, int last) {
  std::vector<Tick> out;
  auto at = [](double s) { return kT0 + std::chrono::duration_cast<common::Duration>(std::chrono::duration<double>(s)); };
  for (int s = 1; s <= last; ++s) {
    TimePoint pong{};
    bool answered = proofAt > 0 && proofAt <= s;
    for (double p : pongs) {
      if (p > s) continue;
      pong = at(p);
      answered = answered || p >= sendAt;  // a pong is a sign of life too
    }
    TimePoint send = sendAt > 0 && sendAt <= s && !answered ? at(sendAt) : TimePoint{};
    auto r = d.Step(kT0 + std::chrono::seconds(s), pong, send);
    if (r.probe || !r.message.empty()) out.push_back({s, r.probe, r.message});
  }
  return out;
}

TEST(PathDeciderTest, ProbesConfirmSilenceBeforeAMoveAndAnAnsweredProbeBringsItBack) {
  const std::string move = "UDP -> stream (no reply 8s after a send, probes unanswered; next UDP probe in 1m0s)";
  const std::string back = "stream -> UDP (probe answered)";
  struct Case {
    const char* name;
    double sendAt, proofAt;
    std::vector<double> pongs;
    int last;
    std::vector<Tick> want;
  };
  const Case cases[] = {
      {"answered at once: nothing", 0.2, 0.25, {}, 30, {}},
      {"answered after 4.5 s: nothing", 0.2, 4.7, {}, 30, {}},
      {"answered after the probe: the wait ends", 1, 7, {6.5}, 30, {{6, true, ""}}},
      {"silent after a send at a tick: probe at 5 s, move 3 s later", 1, 0, {}, 9, {{6, true, ""}, {9, false, move}}},
      {"silent after a send between ticks: probe in 5-6 s, move 3-4 s later",
       0.3,
       0,
       {},
       10,
       {{6, true, ""}, {9, false, "UDP -> stream (no reply 9s after a send, probes unanswered; next UDP probe in 1m0s)"}}},
      {"on the stream: a UDP probe every 60 s, the pong brings it back",
       1,
       0,
       {130.5},
       200,
       {{6, true, ""}, {9, false, move}, {69, true, ""}, {129, true, ""}, {131, false, back}}},
      {"a pong older than the probe on the stream does not count",
       1,
       0,
       {68.5},
       75,
       {{6, true, ""}, {9, false, move}, {69, true, ""}}},
  };
  for (const auto& c : cases) {
    PathDecider d;
    auto got = RunTicks(d, c.sendAt, c.proofAt, c.pongs, c.last);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].at, c.want[i].at) << c.name << " #" << i;
      EXPECT_EQ(got[i].probe, c.want[i].probe) << c.name << " #" << i;
      EXPECT_EQ(got[i].message, c.want[i].message) << c.name << " #" << i;
    }
  }
}

TEST(PathDeciderTest, AFallbackSoonAfterAReturnDoublesTheProbeSpacingUpToAnHour) {
  struct Case {
    std::chrono::seconds afterReturn;
    common::Duration oldInterval;
    const char* want;
  };
  const Case cases[] = {
      {10min, 60s, "2m0s"},   // within the return window: doubled
      {20min, 60s, "1m0s"},   // past it: back to the first spacing
      {14min, 40min, "1h0m0s"},  // doubling stops at an hour
      {1min, 1h, "1h0m0s"},
  };
  for (const auto& c : cases) {
    PathDecider d;
    d.returnedAt = kT0;
    d.interval = c.oldInterval;
    const TimePoint send = kT0 + c.afterReturn - 5s;
    auto probe = d.Step(kT0 + c.afterReturn, {}, send);
    ASSERT_TRUE(probe.probe);
    auto moved = d.Step(kT0 + c.afterReturn + 3s, {}, send);
    EXPECT_TRUE(d.onStream);
    EXPECT_EQ(d.since, kT0 + c.afterReturn + 3s);
    EXPECT_NE(moved.message.find(std::string("next UDP probe in ") + c.want + ")"), std::string::npos) << moved.message;
  }
}

TEST(PathStateTest, OnlyADataSendStartsTheWaitAndAnySignOfLifeEndsIt) {
  PathState p;
  Bytes keepalive = WGMessage(4, 32), data = WGMessage(4, 64), init = WGMessage(1, 148);
  auto msg = [](Bytes& b) { return platform::UdpMessage{b.data(), b.size(), b.size(), {}}; };
  platform::UdpMessage keepalives[2] = {msg(keepalive), msg(keepalive)};
  p.NoteSends(keepalives, 2, kT0);
  EXPECT_EQ(p.sendSince.load(), 0) << "keepalives expect no answer";
  platform::UdpMessage mixed[2] = {msg(keepalive), msg(init)};
  p.NoteSends(mixed, 2, kT0 + 1s);
  const auto first = p.sendSince.load();
  EXPECT_NE(first, 0);
  platform::UdpMessage later[1] = {msg(data)};
  p.NoteSends(later, 1, kT0 + 2s);
  EXPECT_EQ(p.sendSince.load(), first) << "the first unanswered send counts";
  p.NoteProof();
  EXPECT_EQ(p.sendSince.load(), 0);
  p.NoteSends(later, 1, kT0 + 3s);
  p.NotePong(kT0 + 4s);
  EXPECT_EQ(p.sendSince.load(), 0);
  EXPECT_NE(p.pongAt.load(), 0);
}

// A stream that records what the proxy hands it.
class FakeStream : public PacketStream {
 public:
  void Send(std::span<const std::uint8_t> d) override {
    std::lock_guard lock(mu);
    got.emplace_back(d.begin(), d.end());
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return got.size();
  }
  std::mutex mu;
  std::deque<Bytes> got;
};

class StreamTest : public ProxyFixture {
 protected:
  void SetUp() override {
    MakeProxy();
    // 127.0.0.1, so that the peer's datagrams carry its own address everywhere (Wine too).
    peer = Open();
    ASSERT_TRUE(peer);
    port = proxy->RegisterPeer(peer->LocalAddr().String(), false, kPeerGUID, "p", false);
    ASSERT_GT(port, 0);
    lo = UdpAddr::Loopback(static_cast<std::uint16_t>(port));
  }

  // WireGuard sends one data message to the peer; true when the peer got it over UDP.
  bool OverUDP(std::size_t len = 64) {
    Send(wg, WGMessage(4, len), lo);
    return Recv(peer, 300).has_value();
  }
  bool OverStream(FakeStream& s) {
    const auto before = s.Count();
    Send(wg, WGMessage(4, 64), lo);
    return WaitFor([&] { return s.Count() > before; }, 1000ms);
  }
  // The raw ping the proxy sent to the peer, if any, within ms.
  std::optional<Nonce> PingAtPeer(int ms = 300) {
    while (auto d = Recv(peer, ms)) {
      const Bytes& b = d->bytes;
      if (b.size() == 84 && b[0] == 0 && b[1] == kProbePing) return ParseProbeNonce(b);
    }
    return std::nullopt;
  }

  std::shared_ptr<UdpSocket> peer;
  int port = 0;
  UdpAddr lo;
};

TEST_F(StreamTest, ASecondStreamReplacesTheFirstWhoseDetachThenLeavesIt) {
  EXPECT_FALSE(proxy->AttachStream("", std::make_shared<FakeStream>(), StreamMode::kAlways));
  EXPECT_FALSE(proxy->AttachStream(kPeerGUID, nullptr, StreamMode::kAlways));
  EXPECT_FALSE(proxy->AttachStream("unknown", std::make_shared<FakeStream>(), StreamMode::kAlways));
  EXPECT_FALSE(proxy->HasRegisteredGUID("unknown"));
  EXPECT_FALSE(proxy->HasRegisteredGUID(""));
  EXPECT_TRUE(proxy->HasRegisteredGUID(kPeerGUID));
  EXPECT_EQ(proxy->StreamPath(kPeerGUID), std::make_pair(false, TimePoint{}));

  auto a = std::make_shared<FakeStream>(), b = std::make_shared<FakeStream>();
  auto la = proxy->AttachStream(kPeerGUID, a, StreamMode::kAlways);
  ASSERT_TRUE(la);
  EXPECT_EQ(proxy->StreamPath(kPeerGUID), std::make_pair(true, TimePoint{}));
  ASSERT_TRUE(OverStream(*a));
  EXPECT_FALSE(Recv(peer, 100)) << "a forced stream carries everything";
  EXPECT_EQ(a->got.back(), WGMessage(4, 64));

  auto lb = proxy->AttachStream(kPeerGUID, b, StreamMode::kAlways);
  ASSERT_TRUE(lb);
  la->Detach();
  const auto aBefore = a->Count();
  EXPECT_TRUE(OverStream(*b));
  EXPECT_EQ(a->Count(), aBefore);
  EXPECT_FALSE(la->Reattach()) << "its box was replaced";
  EXPECT_EQ(lb->Reattach(), lb);

  lb->Detach();
  EXPECT_TRUE(OverUDP());
  EXPECT_EQ(proxy->StreamPath(kPeerGUID), std::make_pair(false, TimePoint{}));
}

TEST_F(StreamTest, DeliverHandsDatagramsToWireGuardAndAFollowingStreamAnswersThatWay) {
  auto s = std::make_shared<FakeStream>();
  auto link = proxy->AttachStream(kPeerGUID, s, StreamMode::kFollowInbound);
  ASSERT_TRUE(link);
  EXPECT_TRUE(OverUDP()) << "nothing came over the stream yet";

  const Bytes shortOne = {4, 0, 0};
  link->Deliver(shortOne);
  EXPECT_FALSE(Recv(wg, 100)) << "shorter than 4 bytes: dropped";
  EXPECT_TRUE(OverUDP());

  link->Deliver(WGMessage(4, 48));
  auto in = Recv(wg);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->bytes, WGMessage(4, 48));
  EXPECT_EQ(in->from, lo) << "through the peer's loopback socket";
  EXPECT_EQ(proxy->StreamPath(kPeerGUID), std::make_pair(true, TimePoint{}));
  EXPECT_TRUE(OverStream(*s));

  // The peer's next datagram comes over UDP: the answers follow it.
  Send(peer, WGMessage(4, 64), pub);
  ASSERT_TRUE(Recv(wg));
  EXPECT_TRUE(WaitFor([&] { return !proxy->StreamPath(kPeerGUID).first; }));
  EXPECT_TRUE(OverUDP());
}

TEST_F(StreamTest, ReattachFollowsTheGUIDToItsNewEntryOrLetsGo) {
  auto s = std::make_shared<FakeStream>();
  auto link = proxy->AttachStream(kPeerGUID, s, StreamMode::kAlways);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Reattach(), link);

  // Registered anew at another endpoint: the old entry goes, the stream moves along.
  auto moved = Open();
  proxy->UnregisterPeer(peer->LocalAddr().String());
  int port2 = proxy->RegisterPeer(moved->LocalAddr().String(), false, kPeerGUID, "p", false);
  ASSERT_GT(port2, 0);
  auto next = link->Reattach();
  ASSERT_TRUE(next);
  EXPECT_NE(next, link);
  const auto before = s->Count();
  Send(wg, WGMessage(4, 64), UdpAddr::Loopback(static_cast<std::uint16_t>(port2)));
  EXPECT_TRUE(WaitFor([&] { return s->Count() > before; }));
  EXPECT_FALSE(Recv(moved, 100));
  link->Detach();  // the old link's entry is gone: the new attachment stays
  EXPECT_TRUE(proxy->StreamPath(kPeerGUID).first);

  proxy->UnregisterPeer(moved->LocalAddr().String());
  EXPECT_FALSE(next->Reattach()) << "no entry for the GUID";
}

TEST_F(StreamTest, ASilentWatchedPeerMovesToItsStreamAndBackWhenAProbeIsAnswered) {
  auto s = std::make_shared<FakeStream>();
  auto link = proxy->AttachStream(kPeerGUID, s, StreamMode::kPathDecides);
  ASSERT_TRUE(link);
  auto unwatch = proxy->WatchPath(kPeerGUID);
  clock->Advance(1s);  // the first round marks the entry watched

  // Answered traffic and keepalives: no probe.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(OverUDP(i % 2 ? 32 : 64));
    if (i % 2 == 0) {
      Send(peer, WGMessage(4, 64), pub);
      ASSERT_TRUE(Recv(wg));
    }
    clock->Advance(1s);
  }
  EXPECT_FALSE(PingAtPeer(100));

  // A data send nobody answers: a probe 5 s later, the move 3 s after that.
  ASSERT_TRUE(OverUDP());
  const TimePoint sent = clock->Now();
  clock->Advance(4s);
  EXPECT_FALSE(PingAtPeer(100));
  clock->Advance(1s);
  EXPECT_TRUE(PingAtPeer());
  clock->Advance(2s);
  EXPECT_FALSE(proxy->PathWantsStream(kPeerGUID));
  clock->Advance(1s);
  EXPECT_TRUE(HasLine("I path p: UDP -> stream (no reply 8s after a send, probes unanswered; next UDP probe in 1m0s)"));
  EXPECT_TRUE(proxy->PathWantsStream(kPeerGUID));
  EXPECT_EQ(proxy->StreamPath(kPeerGUID), std::make_pair(true, sent + 8s));
  while (PingAtPeer(50)) {  // the probe's resends
  }
  EXPECT_TRUE(OverStream(*s));
  EXPECT_FALSE(Recv(peer, 100));

  // The next UDP probe, 60 s on; its pong brings the traffic back at the next round.
  clock->Advance(59s);
  EXPECT_FALSE(PingAtPeer(100));
  clock->Advance(1s);
  auto nonce = PingAtPeer();
  ASSERT_TRUE(nonce);
  clock->Advance(100ms);
  Send(peer, MakeProbePacket(kProbePong, kPeerGUID, *nonce), pub);
  ASSERT_TRUE(WaitFor([&] { return proxy->PendingProbesForTest() == 0; }));
  clock->Advance(900ms);
  EXPECT_TRUE(HasLine("I path p: stream -> UDP (probe answered)"));
  EXPECT_FALSE(proxy->PathWantsStream(kPeerGUID));
  while (Recv(peer, 50)) {  // the okay to the pong
  }
  EXPECT_TRUE(OverUDP());

  unwatch();
  EXPECT_FALSE(proxy->PathWantsStream(kPeerGUID));
}

// A watch that ends while a path round is under way stays ended: the round marks no entry whose
// watch left the list after the round took it.
TEST_F(StreamTest, AWatchEndedDuringAPathRoundIsNotMarkedWatchedAgain) {
  auto s = std::make_shared<FakeStream>();
  auto link = proxy->AttachStream(kPeerGUID, s, StreamMode::kPathDecides);
  ASSERT_TRUE(link);
  std::function<void()> unwatch = proxy->WatchPath(kPeerGUID);
  bool endNow = false;
  proxy->SetPathRoundHookForTest([&](const std::string&) {
    if (std::exchange(endNow, false)) unwatch();
  });
  clock->Advance(1s);
  ASSERT_TRUE(OverUDP());  // unanswered: the path moves to the stream 8 s later
  clock->Advance(9s);
  ASSERT_TRUE(proxy->PathWantsStream(kPeerGUID));

  endNow = true;
  clock->Advance(1s);
  EXPECT_FALSE(endNow) << "the round ran";
  EXPECT_FALSE(proxy->PathWantsStream(kPeerGUID));
  clock->Advance(1s);
  EXPECT_FALSE(proxy->PathWantsStream(kPeerGUID));
}

}  // namespace
}  // namespace lumarest::connproxy
