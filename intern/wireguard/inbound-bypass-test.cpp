#include "intern/wireguard/inbound-bypass.h"
#include "intern/wireguard/inbound-watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace lumarest::wireguard {
namespace {

using namespace std::chrono_literals;

void Put32(std::vector<std::uint8_t>& p, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// An IPv4 TCP packet from src to port with the flags byte (this host is 10.99.1.2, the remote
// side uses port 50000).
std::vector<std::uint8_t> Packet(std::array<std::uint8_t, 4> src, std::uint16_t port, std::uint8_t flags,
                                 std::uint32_t seq = 0, std::uint32_t ack = 0) {
  std::vector<std::uint8_t> p(40, 0);
  p[0] = 0x45;
  p[3] = 40;
  p[9] = 6;
  for (int i = 0; i < 4; ++i) p[12 + i] = src[i];
  p[16] = 10, p[17] = 99, p[18] = 1, p[19] = 2;
  p[20] = 0xc3, p[21] = 0x50;
  p[22] = static_cast<std::uint8_t>(port >> 8), p[23] = static_cast<std::uint8_t>(port);
  Put32(p, 24, seq);
  Put32(p, 28, ack);
  p[32] = 0x50;
  p[33] = flags;
  return p;
}

// The answer this host sends from port to dst.
std::vector<std::uint8_t> Reply(std::array<std::uint8_t, 4> dst, std::uint16_t port, std::uint8_t flags,
                                std::uint32_t seq, std::uint32_t ack = 0) {
  auto p = Packet(dst, 0, flags, seq, ack);
  for (int i = 0; i < 4; ++i) std::swap(p[12 + i], p[16 + i]);
  p[22] = 0xc3, p[23] = 0x50;
  p[20] = static_cast<std::uint8_t>(port >> 8), p[21] = static_cast<std::uint8_t>(port);
  return p;
}

constexpr std::uint8_t kSyn = 0x02, kAck = 0x10, kSynAck = 0x12, kRst = 0x04;

TEST(InboundSegmentTest, ParsesOnlyWholeFirstTcpSegments) {
  auto ok = Packet({203, 0, 113, 9}, 8443, kSyn);
  auto s = ParseInboundSegment(ok.data(), ok.size());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->src, (std::array<std::uint8_t, 4>{203, 0, 113, 9}));
  EXPECT_EQ(s->dstPort, 8443);
  EXPECT_TRUE(s->syn);
  EXPECT_FALSE(s->ack);
  auto r = Reply({203, 0, 113, 9}, 8443, kSynAck, 0xa1b2c3d4, 0x01020304);
  auto t = ParseInboundSegment(r.data(), r.size());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->dst, (std::array<std::uint8_t, 4>{203, 0, 113, 9}));
  EXPECT_EQ(t->srcPort, 8443);
  EXPECT_EQ(t->seq, 0xa1b2c3d4u);
  EXPECT_EQ(t->ackNum, 0x01020304u);

  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  } cases[] = {
      {"shorter than an IP header", [](auto& p) { p.resize(19); }},
      {"shorter than it says", [](auto& p) { p.resize(39); }},
      {"no room for the TCP header", [](auto& p) { p[3] = 30, p.resize(30); }},
      {"IPv6", [](auto& p) { p[0] = 0x60; }},
      {"header length below 20", [](auto& p) { p[0] = 0x44; }},
      {"header longer than the packet", [](auto& p) { p[0] = 0x4f; }},
      {"UDP", [](auto& p) { p[9] = 17; }},
      {"a later fragment", [](auto& p) { p[7] = 1; }},
      {"a first fragment of several", [](auto& p) { p[6] = 0x20; }},
  };
  for (const auto& c : cases) {
    auto p = ok;
    c.spoil(p);
    EXPECT_FALSE(ParseInboundSegment(p.data(), p.size()).has_value()) << c.name;
  }
  EXPECT_FALSE(ParseInboundSegment(nullptr, 0).has_value());
}

class InboundBypassTest : public ::testing::Test {
 protected:
  InboundBypassTest() {
    policy_.allowedPorts = {8443, 22};
    policy_.listening = [this](std::uint16_t port) {
      std::lock_guard lock(mu_);
      return port == 8443 || port == 9000;
    };
    policy_.burst = 3;
    policy_.refill = 10s;
  }
  std::unique_ptr<InboundBypass> Make() {
    return std::make_unique<InboundBypass>(
        policy_, clock_,
        [this](const std::string& a) {
          std::lock_guard lock(mu_);
          log_.push_back("route " + a);
        },
        [this](const std::string& a) {
          std::lock_guard lock(mu_);
          log_.push_back("unroute " + a);
        });
  }
  void Feed(InboundBypass& b, std::array<std::uint8_t, 4> src, std::uint16_t port, std::uint8_t flags,
            std::uint32_t seq = 0, std::uint32_t ack = 0) {
    FeedPacket(b, Packet(src, port, flags, seq, ack), false);
  }
  void FeedPacket(InboundBypass& b, const std::vector<std::uint8_t>& p, bool outbound) {
    auto s = ParseInboundSegment(p.data(), p.size());
    ASSERT_TRUE(s.has_value());
    s->outbound = outbound;
    b.OnSegment(*s);
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  std::mutex mu_;
  std::vector<std::string> log_;
  InboundPolicy policy_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
};

TEST_F(InboundBypassTest, OnlyAttemptsOnAllowedListeningPortsFromRoutableSourcesOpenAnEntry) {
  auto b = Make();
  Feed(*b, {203, 0, 113, 1}, 9000, kSyn);   // listened on, not allowed
  Feed(*b, {203, 0, 113, 2}, 22, kSyn);     // allowed, nothing listens
  Feed(*b, {203, 0, 113, 3}, 8443, kAck);   // no attempt
  Feed(*b, {203, 0, 113, 4}, 8443, kSynAck);
  Feed(*b, {203, 0, 113, 5}, 8443, kRst | kSyn);
  Feed(*b, {127, 0, 0, 1}, 8443, kSyn);
  Feed(*b, {169, 254, 1, 1}, 8443, kSyn);
  Feed(*b, {224, 0, 0, 5}, 8443, kSyn);
  Feed(*b, {0, 0, 0, 0}, 8443, kSyn);
  EXPECT_TRUE(Log().empty()) << "nothing is decided in the packet path";
  b->RunOnce();
  EXPECT_TRUE(Log().empty());
  EXPECT_TRUE(b->Entries().empty());

  Feed(*b, {203, 0, 113, 9}, 8443, kSyn);
  Feed(*b, {203, 0, 113, 9}, 8443, kSyn);  // a retransmission
  b->RunOnce();
  EXPECT_EQ(Log(), std::vector<std::string>{"route 203.0.113.9"});
  EXPECT_EQ(b->Entries().at("203.0.113.9"), InboundBypass::State::kPending);
}

TEST_F(InboundBypassTest, AnUnconfirmedSourceExpiresAnEstablishedOneStays) {
  auto b = Make();
  Feed(*b, {203, 0, 113, 9}, 8443, kSyn);
  Feed(*b, {198, 51, 100, 4}, 8443, kSyn);
  b->RunOnce();
  // Only the real peer completes the handshake; an ACK to another port proves nothing.
  FeedPacket(*b, Reply({203, 0, 113, 9}, 8443, kSynAck, 0x1000, 7001), true);
  Feed(*b, {203, 0, 113, 9}, 8443, kAck, 7001, 0x1001);
  Feed(*b, {198, 51, 100, 4}, 22, kAck);
  clock_->Advance(5s);
  b->RunOnce();
  EXPECT_EQ(b->Entries().at("203.0.113.9"), InboundBypass::State::kEstablished);
  EXPECT_EQ(b->Entries().at("198.51.100.4"), InboundBypass::State::kPending);

  clock_->Advance(16s);
  b->RunOnce();
  EXPECT_EQ(b->Entries().size(), 1u);
  EXPECT_EQ(Log().back(), "unroute 198.51.100.4");

  // Traffic keeps an established entry; silence ends it.
  clock_->Advance(9min);
  Feed(*b, {203, 0, 113, 9}, 8443, kAck);
  b->RunOnce();
  clock_->Advance(9min);
  b->RunOnce();
  EXPECT_EQ(b->Entries().size(), 1u);
  clock_->Advance(2min);
  b->RunOnce();
  EXPECT_TRUE(b->Entries().empty());
  EXPECT_EQ(Log().back(), "unroute 203.0.113.9");
}

// A forger sees no SYN-ACK: an ACK that does not acknowledge one that left keeps the entry
// provisional, and it expires.
TEST_F(InboundBypassTest, OnlyAnAckOfTheSynAckThatLeftEstablishes) {
  const std::array<std::uint8_t, 4> src{203, 0, 113, 9};
  struct Case {
    const char* name;
    std::function<void(InboundBypass&)> after;  // after the SYN
    bool established;
  };
  const Case cases[] = {
      {"the whole handshake",
       [&](InboundBypass& b) {
         FeedPacket(b, Reply(src, 8443, kSynAck, 0x1000, 7001), true);
         Feed(b, src, 8443, kAck, 7001, 0x1001);
       },
       true},
      {"sequence numbers wrap",
       [&](InboundBypass& b) {
         FeedPacket(b, Reply(src, 8443, kSynAck, 0xffffffff, 7001), true);
         Feed(b, src, 8443, kAck, 7001, 0);
       },
       true},
      {"a retransmitted SYN-ACK, then a second connection's",
       [&](InboundBypass& b) {
         FeedPacket(b, Reply(src, 8443, kSynAck, 0x1000, 7001), true);
         FeedPacket(b, Reply(src, 8443, kSynAck, 0x1000, 7001), true);
         FeedPacket(b, Reply(src, 8443, kSynAck, 0x9000, 8001), true);
         Feed(b, src, 8443, kAck, 7001, 0x1001);
       },
       true},
      {"a blind ACK, no SYN-ACK seen", [&](InboundBypass& b) { Feed(b, src, 8443, kAck, 7001, 1); },
       false},
      {"a guessed acknowledgement",
       [&](InboundBypass& b) {
         FeedPacket(b, Reply(src, 8443, kSynAck, 0x1000, 7001), true);
         for (std::uint32_t a : {0x1000u, 0x1002u, 0u, 0xffffffffu}) Feed(b, src, 8443, kAck, 7001, a);
       },
       false},
      {"the SYN-ACK came from another port",
       [&](InboundBypass& b) {
         FeedPacket(b, Reply(src, 22, kSynAck, 0x1000, 7001), true);
         Feed(b, src, 8443, kAck, 7001, 0x1001);
       },
       false},
      {"the SYN-ACK went to another host",
       [&](InboundBypass& b) {
         FeedPacket(b, Reply({198, 51, 100, 4}, 8443, kSynAck, 0x1000, 7001), true);
         Feed(b, src, 8443, kAck, 7001, 0x1001);
       },
       false},
      {"an inbound SYN-ACK is no answer of this host",
       [&](InboundBypass& b) {
         FeedPacket(b, Reply(src, 8443, kSynAck, 0x1000, 7001), false);
         Feed(b, src, 8443, kAck, 7001, 0x1001);
       },
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto b = Make();
    Feed(*b, src, 8443, kSyn, 7000);
    b->RunOnce();
    tc.after(*b);
    b->RunOnce();
    ASSERT_EQ(b->Entries().count("203.0.113.9"), 1u);
    EXPECT_EQ(b->Entries().at("203.0.113.9"),
              tc.established ? InboundBypass::State::kEstablished : InboundBypass::State::kPending);
    clock_->Advance(21s);
    b->RunOnce();
    EXPECT_EQ(b->Entries().size(), tc.established ? 1u : 0u);
  }
}

TEST(InboundFilterTest, TakesAttemptsAndTheSynAcksOfTheAllowedPorts) {
  auto f = platform::PacketFilter::Compile(InboundFilter({8443, 22}));
  ASSERT_TRUE(f.ok()) << f.error().Message();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    bool outbound;
    bool want;
  } cases[] = {
      {"SYN to an allowed port", Packet({203, 0, 113, 9}, 8443, kSyn), false, true},
      {"ACK to an allowed port", Packet({203, 0, 113, 9}, 22, kAck), false, true},
      {"SYN to another port", Packet({203, 0, 113, 9}, 8080, kSyn), false, false},
      {"this host's SYN-ACK", Reply({203, 0, 113, 9}, 8443, kSynAck, 1), true, true},
      {"this host's data", Reply({203, 0, 113, 9}, 8443, kAck, 1), true, false},
      {"a SYN-ACK from another port", Reply({203, 0, 113, 9}, 8080, kSynAck, 1), true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(f->Matches(c.packet, platform::PacketFilter::Context{c.outbound, nullptr}), c.want) << c.name;
}

TEST_F(InboundBypassTest, NewRoutesAreRateLimitedAndBounded) {
  auto b = Make();
  for (std::uint8_t i = 1; i <= 6; ++i) Feed(*b, {203, 0, 113, i}, 8443, kSyn);
  b->RunOnce();
  EXPECT_EQ(b->Entries().size(), 3u) << "a burst of three";
  clock_->Advance(10s);
  for (std::uint8_t i = 4; i <= 6; ++i) Feed(*b, {203, 0, 113, i}, 8443, kSyn);
  b->RunOnce();
  EXPECT_EQ(b->Entries().size(), 4u) << "one more after one refill";

  policy_.burst = 100;
  policy_.maxEntries = 4;
  auto c = Make();
  for (std::uint8_t i = 1; i <= 6; ++i) Feed(*c, {198, 51, 100, i}, 8443, kSyn);
  c->RunOnce();
  EXPECT_EQ(c->Entries().size(), 4u) << "never beyond the bound";

  // The queue of the packet path is bounded too.
  policy_.maxQueued = 2;
  policy_.maxEntries = 100;
  auto d = Make();
  for (std::uint8_t i = 1; i <= 10; ++i) Feed(*d, {192, 0, 2, i}, 8443, kSyn);
  d->RunOnce();
  EXPECT_EQ(d->Entries().size(), 2u);
}

TEST_F(InboundBypassTest, TheWorkerRoutesOnItsTickAndTheEndRemovesEveryRoute) {
  auto b = Make();
  b->Start();
  Feed(*b, {203, 0, 113, 9}, 8443, kSyn);
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(200ms);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Log().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(Log(), std::vector<std::string>{"route 203.0.113.9"});
  b.reset();
  EXPECT_EQ(Log().back(), "unroute 203.0.113.9");
}

}  // namespace
}  // namespace lumarest::wireguard
