#include "intern/wireguard/inbound-bypass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace lumarest::wireguard {
namespace {

using namespace std::chrono_literals;

// An IPv4 TCP packet from src to port with the flags byte.
std::vector<std::uint8_t> Packet(std::array<std::uint8_t, 4> src, std::uint16_t port, std::uint8_t flags) {
  std::vector<std::uint8_t> p(40, 0);
  p[0] = 0x45;
  p[3] = 40;
  p[9] = 6;
  for (int i = 0; i < 4; ++i) p[12 + i] = src[i];
  p[16] = 10, p[17] = 99, p[18] = 1, p[19] = 2;
  p[20] = 0xc3, p[21] = 0x50;
  p[22] = static_cast<std::uint8_t>(port >> 8), p[23] = static_cast<std::uint8_t>(port);
  p[32] = 0x50;
  p[33] = flags;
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
  void Feed(InboundBypass& b, std::array<std::uint8_t, 4> src, std::uint16_t port, std::uint8_t flags) {
    auto p = Packet(src, port, flags);
    auto s = ParseInboundSegment(p.data(), p.size());
    ASSERT_TRUE(s.has_value());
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
  Feed(*b, {203, 0, 113, 9}, 8443, kAck);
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
