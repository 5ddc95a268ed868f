#include "cmd/lumarest/daemon/datapath/tunnel-id-check.h"

#include <gtest/gtest.h>

#include "cmd/lumarest/daemon/datapath/tunnel-id.h"

namespace lumarest::daemon::datapath {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSelfGUID = "11111111-2222-3333-4444-555555555555";
constexpr const char* kRight = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
constexpr const char* kOther = "bbbbbbbb-cccc-dddd-eeee-ffffffffffff";
constexpr const char* kWanted = "cccccccc-dddd-eeee-ffff-000000000000";
constexpr const char* kIdle = "dddddddd-eeee-ffff-0000-111111111111";

// Real responders on loopback: one right, one with another GUID, one port where nobody listens,
// and one pong from a stranger that carries a real nonce. Linux only: it waits out a receive
// time-out, which Wine does not run out.
TEST(TunnelIDChecksTest, ManyTargetsOnOneSocket) {
  SetTunnelIDCheckBindHostForTest("127.0.0.1");
  auto results = std::make_shared<ProbeResults>(8);
  TunnelIDServer right(0, kRight, nullptr, results), other(0, kOther, nullptr, results);
  right.SetListenHostForTest("127.0.0.1");
  other.SetListenHostForTest("127.0.0.1");
  ASSERT_TRUE(right.Start().ok());
  ASSERT_TRUE(other.Start().ok());
  auto idle = platform::UdpSocket::Listen("127.0.0.1:0");
  ASSERT_TRUE(idle.ok());
  const int idlePort = (*idle)->LocalAddr().port;

  const auto began = std::chrono::steady_clock::now();
  auto answers = TunnelIDChecks({{"127.0.0.1", right.Port(), kRight},
                                 {"127.0.0.1", other.Port(), kWanted},
                                 {"127.0.0.1", idlePort, kIdle},
                                 {"not-an-address", 51810, kIdle}},
                                kSelfGUID, 400ms, *common::RealClock());
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_TRUE(answers[0].ok) << answers[0].error;
  EXPECT_LT(answers[0].rtt, 400ms);
  EXPECT_FALSE(answers[1].ok);
  EXPECT_EQ(answers[1].error, std::string("GUID mismatch: got ") + kOther + ", want " + kWanted);
  EXPECT_FALSE(answers[2].ok);
  EXPECT_EQ(answers[2].error, "no pong within 400ms");
  EXPECT_EQ(answers[3].error, "invalid address not-an-address:51810");
  // One deadline for all of them.
  EXPECT_LT(took, 2s);
  // The silent one was pinged once per quarter of the time-out.
  int pings = 0;
  (void)(*idle)->SetReadTimeout(50ms);
  std::uint8_t buf[128];
  platform::UdpAddr from;
  while ((*idle)->RecvFrom(buf, sizeof buf, from).ok()) ++pings;
  EXPECT_GE(pings, 3);
  EXPECT_LE(pings, 5);
  right.Stop();
  other.Stop();
  right.Wait();
  other.Wait();
  SetTunnelIDCheckBindHostForTest("");
}

TEST(PongMatcherTest, ANonceCountsOnceAndOnlyFromItsAddress) {
  PongMatcher m;
  connproxy::Nonce a{}, b{};
  a.fill(1);
  b.fill(2);
  const auto addrA = platform::UdpAddr::Loopback(1000), addrB = platform::UdpAddr::Loopback(1001);
  m.Expect(0, addrA, a, kRight);
  m.Expect(1, addrB, b, kOther);
  std::uint8_t pong[connproxy::kProbeSize];
  connproxy::FillProbePacket(pong, connproxy::kProbePong, kRight, a);
  EXPECT_FALSE(m.Match(pong, addrB));  // the right nonce from the wrong sender
  auto got = m.Match(pong, addrA);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->index, 0u);
  EXPECT_TRUE(got->guidMatches);
  EXPECT_FALSE(m.Match(pong, addrA));  // a repeat
  std::uint8_t ping[connproxy::kProbeSize];
  connproxy::FillProbePacket(ping, connproxy::kProbePing, kOther, b);
  EXPECT_FALSE(m.Match(ping, addrB));  // not a pong
  connproxy::FillProbePacket(pong, connproxy::kProbePong, kWanted, b);
  got = m.Match(std::span<const std::uint8_t>(pong, connproxy::kProbeSize - 1), addrB);
  EXPECT_FALSE(got);  // short
  got = m.Match(pong, addrB);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->guidMatches);
  EXPECT_EQ(m.Open(), 0u);
}

}  // namespace
}  // namespace lumarest::daemon::datapath
