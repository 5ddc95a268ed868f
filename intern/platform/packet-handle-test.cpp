#include "intern/platform/packet-handle.h"

#include <gtest/gtest.h>

#include <thread>

#include "intern/platform/packet-handle-memory.h"
#include "intern/platform/packet-handle-testing.h"

namespace lumarest::platform {
namespace {

using namespace testing;

TEST(PacketChecksumTest, KnownSumsAndRecomputation) {
  // RFC 1071's example words sum to ddf2.
  const std::vector<std::uint8_t> words = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(ChecksumFold(ChecksumAdd(words)), 0xddf2);
  // An odd last byte is the high half of a word.
  EXPECT_EQ(ChecksumFold(ChecksumAdd(std::vector<std::uint8_t>{0x12})), 0x1200);

  // A header checksum known from a captured packet.
  std::vector<std::uint8_t> hdr = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                   0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  CalcChecksumsPortable(hdr);
  EXPECT_EQ(Get16(hdr, 10), 0xb861);

  for (auto p : {Tcp(Ip("10.8.0.7"), 5000, Ip("93.184.216.34"), 443, 0x02, 77, 0, 3),
                 Udp(Ip("10.8.0.7"), 5353, Ip("10.8.0.1"), 53, 5), Icmp(Ip("10.8.0.7"), Ip("1.1.1.1"), 8, 0, 7, 1, 3)}) {
    EXPECT_TRUE(ChecksumsValid(p));
    p[14] ^= 0x40;
    EXPECT_FALSE(ChecksumsValid(p));
    CalcChecksumsPortable(p);
    EXPECT_TRUE(ChecksumsValid(p));
  }
}

TEST(PacketChecksumTest, FragmentsGetOnlyTheHeaderChecksum) {
  auto p = Udp(Ip("10.8.0.7"), 5353, Ip("10.8.0.1"), 53, 5);
  Put16(p, 6, 0x2000);  // more fragments
  const std::uint16_t udpSum = Get16(p, 26);
  p[27] ^= 0xff;
  CalcChecksumsPortable(p);
  EXPECT_EQ(Get16(p, 26), std::uint16_t(udpSum ^ 0x00ff));
  EXPECT_TRUE(ChecksumsValid(p));
}

TEST(PacketAddressTest, FieldsRoundTripAndLeaveTheRestAlone) {
  PacketAddress a;
  a.data()[0] = 0xaa;  // time stamp
  a.data()[60] = 0x55;  // bytes this program never reads
  a.SetLayer(PacketLayer::kNetworkForward);
  a.SetOutbound(true);
  a.SetIfIdx(0x01020304);
  a.SetSubIfIdx(9);
  EXPECT_EQ(a.Layer(), PacketLayer::kNetworkForward);
  EXPECT_TRUE(a.Outbound());
  EXPECT_EQ(a.IfIdx(), 0x01020304u);
  EXPECT_EQ(a.SubIfIdx(), 9u);
  EXPECT_EQ(a.data()[16], 0x04);  // little-endian at its place
  EXPECT_EQ(a.data()[0], 0xaa);
  EXPECT_EQ(a.data()[60], 0x55);
  a.SetOutbound(false);
  EXPECT_FALSE(a.Outbound());
  EXPECT_EQ(a.Layer(), PacketLayer::kNetworkForward);
  static_assert(sizeof(PacketAddress) == PacketAddress::kSize);
}

TEST(PacketFilterTest, TheGatewaysFilters) {
  const std::string forward =
      "ip and (tcp or udp or icmp) and ((ip.SrcAddr >= 10.8.0.0 and ip.SrcAddr <= 10.8.0.255) or "
      "(ip.DstAddr >= 10.8.0.0 and ip.DstAddr <= 10.8.0.255)) and not ((ip.DstAddr >= 10.8.0.0 and ip.DstAddr <= "
      "10.8.0.255) and ((tcp and tcp.DstPort == 51820) or (udp and (udp.DstPort == 51820 or udp.DstPort == 51810))))";
  const std::string ret =
      "ip and (tcp or udp or icmp) and inbound and (ip.DstAddr == 192.168.1.20 or ip.DstAddr == 10.8.0.5) and "
      "((tcp.DstPort >= 40000 and tcp.DstPort <= 49151) or (udp.DstPort >= 40000 and udp.DstPort <= 49151 and "
      "udp.DstPort != 51820 and udp.DstPort != 51821) or icmp)";
  const std::string acl = "ip and inbound and localAddr and ip.SrcAddr >= 10.8.0.0 and ip.SrcAddr <= 10.8.0.255";
  auto gre = Ipv4(47, Ip("10.8.0.9"), Ip("10.8.0.5"), std::vector<std::uint8_t>(8));
  auto later = Udp(Ip("10.8.0.7"), 5000, Ip("192.168.1.9"), 51820);
  Put16(later, 6, 0x0010);  // a later fragment carries no ports
  struct Case {
    const char* name;
    const std::string& filter;
    std::vector<std::uint8_t> packet;
    bool outbound;
    bool want;
  } cases[] = {
      {"overlay to LAN", forward, Tcp(Ip("10.8.0.7"), 5000, Ip("192.168.1.9"), 445, 2), false, true},
      {"LAN to LAN", forward, Tcp(Ip("192.168.1.3"), 5000, Ip("192.168.1.9"), 445, 2), false, false},
      {"LAN port 51820 still captured", forward, Tcp(Ip("10.8.0.7"), 5000, Ip("192.168.1.9"), 51820, 2), false, true},
      {"overlay identity port passes by", forward, Tcp(Ip("10.8.0.7"), 5000, Ip("10.8.0.3"), 51820, 2), false, false},
      {"overlay tunnel-ID port passes by", forward, Udp(Ip("10.8.0.7"), 5000, Ip("10.8.0.3"), 51810), false, false},
      {"other protocols not captured", forward, Ipv4(47, Ip("10.8.0.7"), Ip("1.1.1.1"), {}), false, false},
      {"fragment without ports", forward, later, false, true},
      {"return tcp in range", ret, Tcp(Ip("93.184.216.34"), 443, Ip("192.168.1.20"), 40000, 0x12), false, true},
      {"return tcp out of range", ret, Tcp(Ip("93.184.216.34"), 443, Ip("192.168.1.20"), 39999, 0x12), false, false},
      {"return udp WireGuard port", ret, Udp(Ip("9.9.9.9"), 1, Ip("192.168.1.20"), 51820), false, false},
      {"return udp in range", ret, Udp(Ip("9.9.9.9"), 1, Ip("10.8.0.5"), 49151), false, true},
      {"return outbound", ret, Udp(Ip("9.9.9.9"), 1, Ip("10.8.0.5"), 49151), true, false},
      {"return icmp", ret, Icmp(Ip("1.1.1.1"), Ip("192.168.1.20"), 0, 0, 20000), false, true},
      {"acl overlay to local", acl, gre, false, true},
      {"acl other source", acl, Ipv4(47, Ip("10.9.0.9"), Ip("10.8.0.5"), {}), false, false},
      {"acl not local", acl, Ipv4(47, Ip("10.8.0.9"), Ip("10.8.0.6"), {}), false, false},
      {"short packet", acl, std::vector<std::uint8_t>(19, 0x45), false, false},
  };
  PacketFilter::Context ctx{false, [](std::uint32_t a) { return a == Ip("10.8.0.5") || a == Ip("192.168.1.20"); }};
  for (const auto& c : cases) {
    auto f = PacketFilter::Compile(c.filter);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    ctx.outbound = c.outbound;
    EXPECT_EQ(f->Matches(c.packet, ctx), c.want) << c.name;
  }
}

TEST(PacketFilterTest, RefusesWhatItCannotRead) {
  for (const std::string& bad : std::vector<std::string>{"ip and", "tcp.DstPort == 70000", "ip.SrcAddr == 10.8.0", "(ip", "ipv6", "ip.Foo == 1",
                          std::string(40, '(') + "ip" + std::string(40, ')'), std::string(5000, ' ') + "ip"}) {
    auto f = PacketFilter::Compile(bad);
    ASSERT_FALSE(f.ok()) << bad;
    EXPECT_EQ(f.error().Kind(), common::ErrorKind::kInvalid);
  }
  for (const char* good : {"!(tcp) && ip || udp", "not tcp", "udp.DstPort != 5", "true"}) EXPECT_TRUE(PacketFilter::Compile(good).ok()) << good;
}

TEST(MemoryPacketSourceTest, DeliversByFilterAndPriorityAndStops) {
  auto src = MemoryPacketSource::Make();
  src->SetLocal({Ip("10.8.0.5")});
  auto opener = src->Opener();
  auto low = opener({"ip and localAddr", PacketLayer::kNetwork, -1000});
  auto high = opener({"ip and tcp and localAddr", PacketLayer::kNetwork, -800});
  auto fwd = opener({"ip", PacketLayer::kNetworkForward, 0});
  ASSERT_TRUE(low.ok() && high.ok() && fwd.ok());
  auto net = Addr(PacketLayer::kNetwork);
  EXPECT_EQ(src->Push(Tcp(Ip("10.8.0.9"), 1, Ip("10.8.0.5"), 2, 2), net), 1);
  EXPECT_EQ(src->Push(Udp(Ip("10.8.0.9"), 1, Ip("10.8.0.5"), 2), net), 0);
  EXPECT_EQ(src->Push(Udp(Ip("10.8.0.9"), 1, Ip("10.8.0.6"), 2), net), -1);
  EXPECT_EQ(src->Push(Udp(Ip("10.8.0.9"), 1, Ip("10.8.0.6"), 2), Addr(PacketLayer::kNetworkForward)), 2);

  std::vector<std::uint8_t> buf(65535);
  PacketAddress a;
  auto n = (*high)->Recv(buf, a);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 40u);
  EXPECT_TRUE((*high)->Send(std::span(buf).first(*n), a).ok());
  auto sent = src->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].handle, 1);

  // A blocked receive ends on shut-down.
  std::thread reader([&] {
    PacketAddress b;
    auto r = (*high)->Recv(buf, b);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error().Kind(), common::ErrorKind::kClosed);
  });
  ASSERT_TRUE(src->WaitIdle(1));
  (*high)->Shutdown();
  reader.join();
  (*high)->Close();
  EXPECT_TRUE(src->Opens()[1].closed);
  EXPECT_EQ(src->Push(Tcp(Ip("10.8.0.9"), 1, Ip("10.8.0.5"), 2, 2), net), 0);

  src->FailOpen("udp", common::Error("boom"));
  EXPECT_FALSE(opener({"udp", PacketLayer::kNetwork, 0}).ok());
  EXPECT_TRUE(opener({"udp", PacketLayer::kNetwork, 0}).ok());
}

TEST(PacketHandleTest, SystemOpenRefusesBadFiltersAndSaysWhenCaptureIsMissing) {
  auto bad = OpenPacketHandle({"ip and", PacketLayer::kNetwork, 0});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Kind(), common::ErrorKind::kInvalid);
#ifdef _WIN32
  // No driver DLL on a test machine.
  auto r = OpenPacketHandle({"ip", PacketLayer::kNetwork, 0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Kind(), common::ErrorKind::kNotExist);
  EXPECT_NE(r.error().Message().find("packet capture is not available"), std::string::npos);
#else
  EXPECT_EQ(PacketDeviceName({"ip", PacketLayer::kNetwork, -800}), "pkn800");
  EXPECT_EQ(PacketDeviceName({"ip", PacketLayer::kNetworkForward, 0}), "pkf0");
#endif
}

}  // namespace
}  // namespace lumarest::platform
