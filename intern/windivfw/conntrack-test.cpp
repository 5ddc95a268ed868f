#include "intern/windivfw/conntrack.h"

#include <gtest/gtest.h>

#include "intern/windivfw/ipv4.h"

namespace lumarest::windivfw {
namespace {

using namespace std::chrono_literals;
const std::uint32_t kInner = *ParseIPv4("10.8.0.7");
const std::uint32_t kS1 = *ParseIPv4("93.184.216.34");
const std::uint32_t kS2 = *ParseIPv4("1.1.1.1");
const common::TimePoint t0(std::chrono::seconds(1'700'000'000));

TEST(ConnTrackTest, PortsAreSharedPerSourceAndSeparatePerProtocol) {
  ConnTrack ct(40000, 40009, 20000, 20009);
  const auto p = ct.AllocatePort(6, kInner, 5000, 0, kS1, t0);
  EXPECT_EQ(p, 40000);
  EXPECT_EQ(ct.AllocatePort(6, kInner, 5000, 0, kS2, t0), p);  // endpoint-independent mapping
  EXPECT_EQ(ct.AllocatePort(17, kInner, 5000, 0, kS1, t0), 40001);
  EXPECT_EQ(ct.Stats().total, 2);
  Translation t;
  EXPECT_EQ(ct.LookupByNATPort(6, p, kS2, t0, t), ConnTrack::Lookup::kFound);
  EXPECT_EQ(t.localPort, 5000);
  EXPECT_EQ(ct.LookupByNATPort(6, p, *ParseIPv4("9.9.9.9"), t0, t), ConnTrack::Lookup::kForeign);
  EXPECT_EQ(ct.LookupByNATPort(17, p, *ParseIPv4("9.9.9.9"), t0, t), ConnTrack::Lookup::kNone);
  EXPECT_EQ(ct.LookupByNATPort(17, 40001, *ParseIPv4("9.9.9.9"), t0, t), ConnTrack::Lookup::kFound);
  auto entries = ct.Entries();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) EXPECT_EQ(e.State, e.Protocol == 6 ? 2 : 1);
}

TEST(ConnTrackTest, RangeAtTheTopWrapsAndReservedPortsAreSkipped) {
  ConnTrack ct(65533, 65535, 65534, 65535, {65534});
  EXPECT_EQ(ct.AllocatePort(17, kInner, 1, 0, 0, t0), 65533);
  EXPECT_EQ(ct.AllocatePort(17, kInner, 2, 0, 0, t0), 65535);
  EXPECT_EQ(ct.AllocatePort(17, kInner, 3, 0, 0, t0), 0);
  ct.Cleanup(t0 + 121s);
  EXPECT_EQ(ct.AllocatePort(17, kInner, 3, 0, 0, t0 + 121s), 65533);  // after the wrap
  EXPECT_EQ(ct.AllocateICMPID(kInner, 1, t0), 65534);
  EXPECT_EQ(ct.AllocateICMPID(kInner, 2, t0), 65535);
  EXPECT_EQ(ct.AllocateICMPID(kInner, 3, t0), 0);
}

TEST(ConnTrackTest, EchoIdentifiersLiveWhileRequestsKeepComing) {
  ConnTrack ct(40000, 40009, 20000, 20009);
  const auto id = ct.AllocateICMPID(kInner, 1, t0);
  for (int i = 1; i <= 5; ++i) {
    ct.Cleanup(t0 + i * 10s);
    EXPECT_EQ(ct.AllocateICMPID(kInner, 1, t0 + i * 10s), id);
  }
  ct.Cleanup(t0 + 50s + 31s);
  EXPECT_FALSE(ct.LookupByICMPID(id).has_value());
  // A virtual-device echo keeps an entry too.
  const auto vd = ct.AllocateICMPIDWithDst(kInner, 9, *ParseIPv4("192.168.1.50"), *ParseIPv4("10.8.0.50"), t0);
  ASSERT_NE(vd, 0);
  auto back = ct.LookupByDNAT(1, *ParseIPv4("192.168.1.50"), 0, kInner, 9, t0);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->origDstIP, *ParseIPv4("10.8.0.50"));
  EXPECT_EQ(ct.Stats().icmp, 1);
}

TEST(ConnTrackTest, OneSourceCannotTakeEveryPort) {
  ConnTrack ct(1024, 65535, 20000, 20009);
  const auto other = *ParseIPv4("10.8.0.9");
  std::size_t got = 0;
  for (std::uint32_t i = 0; i < kMaxFlowsPerSource + 10; ++i)
    got += ct.AllocatePort(17, kInner, static_cast<std::uint16_t>(i), 0, 0, t0) != 0;
  EXPECT_EQ(got, kMaxFlowsPerSource);
  EXPECT_NE(ct.AllocatePort(17, other, 1, 0, 0, t0), 0);
  ct.Cleanup(t0 + 121s);
  EXPECT_NE(ct.AllocatePort(17, kInner, 1, 0, 0, t0 + 121s), 0);
}

TEST(ConnTrackTest, FragmentsFollowOnlyTheirOwnFirst) {
  ConnTrack ct(40000, 40009, 20000, 20009);
  const auto pub = *ParseIPv4("192.168.1.20");
  ct.NoteFragment(true, kInner, kS1, 17, 77, pub, kS1, t0);
  EXPECT_EQ(ct.FragmentAddresses(true, kInner, kS1, 17, 77, t0 + 1s)->first, pub);
  EXPECT_FALSE(ct.FragmentAddresses(false, kInner, kS1, 17, 77, t0).has_value());
  EXPECT_FALSE(ct.FragmentAddresses(true, kInner, kS2, 17, 77, t0).has_value());
  EXPECT_FALSE(ct.FragmentAddresses(true, kInner, kS1, 6, 77, t0).has_value());
  EXPECT_FALSE(ct.FragmentAddresses(true, kInner, kS1, 17, 77, t0 + kFragmentTimeout).has_value());
}

TEST(IPv4Test, StrictParsing) {
  EXPECT_EQ(ParseIPv4("10.8.0.7"), 0x0a080007u);
  for (const char* bad : {"010.8.0.7", "10.8.0", "10.8.0.7.1", "256.1.1.1", "::1", "", "1.2.3.4 "})
    EXPECT_FALSE(ParseIPv4(bad).has_value()) << bad;
  auto n = ParseNetwork("10.8.0.77/24");
  ASSERT_TRUE(n.net);
  EXPECT_EQ(n.net->String(), "10.8.0.0/24");
  EXPECT_EQ(FormatIPv4(n.net->Broadcast()), "10.8.0.255");
  EXPECT_FALSE(ParseNetwork("10.8.0.0/33").net);
  EXPECT_TRUE(ParseNetwork("0.0.0.0/0").net->Contains(0xffffffffu));
}

}  // namespace
}  // namespace lumarest::windivfw
