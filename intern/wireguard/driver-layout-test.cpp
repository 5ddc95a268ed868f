#include "intern/wireguard/driver-layout.h"

#include <gtest/gtest.h>

#include <cstring>

namespace lumarest::wireguard::driver {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Writes little-endian numbers at absolute offsets, as the driver's records lay them out.
void Le(Bytes& b, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}
void Raw(Bytes& b, std::size_t at, std::initializer_list<int> bytes) {
  for (int x : bytes) b.at(at++) = static_cast<std::uint8_t>(x);
}
Key KeyOf(std::uint8_t fill) {
  Key k;
  k.fill(fill);
  return k;
}
void PutKey(Bytes& b, std::size_t at, std::uint8_t fill) { std::memset(b.data() + at, fill, 32); }

IPNet Net(const char* cidr) { return *IPNet::ParseCIDR(cidr); }
UdpEndpoint Ep(const char* text) { return *UdpEndpoint::Parse(text); }

// Interface with private key, public key and port 51820; peer A: IPv4 endpoint, keepalive 25,
// counters, a handshake, two allowed networks; peer B: IPv6 endpoint, preshared key, none.
Bytes GoldenDevice() {
  Bytes b(80 + 136 + 2 * 24 + 136, 0);
  Le(b, 0, 0x7, 4);  // public key, private key, listen port
  Le(b, 4, 51820, 2);
  PutKey(b, 6, 0x11);
  PutKey(b, 38, 0x22);
  Le(b, 72, 2, 4);

  std::size_t a = 80;
  Le(b, a + 0, 0x1 | 0x4 | 0x8, 4);
  PutKey(b, a + 8, 0xA1);
  Le(b, a + 72, 25, 2);
  Raw(b, a + 76, {2, 0, 0xCA, 0x6C, 192, 0, 2, 7});  // AF_INET, port 51820, 192.0.2.7
  Le(b, a + 104, 1000, 8);
  Le(b, a + 112, 2000, 8);
  Le(b, a + 120, kUnixEpochFiletime + 1'700'000'000ull * 10'000'000ull + 5, 8);
  Le(b, a + 128, 2, 4);
  std::size_t ip = a + 136;
  Raw(b, ip, {10, 9, 8, 7});
  Le(b, ip + 16, 2, 2);
  b[ip + 18] = 24;  // reported unmasked: read as 10.9.8.0/24
  ip += 24;
  Raw(b, ip, {0xFD, 0, 0, 0, 0, 0, 0, 1});
  Le(b, ip + 16, 23, 2);
  b[ip + 18] = 64;

  std::size_t p = ip + 24;
  Le(b, p + 0, 0x1 | 0x2 | 0x8, 4);
  PutKey(b, p + 8, 0xB2);
  PutKey(b, p + 40, 0x33);
  Raw(b, p + 76, {23, 0, 0x01, 0xBB});  // AF_INET6, port 443
  Raw(b, p + 76 + 8, {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
  return b;
}

TEST(DriverLayout, RecordSizesAndRequestCodes) {
  EXPECT_EQ(kInterfaceSize, 80u);
  EXPECT_EQ(kPeerSize, 136u);
  EXPECT_EQ(kAllowedIPSize, 24u);
  // CTL_CODE(DeviceType, Function, Method, Access) = DeviceType << 16 | Access << 14 | Function << 2 | Method.
  EXPECT_EQ(kIoctlGet, (45208u << 16) | (3u << 14) | (321u << 2) | 2u);
  EXPECT_EQ(kIoctlSet, (45208u << 16) | (3u << 14) | (322u << 2) | 1u);
}

TEST(DriverLayout, GoldenDeviceDecodes) {
  const Bytes b = GoldenDevice();
  auto d = DecodeDevice(b, "lwg0");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->Name, "lwg0");
  EXPECT_EQ(d->PrivateKey, KeyOf(0x11));
  EXPECT_EQ(d->PublicKey, KeyOf(0x22));
  EXPECT_EQ(d->ListenPort, 51820);
  ASSERT_EQ(d->Peers.size(), 2u);

  const auto& a = d->Peers[0];
  EXPECT_EQ(a.PublicKey, KeyOf(0xA1));
  EXPECT_EQ(a.PresharedKey, Key{});
  ASSERT_TRUE(a.Endpoint.has_value());
  EXPECT_EQ(a.Endpoint->String(), "192.0.2.7:51820");
  EXPECT_EQ(a.PersistentKeepaliveInterval, 25s);
  EXPECT_EQ(a.TransmitBytes, 1000);
  EXPECT_EQ(a.ReceiveBytes, 2000);
  EXPECT_EQ(a.LastHandshakeTime, common::TimePoint(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(500)));
  EXPECT_EQ(a.ProtocolVersion, 1);
  EXPECT_EQ(a.AllowedIPs, (std::vector<IPNet>{Net("10.9.8.0/24"), Net("fd00:0:0:1::/64")}));

  const auto& p = d->Peers[1];
  EXPECT_EQ(p.PublicKey, KeyOf(0xB2));
  EXPECT_EQ(p.PresharedKey, KeyOf(0x33));
  ASSERT_TRUE(p.Endpoint.has_value());
  EXPECT_EQ(p.Endpoint->String(), "[2001:db8::9]:443");
  EXPECT_EQ(p.PersistentKeepaliveInterval, 0s);
  EXPECT_EQ(p.LastHandshakeTime, common::TimePoint{});
  EXPECT_TRUE(p.AllowedIPs.empty());
}

TEST(DriverLayout, FieldsWithoutTheirFlagAreIgnored) {
  Bytes b = GoldenDevice();
  Le(b, 0, 0, 4);        // no interface field is set
  Le(b, 80, 0x1, 4);     // peer A: public key only
  auto d = DecodeDevice(b, "lwg0");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->PrivateKey, Key{});
  EXPECT_EQ(d->ListenPort, 0);
  EXPECT_FALSE(d->Peers[0].Endpoint.has_value());
  EXPECT_EQ(d->Peers[0].PersistentKeepaliveInterval, 0s);
}

TEST(DriverLayout, InconsistentBuffersAreRefused) {
  const std::size_t peerB = 80 + 136 + 48;
  const struct {
    const char* name;
    std::function<void(Bytes&)> spoil;
  } cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }},
      {"short interface record", [](Bytes& b) { b.resize(79); }},
      {"peer count past the buffer", [](Bytes& b) { Le(b, 72, 0xFFFFFFFFu, 4); }},
      {"one peer more than there is", [](Bytes& b) { Le(b, 72, 3, 4); }},
      {"last peer cut short", [](Bytes& b) { b.resize(b.size() - 1); }},
      {"allowed-address count past the buffer", [](Bytes& b) { Le(b, 80 + 128, 0x40000000u, 4); }},
      {"unknown allowed-address family", [](Bytes& b) { Le(b, 80 + 136 + 16, 17, 2); }},
      {"IPv4 prefix past 32", [](Bytes& b) { b[80 + 136 + 18] = 33; }},
      {"IPv6 prefix past 128", [](Bytes& b) { b[80 + 136 + 24 + 18] = 129; }},
      {"unknown endpoint family", [=](Bytes& b) { Le(b, peerB + 76, 99, 2); }},
      {"handshake far past any clock", [](Bytes& b) { Le(b, 80 + 120, ~0ull, 8); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = GoldenDevice();
    c.spoil(b);
    auto d = DecodeDevice(b, "lwg0");
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(d.error().Is(common::ErrorKind::kInvalid)) << d.error().Message();
  }
}

TEST(DriverLayout, GoldenChangeEncodes) {
  DeviceChange c;
  c.PrivateKey = KeyOf(0x44);
  c.ListenPort = 40000;
  c.ReplacePeers = true;
  PeerChange add;
  add.PublicKey = KeyOf(0xA1);
  add.Endpoint = Ep("198.51.100.4:51821");
  add.PersistentKeepalive = 0s;
  add.ReplaceAllowedIPs = true;
  add.AllowedIPs = {Net("100.64.0.2/32"), Net("fd00::/8")};
  PeerChange drop;
  drop.PublicKey = KeyOf(0xB2);
  drop.Remove = true;
  drop.UpdateOnly = true;
  drop.Endpoint = Ep("[fe80::1]:7");
  c.Peers = {add, drop};

  Bytes want(80 + 136 + 48 + 136, 0);
  Le(want, 0, 0x2 | 0x4 | 0x8, 4);
  Le(want, 4, 40000, 2);
  PutKey(want, 6, 0x44);
  Le(want, 72, 2, 4);
  std::size_t a = 80;
  Le(want, a, 0x1 | 0x4 | 0x8 | 0x20, 4);
  PutKey(want, a + 8, 0xA1);
  Raw(want, a + 76, {2, 0, 0xCA, 0x6D, 198, 51, 100, 4});
  Le(want, a + 128, 2, 4);
  Raw(want, a + 136, {100, 64, 0, 2});
  Le(want, a + 136 + 16, 2, 2);
  want[a + 136 + 18] = 32;
  Raw(want, a + 160, {0xFD});
  Le(want, a + 160 + 16, 23, 2);
  want[a + 160 + 18] = 8;
  std::size_t p = a + 184;
  Le(want, p, 0x1 | 0x8 | 0x40 | 0x80, 4);
  PutKey(want, p + 8, 0xB2);
  Raw(want, p + 76, {23, 0, 0, 7});
  Raw(want, p + 76 + 8, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

  auto got = EncodeChange(c);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ((*got)[i], want[i]) << "byte " << i;

  // The interface half reads back through the decoder; the flags for keys it does not report stay clear.
  auto back = DecodeDevice(*got, "lwg0");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->PrivateKey, KeyOf(0x44));
  EXPECT_EQ(back->ListenPort, 40000);
  ASSERT_EQ(back->Peers.size(), 2u);
  EXPECT_EQ(back->Peers[0].AllowedIPs, add.AllowedIPs);
  EXPECT_EQ(back->Peers[1].Endpoint, drop.Endpoint);
}

TEST(DriverLayout, OutOfRangeChangesAreRefused) {
  const struct {
    const char* name;
    DeviceChange change;
  } cases[] = {
      {"listen port", DeviceChange{.ListenPort = 70000}},
      {"negative listen port", DeviceChange{.ListenPort = -1}},
      {"keepalive", DeviceChange{.Peers = {PeerChange{.PersistentKeepalive = 65536s}}}},
      {"prefix", DeviceChange{.Peers = {PeerChange{.AllowedIPs = {IPNet{IPAddr{}, 40}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EncodeChange(c.change);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(common::ErrorKind::kInvalid));
  }
  auto empty = EncodeChange(DeviceChange{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, Bytes(80, 0));
}

TEST(DriverLayout, TheNamedAdapterMatchesOnlyAWireGuardInterface) {
  const std::vector<InterfaceCandidate> cands = {
      {"\\\\?\\other#1", "{AAAA-1}", {"ROOT\\OTHER"}},
      {"\\\\?\\swd#wireguard#2", "{BBBB-2}", {"WireGuard"}},
      {"\\\\?\\imposter#3", "{CCCC-3}", {"TAP0901"}},
  };
  const struct {
    const char* guid;
    const char* want;
  } cases[] = {
      {"{bbbb-2}", "\\\\?\\swd#wireguard#2"},  // GUIDs compare without case
      {"{CCCC-3}", ""},                        // right GUID, another driver
      {"{DDDD-4}", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FindDriverInterface(cands, c.guid), c.want) << c.guid;
}

#ifdef _WIN32
// The lookup itself runs under Wine: no WireGuard adapter is there, so every name is missing.
TEST(DriverClientWindows, AMissingAdapterIsNotExist) {
  auto client = NewPlatformDeviceClient();
  auto d = client->GetDevice("lwg0-missing");
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().Is(common::ErrorKind::kNotExist)) << d.error().Message();
  EXPECT_TRUE(client->ConfigureDevice("lwg0-missing", DeviceChange{.ListenPort = 1}).error().Is(common::ErrorKind::kNotExist));
  auto all = client->Devices();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_TRUE(all->empty());
}
#endif

}  // namespace
}  // namespace lumarest::wireguard::driver
