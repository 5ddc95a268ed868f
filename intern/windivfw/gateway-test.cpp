#include "intern/windivfw/gateway.h"

#include <gtest/gtest.h>

#include <thread>

#include "intern/platform/packet-handle-memory.h"
#include "intern/platform/packet-handle-testing.h"

namespace lumarest::windivfw {
namespace {

using namespace platform::testing;
using platform::PacketLayer;
using Packet = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const std::uint32_t kVPN = Ip("10.8.0.5");
const std::uint32_t kPublic = Ip("192.168.1.20");
const std::uint32_t kInner = Ip("10.8.0.7");
const std::uint32_t kOther = Ip("10.8.0.9");
const std::uint32_t kServer = Ip("93.184.216.34");

platform::Adapter Iface(int index, const char* name, std::uint32_t ip, int prefix) {
  platform::Adapter a;
  a.name = name;
  a.index = index;
  a.up = true;
  a.addresses.push_back({{std::uint8_t(ip >> 24), std::uint8_t(ip >> 16), std::uint8_t(ip >> 8), std::uint8_t(ip)}, prefix});
  return a;
}

Config BaseConfig() {
  Config c;
  c.PublicIP = "192.168.1.20";
  c.PrivateSubnet = "10.8.0.0/24";
  c.WGPort = 51820;
  c.ProxyPort = 51821;
  c.IDPort = 51820;
  c.TunnelIDPort = 51810;
  c.AllowPing = true;
  c.Mode = {true, true};
  return c;
}

std::vector<ACLRule> StandardRules() {
  return {{"acl-10.8.0.7", "input", "10.8.0.7", "any", "any", 0, "allow"},
          {"drop-all", "input", "any", "any", "any", 0, "reject"}};
}

class GatewayTest : public ::testing::Test {
 protected:
  enum { kAccessHandle = 0, kForwardHandle = 1, kReturnHandle = 2 };

  void SetUp() override {
    src_ = platform::MemoryPacketSource::Make();
    src_->SetLocal({kVPN, kPublic});
    clock_ = std::make_shared<common::ManualClock>();
  }
  void TearDown() override {
    if (gw_) gw_->Stop();
  }

  Deps MakeDeps() {
    Deps d;
    d.open = src_->Opener();
    d.interfaces = [this]() -> common::Result<std::vector<platform::Adapter>> { return ifaces_; };
    d.clock = clock_;
    return d;
  }
  void StartWith(Config c) {
    auto g = Gateway::New(std::move(c), MakeDeps());
    ASSERT_TRUE(g.ok()) << g.error().Message();
    gw_ = std::move(*g);
    auto s = gw_->Start();
    ASSERT_TRUE(s.ok()) << s.Message();
  }

  // Offers a packet like the driver and returns what the gateway sent in answer (all handles).
  std::vector<platform::MemoryPacketSource::Sent> Through(Packet p, PacketLayer layer, int wantHandle) {
    const int h = src_->Push(std::move(p), Addr(layer, false, layer == PacketLayer::kNetworkForward ? 5 : 3));
    EXPECT_EQ(h, wantHandle);
    if (h >= 0) {
      EXPECT_TRUE(src_->WaitIdle(h));
    }
    return src_->TakeSent();
  }
  std::vector<platform::MemoryPacketSource::Sent> Forward(Packet p) {
    return Through(std::move(p), PacketLayer::kNetworkForward, kForwardHandle);
  }
  std::vector<platform::MemoryPacketSource::Sent> Back(Packet p) {
    return Through(std::move(p), PacketLayer::kNetwork, kReturnHandle);
  }
  std::vector<platform::MemoryPacketSource::Sent> ToHost(Packet p) {
    return Through(std::move(p), PacketLayer::kNetwork, kAccessHandle);
  }

  std::shared_ptr<platform::MemoryPacketSource> src_;
  std::shared_ptr<common::ManualClock> clock_;
  std::vector<platform::Adapter> ifaces_ = {Iface(3, "Ethernet", kPublic, 24), Iface(5, "lumarest", kVPN, 24)};
  std::unique_ptr<Gateway> gw_;
};

TEST_F(GatewayTest, NewRefusesBadConfigurations) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* error;
  } cases[] = {
      {"both modes off", [](Config& c) { c.Mode = {}; c.PublicIP = "::1"; }, "at least one of EnableNAT or EnableACL must be true"},
      {"no public IP", [](Config& c) { c.PublicIP.clear(); }, "public IP required"},
      {"IPv6 public IP", [](Config& c) { c.PublicIP = "::1"; }, "invalid public IP: ::1"},
      {"no subnet", [](Config& c) { c.PrivateSubnet.clear(); }, "private subnet required"},
      {"bad subnet", [](Config& c) { c.PrivateSubnet = "10.8.0.0"; }, "invalid private subnet: invalid CIDR address: 10.8.0.0"},
      {"bad source subnet", [](Config& c) { c.ACLSourceSubnet = "x/8"; }, "invalid ACL source subnet: invalid CIDR address: x/8"},
      {"equal ports", [](Config& c) { c.StartPort = c.EndPort = 40000; }, "invalid port range: start must be < end"},
      {"ICMP range", [](Config& c) { c.StartICMPID = 5; c.EndICMPID = 4; }, "invalid ICMP ID range: start must be < end"},
      {"bad rule", [](Config& c) { c.ACLRules = {{"r", "", "", "", "", 0, "deny"}}; },
       "invalid ACL rules: rule 0 (r): Action must be 'allow', 'drop', or 'reject', got 'deny'"},
  };
  for (const auto& c : cases) {
    Config cfg = BaseConfig();
    c.change(cfg);
    auto g = Gateway::New(cfg, MakeDeps());
    ASSERT_FALSE(g.ok()) << c.name;
    EXPECT_EQ(g.error().Message(), c.error) << c.name;
  }
  auto g = Gateway::New(BaseConfig(), MakeDeps());
  ASSERT_TRUE(g.ok());
  EXPECT_EQ((*g)->config().StartPort, 40000);
  EXPECT_EQ((*g)->config().EndPort, 49151);
  EXPECT_EQ((*g)->config().StartICMPID, 20000);
  EXPECT_EQ((*g)->config().EndICMPID, 29999);
  EXPECT_TRUE(src_->Opens().empty());  // New opens nothing
}

TEST_F(GatewayTest, StartOpensThreeHandlesAndStopJoinsThem) {
  StartWith(BaseConfig());
  auto opens = src_->Opens();
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[0].request.filter,
            "ip and inbound and localAddr and ip.SrcAddr >= 10.8.0.0 and ip.SrcAddr <= 10.8.0.255");
  EXPECT_EQ(opens[0].request.layer, PacketLayer::kNetwork);
  EXPECT_EQ(opens[0].request.priority, -800);
  EXPECT_EQ(opens[1].request.layer, PacketLayer::kNetworkForward);
  EXPECT_EQ(opens[1].request.priority, 0);
  EXPECT_EQ(opens[2].request.filter,
            "ip and (tcp or udp or icmp) and inbound and (ip.DstAddr == 192.168.1.20 or ip.DstAddr == 10.8.0.5) and "
            "((tcp.DstPort >= 40000 and tcp.DstPort <= 49151) or (udp.DstPort >= 40000 and udp.DstPort <= 49151 and "
            "udp.DstPort != 51820 and udp.DstPort != 51821) or icmp)");
  EXPECT_EQ(opens[2].request.layer, PacketLayer::kNetwork);
  EXPECT_EQ(opens[2].request.priority, -1000);
  EXPECT_EQ(gw_->Start().Message(), "gateway already running");

  for (int h : {0, 1, 2}) ASSERT_TRUE(src_->WaitIdle(h));
  gw_->Stop();
  EXPECT_FALSE(gw_->Running());
  for (const auto& o : src_->Opens()) EXPECT_TRUE(o.closed);
}

TEST_F(GatewayTest, FailedStartsCloseWhatTheyOpened) {
  {
    ifaces_ = {Iface(3, "Ethernet", kPublic, 24)};
    auto g = Gateway::New(BaseConfig(), MakeDeps());
    ASSERT_TRUE(g.ok());
    EXPECT_EQ((*g)->Start().Message(),
              "failed to find VPN interface: no interface found with IP in subnet 10.8.0.0/24");
    EXPECT_FALSE((*g)->Running());
  }
  {
    ifaces_ = {Iface(5, "lumarest", kVPN, 24)};
    auto g = Gateway::New(BaseConfig(), MakeDeps());
    EXPECT_EQ((*g)->Start().Message(), "failed to find physical interface: no interface found with IP 192.168.1.20");
  }
  {
    ifaces_ = {Iface(3, "Ethernet", kPublic, 24), Iface(5, "lumarest", kVPN, 24)};
    src_->FailOpen("tcp.DstPort >= 40000", common::Error("no driver", common::ErrorKind::kNotExist));
    auto g = Gateway::New(BaseConfig(), MakeDeps());
    auto s = (*g)->Start();
    EXPECT_EQ(s.Message(), "failed to open NAT return handle: no driver");
    EXPECT_EQ(s.error().Kind(), common::ErrorKind::kNotExist);
  }
  for (const auto& o : src_->Opens()) EXPECT_TRUE(o.closed) << o.request.filter;
}

TEST_F(GatewayTest, ForwardFilterLeavesIdentityPortsOnlyOnOverlayDestinations) {
  Config c = BaseConfig();
  c.IDPort = 0;
  auto g = Gateway::New(c, MakeDeps());
  EXPECT_EQ((*g)->ForwardFilter(),
            "ip and (tcp or udp or icmp) and ((ip.SrcAddr >= 10.8.0.0 and ip.SrcAddr <= 10.8.0.255) or (ip.DstAddr >= "
            "10.8.0.0 and ip.DstAddr <= 10.8.0.255))");
  // One exclusion when both ports are the same.
  c = BaseConfig();
  c.ProxyPort = c.WGPort;
  g = Gateway::New(c, MakeDeps());
  EXPECT_EQ((*g)->ReturnFilter("").find("udp.DstPort != 51820 and udp.DstPort != 51820"), std::string::npos);
  EXPECT_NE((*g)->ReturnFilter("").find("inbound and ip.DstAddr == 192.168.1.20 and"), std::string::npos);

  StartWith(BaseConfig());
  gw_->UpdateNetworkACL(std::nullopt);
  // To the LAN's port 51820 the packet is captured and translated; to an overlay host's it is not.
  auto sent = Forward(Tcp(kInner, 5000, Ip("192.168.1.9"), 51820, 0x02));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Get32(sent[0].packet, 12), kPublic);
  EXPECT_EQ(src_->Push(Tcp(kInner, 5000, Ip("10.8.0.3"), 51820, 0x02), Addr(PacketLayer::kNetworkForward)), -1);
  EXPECT_EQ(src_->Push(Udp(kInner, 5000, Ip("10.8.0.3"), 51810), Addr(PacketLayer::kNetworkForward)), -1);
}

TEST_F(GatewayTest, SourceNATRoundTrips) {
  StartWith(BaseConfig());
  gw_->UpdateNetworkACL(std::nullopt);

  // TCP out and the answer back.
  auto out = Forward(Tcp(kInner, 5000, kServer, 443, 0x02, 777));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].handle, kForwardHandle);
  EXPECT_EQ(Get32(out[0].packet, 12), kPublic);
  EXPECT_EQ(Get16(out[0].packet, 20), 40000);
  EXPECT_EQ(Get32(out[0].packet, 16), kServer);
  EXPECT_TRUE(platform::ChecksumsValid(out[0].packet));
  auto back = Back(Tcp(kServer, 443, kPublic, 40000, 0x12, 5, 778));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].handle, kReturnHandle);
  EXPECT_EQ(Get32(back[0].packet, 16), kInner);
  EXPECT_EQ(Get16(back[0].packet, 22), 5000);
  EXPECT_EQ(Get32(back[0].packet, 12), kServer);
  EXPECT_TRUE(platform::ChecksumsValid(back[0].packet));

  // A TCP segment to that port from a host the flow never sent to is not let in.
  EXPECT_TRUE(Back(Tcp(Ip("198.51.100.1"), 443, kPublic, 40000, 0x12)).empty());
  // No entry: the host's own, passed unchanged; too short: dropped.
  auto own = Tcp(kServer, 443, kPublic, 40001, 0x12);
  auto passed = Back(own);
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0].packet, own);
  auto shortTcp = Tcp(kServer, 443, kPublic, 40000, 0x12);
  shortTcp.resize(39);
  EXPECT_TRUE(Back(shortTcp).empty());

  // UDP takes the next port; 27 bytes are dropped, 28 translated.
  auto udp = Forward(Udp(kInner, 5353, Ip("8.8.8.8"), 53, 0));
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(udp[0].packet.size(), 28u);
  EXPECT_EQ(Get16(udp[0].packet, 20), 40001);
  EXPECT_TRUE(platform::ChecksumsValid(udp[0].packet));
  auto tiny = Udp(kInner, 5354, Ip("8.8.8.8"), 53, 0);
  tiny.resize(27);
  EXPECT_TRUE(Forward(tiny).empty());
  // Endpoint-independent: a reply from anywhere to that port returns.
  auto udpBack = Back(Udp(Ip("1.2.3.4"), 9, kPublic, 40001));
  ASSERT_EQ(udpBack.size(), 1u);
  EXPECT_EQ(Get32(udpBack[0].packet, 16), kInner);
  EXPECT_EQ(Get16(udpBack[0].packet, 22), 5353);
  EXPECT_TRUE(platform::ChecksumsValid(udpBack[0].packet));

  // Echo identifiers.
  auto echo = Forward(Icmp(kInner, Ip("1.1.1.1"), 8, 0, 7));
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(Get16(echo[0].packet, 24), 20000);
  EXPECT_TRUE(platform::ChecksumsValid(echo[0].packet));
  auto reply = Back(Icmp(Ip("1.1.1.1"), kPublic, 0, 0, 20000));
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(Get16(reply[0].packet, 24), 7);
  EXPECT_EQ(Get32(reply[0].packet, 16), kInner);
  EXPECT_TRUE(platform::ChecksumsValid(reply[0].packet));
  // Other ICMP from the overlay is not forwarded; an echo request to this host passes unchanged.
  EXPECT_TRUE(Forward(Icmp(kInner, Ip("1.1.1.1"), 9, 0, 1)).empty());
  auto ping = Icmp(Ip("1.1.1.1"), kPublic, 8, 0, 1);
  auto pinged = Back(ping);
  ASSERT_EQ(pinged.size(), 1u);
  EXPECT_EQ(pinged[0].packet, ping);

  // Between overlay hosts: unchanged.
  auto peer = Tcp(kInner, 1, Ip("10.8.0.3"), 22, 0x02);
  auto peerSent = Forward(peer);
  ASSERT_EQ(peerSent.size(), 1u);
  EXPECT_EQ(peerSent[0].packet, peer);

  auto stats = gw_->GetNATStats();
  EXPECT_EQ(stats["tcp_entries"], 1);
  EXPECT_EQ(stats["udp_entries"], 1);
  EXPECT_EQ(stats["icmp_entries"], 0);  // plain echo keeps no entry
  EXPECT_EQ(stats["total_entries"], 2);
  EXPECT_EQ(stats["snat_entries"], 2);
  EXPECT_EQ(stats["dnat_entries"], 0);
  EXPECT_EQ(stats["vdev_mappings"], 0);
  auto entries = gw_->GetNATEntries();
  ASSERT_EQ(entries.tcpUdp.size(), 2u);
  EXPECT_TRUE(entries.icmp.empty());
}

// A packet the driver marks as arriving with right checksums keeps them right through the
// translation without a full computation (a checksum that was wrong though marked right stays
// wrong, which shows none ran); one left to the network card gets them computed.
TEST_F(GatewayTest, ChecksumsAreComputedAgainOnlyForPacketsThatCameWithoutRightOnes) {
  StartWith(BaseConfig());
  gw_->UpdateNetworkACL(std::nullopt);
  struct Case {
    const char* what;
    bool marked;
    bool spoilTransport;
    bool wantValid;
  };
  const Case cases[] = {
      {"marked right, right", true, false, true},
      {"marked right, wrong: no full computation", true, true, false},
      {"left to the card", false, true, true},
  };
  std::uint16_t port = 6000;
  for (const auto& c : cases) {
    for (bool udp : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (udp ? " (UDP)" : " (TCP)"));
      auto p = udp ? Udp(kInner, port, kServer, 53, 4) : Tcp(kInner, port, kServer, 443, 0x02);
      ++port;
      // Offered marked as the case says; what the gateway sent.
      auto through = [&](Packet q, PacketLayer layer, std::uint32_t ifIdx, int handle) {
        if (c.spoilTransport) q[udp ? 26 : 36] ^= 0x5a;
        auto a = Addr(layer, false, ifIdx);
        a.SetChecksumsValid(c.marked, c.marked && !udp, c.marked && udp);
        EXPECT_EQ(src_->Push(std::move(q), a), handle);
        EXPECT_TRUE(src_->WaitIdle(handle));
        return src_->TakeSent();
      };
      auto out = through(p, PacketLayer::kNetworkForward, 5, kForwardHandle);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(Get32(out[0].packet, 12), kPublic);
      EXPECT_EQ(platform::ChecksumsValid(out[0].packet), c.wantValid);
      auto r = udp ? Udp(kServer, 53, kPublic, Get16(out[0].packet, 20), 4)
                   : Tcp(kServer, 443, kPublic, Get16(out[0].packet, 20), 0x12);
      auto back = through(r, PacketLayer::kNetwork, 3, kReturnHandle);
      ASSERT_EQ(back.size(), 1u);
      EXPECT_EQ(Get32(back[0].packet, 16), kInner);
      EXPECT_EQ(platform::ChecksumsValid(back[0].packet), c.wantValid);
    }
  }
}

TEST_F(GatewayTest, ICMPErrorsReachTheInnerHostRestored) {
  StartWith(BaseConfig());
  gw_->UpdateNetworkACL(std::nullopt);
  for (std::uint16_t i = 0; i <= 5; ++i) ASSERT_EQ(Forward(Udp(kInner, std::uint16_t(6000 + i), Ip("8.8.8.8"), 53)).size(), 1u);
  const auto left = Udp(kPublic, 40005, Ip("8.8.8.8"), 53);
  const auto router = Ip("203.0.113.1");
  auto err = Back(IcmpError(router, kPublic, 3, 3, left));
  ASSERT_EQ(err.size(), 1u);
  const auto& p = err[0].packet;
  EXPECT_EQ(Get32(p, 16), kInner);
  EXPECT_EQ(Get32(p, 40), kInner);
  EXPECT_EQ(Get16(p, 48), 6005);
  EXPECT_EQ(Get32(p, 44), Ip("8.8.8.8"));
  EXPECT_TRUE(platform::ChecksumsValid(p));

  // Too short, or about a packet that did not leave from here: unchanged.
  auto cut = IcmpError(router, kPublic, 3, 3, left);
  cut.resize(55);
  Put16(cut, 2, 55);
  auto cutSent = Back(cut);
  ASSERT_EQ(cutSent.size(), 1u);
  EXPECT_EQ(cutSent[0].packet, cut);
  auto foreign = IcmpError(router, kPublic, 3, 3, Udp(Ip("192.168.1.21"), 40005, Ip("8.8.8.8"), 53));
  auto foreignSent = Back(foreign);
  ASSERT_EQ(foreignSent.size(), 1u);
  EXPECT_EQ(foreignSent[0].packet, foreign);
}

TEST_F(GatewayTest, LaterFragmentsFollowTheirFirst) {
  StartWith(BaseConfig());
  gw_->UpdateNetworkACL(std::nullopt);
  auto first = Udp(kInner, 7000, Ip("8.8.8.8"), 53, 64);
  Put16(first, 6, 0x2000);  // more fragments
  Put16(first, 4, 0x4242);
  platform::CalcChecksumsPortable(first);
  const std::uint16_t udpSum = Get16(first, 26);
  auto firstSent = Forward(first);
  ASSERT_EQ(firstSent.size(), 1u);
  EXPECT_EQ(Get16(firstSent[0].packet, 20), 40000);
  EXPECT_NE(Get16(firstSent[0].packet, 26), udpSum);  // adjusted for the new address and port
  // The same datagram unfragmented would carry the same transport checksum.
  auto whole = Udp(kPublic, 40000, Ip("8.8.8.8"), 53, 64);
  EXPECT_EQ(Get16(firstSent[0].packet, 26), Get16(whole, 26));

  auto later = Ipv4(17, kInner, Ip("8.8.8.8"), std::vector<std::uint8_t>(16, 0xab), 0x4242);
  Put16(later, 6, 0x0009);
  platform::CalcChecksumsPortable(later);
  auto laterSent = Forward(later);
  ASSERT_EQ(laterSent.size(), 1u);
  EXPECT_EQ(Get32(laterSent[0].packet, 12), kPublic);
  EXPECT_TRUE(platform::ChecksumsValid(laterSent[0].packet));
  // One whose first fragment was never seen is dropped.
  Put16(later, 4, 0x4343);
  EXPECT_TRUE(Forward(later).empty());
}

TEST_F(GatewayTest, IdleFlowsExpireOnTheOwnedTimer) {
  Config c = BaseConfig();
  c.StartPort = 40000;
  c.EndPort = 40001;
  c.WGPort = c.ProxyPort = 0;
  StartWith(c);
  gw_->UpdateNetworkACL(std::nullopt);
  ASSERT_EQ(Forward(Tcp(kInner, 1, kServer, 443, 0x02)).size(), 1u);
  ASSERT_EQ(Forward(Tcp(kInner, 2, kServer, 443, 0x02)).size(), 1u);
  // The range is full: a third TCP flow is dropped, yet UDP has its own port space.
  EXPECT_TRUE(Forward(Tcp(kInner, 3, kServer, 443, 0x02)).empty());
  EXPECT_EQ(gw_->GetNATStats()["tcp_entries"], 2);  // the failed flow left no entry
  ASSERT_EQ(Forward(Udp(kInner, 1, Ip("8.8.8.8"), 53)).size(), 1u);
  ASSERT_EQ(Forward(Udp(kInner, 4, Ip("8.8.8.8"), 53)).size(), 1u);

  clock_->Advance(120s);
  gw_->CleanupStaleEntries();
  EXPECT_EQ(gw_->GetNATStats()["udp_entries"], 2);  // exactly 120 s idle stays
  clock_->Advance(1s);
  gw_->CleanupStaleEntries();
  EXPECT_EQ(gw_->GetNATStats()["udp_entries"], 0);
  // Its port is free: a reply to it is no longer translated.
  auto stale = Udp(Ip("8.8.8.8"), 53, kPublic, 40000);
  auto staleSent = Back(stale);
  ASSERT_EQ(staleSent.size(), 1u);
  EXPECT_EQ(staleSent[0].packet, stale);

  // TCP: 29 minutes kept (the reply above did not touch it), over 30 gone, by the timer itself.
  clock_->Advance(29min - 121s);
  gw_->CleanupStaleEntries();
  EXPECT_EQ(gw_->GetNATStats()["tcp_entries"], 2);
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(61s);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (gw_->GetNATStats()["tcp_entries"] != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(gw_->GetNATStats()["tcp_entries"], 0);
  // And the freed port serves the flow that was refused.
  EXPECT_EQ(Forward(Tcp(kInner, 3, kServer, 443, 0x02)).size(), 1u);
}

TEST_F(GatewayTest, AccessRulesPassDropAndReject) {
  Config c = BaseConfig();
  c.ACLRules = StandardRules();
  c.Verbose = true;
  std::vector<std::string> lines;
  auto deps = MakeDeps();
  deps.verbose = [&](const std::string& l) { lines.push_back(l); };
  auto g = Gateway::New(c, deps);
  ASSERT_TRUE(g.ok());
  gw_ = std::move(*g);
  ASSERT_TRUE(gw_->Start().ok());

  auto allowed = Tcp(kInner, 5000, kVPN, 445, 0x02);
  auto pass = ToHost(allowed);
  ASSERT_EQ(pass.size(), 1u);
  EXPECT_EQ(pass[0].packet, allowed);

  const std::uint32_t seq = 0x01020304;
  auto rst = ToHost(Tcp(kOther, 5555, kVPN, 445, 0x02, seq));
  ASSERT_EQ(rst.size(), 1u);
  const Packet& r = rst[0].packet;
  ASSERT_EQ(r.size(), 40u);
  EXPECT_EQ(r[0], 0x45);
  EXPECT_EQ(Get16(r, 2), 40);
  EXPECT_EQ(Get16(r, 6), 0x4000);
  EXPECT_EQ(r[8], 64);
  EXPECT_EQ(r[9], 6);
  EXPECT_EQ(Get32(r, 12), kVPN);
  EXPECT_EQ(Get32(r, 16), kOther);
  EXPECT_EQ(Get16(r, 20), 445);
  EXPECT_EQ(Get16(r, 22), 5555);
  EXPECT_EQ(Get32(r, 24), 0u);
  EXPECT_EQ(Get32(r, 28), seq + 1);
  EXPECT_EQ(r[32], 0x50);
  EXPECT_EQ(r[33], 0x14);
  EXPECT_EQ(Get16(r, 34), 0);
  EXPECT_EQ(Get16(r, 38), 0);
  EXPECT_TRUE(platform::ChecksumsValid(r));
  EXPECT_TRUE(rst[0].addr.Outbound());
  EXPECT_EQ(rst[0].addr.IfIdx(), 5u);
  EXPECT_EQ(lines.back(), "[ACL] Sending TCP RST: 10.8.0.5:445 -> 10.8.0.9:5555\n");

  // A segment with ACK set: our sequence is its acknowledgment, and no ACK of ours.
  auto ackRst = ToHost(Tcp(kOther, 5555, kVPN, 445, 0x10, seq, 0xa0b0c0d0, 10));
  ASSERT_EQ(ackRst.size(), 1u);
  EXPECT_EQ(Get32(ackRst[0].packet, 24), 0xa0b0c0d0u);
  EXPECT_EQ(ackRst[0].packet[33], 0x04);
  // A FIN with payload: acknowledged past both.
  auto finRst = ToHost(Tcp(kOther, 5555, kVPN, 445, 0x01, seq, 0, 10));
  ASSERT_EQ(finRst.size(), 1u);
  EXPECT_EQ(Get32(finRst[0].packet, 28), seq + 11);

  auto udp = Udp(kOther, 5353, kVPN, 53, 12);
  auto unreach = ToHost(udp);
  ASSERT_EQ(unreach.size(), 1u);
  const Packet& u = unreach[0].packet;
  ASSERT_EQ(u.size(), 56u);
  EXPECT_EQ(u[9], 1);
  EXPECT_EQ(u[20], 3);
  EXPECT_EQ(u[21], 3);
  EXPECT_EQ(Get32(u, 24), 0u);
  EXPECT_EQ(Packet(u.begin() + 28, u.end()), Packet(udp.begin(), udp.begin() + 28));
  EXPECT_TRUE(platform::ChecksumsValid(u));

  auto ts = ToHost(Icmp(kOther, kVPN, 13, 0, 1, 1, 12));
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0].packet[21], 13);
  // Echo passes with AllowPing; with code 1 it is judged.
  EXPECT_EQ(ToHost(Icmp(kOther, kVPN, 8, 0, 1)).size(), 1u);
  auto odd = ToHost(Icmp(kOther, kVPN, 8, 1, 1));
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].packet[21], 13);

  // Dropped without an answer: another protocol, a reset, an ICMP error.
  EXPECT_TRUE(ToHost(Ipv4(47, kOther, kVPN, std::vector<std::uint8_t>(24))).empty());
  EXPECT_TRUE(ToHost(Tcp(kOther, 5555, kVPN, 445, 0x04)).empty());
  EXPECT_TRUE(ToHost(IcmpError(kOther, kVPN, 3, 3, udp)).empty());
  EXPECT_TRUE(ToHost(IcmpError(kOther, kVPN, 11, 0, udp)).empty());

  // An unnamed rule is refused and the rules in force still decide.
  auto s = gw_->UpdateACL(std::vector<ACLRule>{{"", "input", "any", "any", "any", 0, "allow"}});
  EXPECT_EQ(s.Message(), "failed to update ACL rules: rule 0: Name is required");
  EXPECT_EQ(ToHost(Tcp(kOther, 5555, kVPN, 445, 0x02)).size(), 1u);  // still a reset
  ASSERT_TRUE(gw_->UpdateACL(std::vector<ACLRule>{}).ok());
  auto open = Tcp(kOther, 5555, kVPN, 445, 0x02);
  auto opened = ToHost(open);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].packet, open);  // default-allow
}

TEST_F(GatewayTest, RejectionsAreRateLimitedPerSource) {
  Config c = BaseConfig();
  c.ACLRules = StandardRules();
  StartWith(c);
  int answered = 0;
  for (int i = 0; i < kRejectBurst + 5; ++i) answered += int(ToHost(Tcp(kOther, 5555, kVPN, 445, 0x02)).size());
  EXPECT_EQ(answered, kRejectBurst);
  // Another source has its own budget; time refills it.
  EXPECT_EQ(ToHost(Tcp(Ip("10.8.0.10"), 5555, kVPN, 445, 0x02)).size(), 1u);
  clock_->Advance(1s);
  answered = 0;
  for (int i = 0; i < kRejectBurst + 5; ++i) answered += int(ToHost(Tcp(kOther, 5555, kVPN, 445, 0x02)).size());
  EXPECT_EQ(answered, kRejectBurst);
}

TEST_F(GatewayTest, AccessOffPassesAndNoRulesAllow) {
  StartWith(BaseConfig());
  // No rule set at all: everything to the host passes.
  EXPECT_TRUE(gw_->UpdateACL(std::nullopt).ok());
  EXPECT_EQ(ToHost(Tcp(kOther, 5555, kVPN, 445, 0x02)).size(), 1u);
  ASSERT_TRUE(gw_->UpdateACL(StandardRules()).ok());
  gw_->SetMode(true, false);
  auto p = Tcp(kOther, 5555, kVPN, 445, 0x02);
  auto sent = ToHost(p);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].packet, p);
  // A packet too short for a header passes the access loop, and is dropped by the others.
  gw_->SetMode(true, true);
  Packet stub(19, 0x45);
  src_->PushTo(kAccessHandle, stub, Addr(PacketLayer::kNetwork));
  ASSERT_TRUE(src_->WaitIdle(kAccessHandle));
  EXPECT_EQ(src_->TakeSent().size(), 1u);
  src_->PushTo(kForwardHandle, stub, Addr(PacketLayer::kNetworkForward));
  ASSERT_TRUE(src_->WaitIdle(kForwardHandle));
  EXPECT_TRUE(src_->TakeSent().empty());
}

TEST_F(GatewayTest, ForwardAllowSet) {
  Config c = BaseConfig();
  c.Mode = {true, false};
  StartWith(c);
  auto lan = [](std::uint32_t from) { return Tcp(from, 5000, Ip("192.168.1.9"), 80, 0x02); };
  EXPECT_EQ(Forward(lan(kOther)).size(), 1u);
  // Access control turning on: nothing leaves until the allowed sources arrive.
  gw_->SetMode(true, true);
  EXPECT_TRUE(Forward(lan(kOther)).empty());
  EXPECT_EQ(Forward(lan(kVPN)).size(), 1u);  // this host's own overlay address
  gw_->UpdateNetworkACL(std::vector<std::string>{"10.8.0.7"});
  gw_->SetMode(true, true);  // already on: the set stays
  EXPECT_EQ(Forward(lan(kInner)).size(), 1u);
  EXPECT_TRUE(Forward(lan(kOther)).empty());
  // Translation off: still checked, and what passes goes unchanged.
  gw_->SetMode(false, true);
  EXPECT_TRUE(Forward(lan(kOther)).empty());
  auto p = lan(kInner);
  auto sent = Forward(p);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].packet, p);
  gw_->UpdateNetworkACL(std::nullopt);
  EXPECT_EQ(Forward(lan(kOther)).size(), 1u);
  // Both off: unchanged on every handle.
  gw_->SetMode(false, false);
  auto reply = Tcp(kServer, 443, kPublic, 40000, 0x12);
  auto back = Back(reply);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].packet, reply);
}

TEST_F(GatewayTest, WireGuardAndProxyPortsAreNeverHandedOut) {
  Config c = BaseConfig();
  c.StartPort = 51819;
  c.EndPort = 51822;
  StartWith(c);
  gw_->UpdateNetworkACL(std::nullopt);
  std::vector<std::uint16_t> got;
  for (std::uint16_t i = 0; i < 3; ++i) {
    auto s = Forward(Udp(kInner, std::uint16_t(100 + i), Ip("8.8.8.8"), 53));
    if (!s.empty()) got.push_back(Get16(s[0].packet, 20));
  }
  EXPECT_EQ(got, (std::vector<std::uint16_t>{51819, 51822}));
}

}  // namespace
}  // namespace lumarest::windivfw
