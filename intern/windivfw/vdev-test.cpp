#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "intern/logging/logging.h"
#include "intern/platform/packet-handle-memory.h"
#include "intern/platform/packet-handle-testing.h"
#include "intern/windivfw/gateway.h"

namespace lumarest::windivfw {
namespace {

using namespace platform::testing;
using platform::PacketLayer;
using Packet = std::vector<std::uint8_t>;
using Sent = platform::MemoryPacketSource::Sent;
using namespace std::chrono_literals;

const std::uint32_t kVPN = Ip("10.8.0.5");
const std::uint32_t kPublic = Ip("192.168.1.20");
const std::uint32_t kPeer = Ip("10.8.0.7");
const std::uint32_t kSecure = Ip("10.8.0.50");
const std::uint32_t kTarget = Ip("192.168.1.40");
const std::string kHairpin50 =
    "outbound and ip and (tcp or udp or icmp) and ip.SrcAddr == 10.8.0.5 and (ip.DstAddr == 10.8.0.50)";

platform::Adapter Iface(int index, const char* name, std::uint32_t ip) {
  platform::Adapter a;
  a.name = name;
  a.index = index;
  a.up = true;
  a.addresses.push_back({{std::uint8_t(ip >> 24), std::uint8_t(ip >> 16), std::uint8_t(ip >> 8), std::uint8_t(ip)}, 24});
  return a;
}

class Logs {
 public:
  Logs() {
    logging::UpdateSettings("debug", {"firewall"});
    logging::SetSinkForTest([this](const std::string& l) {
      std::lock_guard lock(mu_);
      lines_.push_back(l);
    });
  }
  ~Logs() {
    logging::SetSinkForTest(nullptr);
    logging::UpdateSettings("info", {});
  }
  int Count(const std::string& part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A handle whose receive ignores shut-down and cancel until the test lets it go: a loop stuck
// in the driver.
class StuckHandle : public platform::PacketHandle {
 public:
  struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false, closed = false;
  };
  explicit StuckHandle(std::shared_ptr<Latch> l) : l_(std::move(l)) {}
  common::Result<std::size_t> Recv(std::span<std::uint8_t>, platform::PacketAddress&) override {
    std::unique_lock lock(l_->mu);
    l_->cv.wait(lock, [&] { return l_->open; });
    return common::Error("closed", common::ErrorKind::kClosed);
  }
  common::Status Send(std::span<const std::uint8_t>, const platform::PacketAddress&) override { return common::Ok(); }
  void CalcChecksums(std::span<std::uint8_t>, platform::PacketAddress&) override {}
  void Shutdown() override {}
  void Cancel() override {}
  void Close() override {
    std::lock_guard lock(l_->mu);
    l_->closed = true;
  }

 private:
  std::shared_ptr<Latch> l_;
};

class VDevTest : public ::testing::Test {
 protected:
  enum { kAccessHandle = 0, kForwardHandle = 1, kReturnHandle = 2, kHairpinHandle = 3 };

  void SetUp() override {
    src_ = platform::MemoryPacketSource::Make();
    src_->SetLocal({kVPN, kPublic});
    clock_ = std::make_shared<common::ManualClock>();
  }
  void TearDown() override {
    if (gw_) gw_->Stop();
  }
  void Start(platform::PacketOpener open = nullptr, std::chrono::milliseconds stopWait = 2s) {
    Config c;
    c.PublicIP = "192.168.1.20";
    c.PrivateSubnet = "10.8.0.0/24";
    c.WGPort = 51820;
    c.IDPort = 51820;
    c.TunnelIDPort = 51810;
    c.AllowPing = true;
    c.Mode = {true, false};
    Deps d;
    d.open = open ? open : src_->Opener();
    d.interfaces = [this]() -> common::Result<std::vector<platform::Adapter>> { return ifaces_; };
    d.clock = clock_;
    d.hairpinStopWait = stopWait;
    auto g = Gateway::New(std::move(c), std::move(d));
    ASSERT_TRUE(g.ok()) << g.error().Message();
    gw_ = std::move(*g);
    ASSERT_TRUE(gw_->Start().ok());
  }
  std::vector<Sent> Into(int handle, Packet p, platform::PacketAddress addr) {
    src_->PushTo(handle, std::move(p), addr);
    EXPECT_TRUE(src_->WaitIdle(handle));
    return src_->TakeSent();
  }
  std::vector<Sent> Forward(Packet p) { return Into(kForwardHandle, std::move(p), Addr(PacketLayer::kNetworkForward, false, 5)); }
  std::vector<Sent> Back(Packet p) { return Into(kReturnHandle, std::move(p), Addr(PacketLayer::kNetwork, false, 3)); }

  std::shared_ptr<platform::MemoryPacketSource> src_;
  std::shared_ptr<common::ManualClock> clock_;
  std::vector<platform::Adapter> ifaces_ = {Iface(3, "Ethernet", kPublic), Iface(5, "lumarest", kVPN)};
  std::unique_ptr<Gateway> gw_;
};

TEST_F(VDevTest, ThreeFlowsThroughAVirtualDevice) {
  Start();
  gw_->UpdateVDev({{"10.8.0.50", "192.168.1.40"}, {"fd00::50", "192.168.1.41"}, {"10.8.0.51", "lan-host"}});
  EXPECT_EQ(gw_->GetNATStats()["vdev_mappings"], 1);  // the entries that are not IPv4 are skipped

  // 1: a peer to the overlay address reaches the device from the public address.
  auto out = Forward(Tcp(kPeer, 5000, kSecure, 80, 0x02));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Get32(out[0].packet, 12), kPublic);
  EXPECT_EQ(Get16(out[0].packet, 20), 40000);
  EXPECT_EQ(Get32(out[0].packet, 16), kTarget);
  EXPECT_EQ(Get16(out[0].packet, 22), 80);
  EXPECT_TRUE(platform::ChecksumsValid(out[0].packet));
  auto back = Back(Tcp(kTarget, 80, kPublic, 40000, 0x12));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(Get32(back[0].packet, 12), kSecure);
  EXPECT_EQ(Get16(back[0].packet, 20), 80);
  EXPECT_EQ(Get32(back[0].packet, 16), kPeer);
  EXPECT_EQ(Get16(back[0].packet, 22), 5000);
  EXPECT_TRUE(platform::ChecksumsValid(back[0].packet));

  // An echo too, listed as a virtual-device flow.
  auto ping = Forward(Icmp(kPeer, kSecure, 8, 0, 77, 1));
  ASSERT_EQ(ping.size(), 1u);
  EXPECT_EQ(Get32(ping[0].packet, 16), kTarget);
  const std::uint16_t natID = Get16(ping[0].packet, 24);
  auto pong = Back(Icmp(kTarget, kPublic, 0, 0, natID, 1));
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(Get32(pong[0].packet, 12), kSecure);
  EXPECT_EQ(Get16(pong[0].packet, 24), 77);
  auto entries = gw_->GetNATEntries();
  ASSERT_EQ(entries.icmp.size(), 1u);
  EXPECT_TRUE(entries.icmp[0].vdev);

  // 2: the device itself into the overlay leaves as this host's overlay address.
  auto own = Forward(Tcp(kTarget, 7000, kPeer, 22, 0x02));
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(Get32(own[0].packet, 12), kVPN);
  const std::uint16_t port = Get16(own[0].packet, 20);
  EXPECT_NE(port, 7000);
  EXPECT_TRUE(platform::ChecksumsValid(own[0].packet));
  auto reply = Back(Tcp(kPeer, 22, kVPN, port, 0x12));
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(Get32(reply[0].packet, 16), kTarget);
  EXPECT_EQ(Get16(reply[0].packet, 22), 7000);
  EXPECT_EQ(Get32(reply[0].packet, 12), kPeer);
  // ... and only from the peer it went to.
  EXPECT_TRUE(Back(Tcp(Ip("10.8.0.9"), 22, kVPN, port, 0x12)).empty());

  // 3: this host to the overlay address goes out of the physical interface; the answer comes
  // back on the interface the host sent on.
  ASSERT_EQ(src_->Opens().size(), 4u);
  EXPECT_EQ(src_->Opens()[kHairpinHandle].request.filter, kHairpin50);
  auto hp = Into(kHairpinHandle, Tcp(kVPN, 6000, kSecure, 80, 0x02), Addr(PacketLayer::kNetwork, true, 9));
  ASSERT_EQ(hp.size(), 1u);
  EXPECT_EQ(hp[0].handle, kHairpinHandle);
  EXPECT_EQ(Get32(hp[0].packet, 12), kPublic);
  EXPECT_EQ(Get32(hp[0].packet, 16), kTarget);
  EXPECT_EQ(hp[0].addr.IfIdx(), 3u);
  EXPECT_TRUE(hp[0].addr.Outbound());
  const std::uint16_t hpPort = Get16(hp[0].packet, 20);
  auto hpBack = Back(Tcp(kTarget, 80, kPublic, hpPort, 0x12));
  ASSERT_EQ(hpBack.size(), 1u);
  EXPECT_EQ(Get32(hpBack[0].packet, 12), kSecure);
  EXPECT_EQ(Get32(hpBack[0].packet, 16), kVPN);
  EXPECT_EQ(Get16(hpBack[0].packet, 22), 6000);
  EXPECT_EQ(hpBack[0].addr.IfIdx(), 9u);
  // A caught packet that is not translated keeps the record it came with.
  auto other = Into(kHairpinHandle, Tcp(kVPN, 6001, Ip("10.8.0.60"), 80, 0x02), Addr(PacketLayer::kNetwork, true, 9));
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(Get32(other[0].packet, 16), Ip("10.8.0.60"));
  EXPECT_EQ(other[0].addr.IfIdx(), 9u);
}

TEST_F(VDevTest, HairpinFollowsTheSetOfOverlayAddresses) {
  Start();
  EXPECT_EQ(src_->Opens().size(), 3u);  // no devices, no hairpin
  gw_->UpdateVDev({{"10.8.0.50", "192.168.1.40"}, {"10.8.0.100", "192.168.1.41"}});
  gw_->UpdateVDev({{"10.8.0.100", "192.168.1.41"}, {"10.8.0.50", "192.168.1.40"}});
  auto opens = src_->Opens();
  ASSERT_EQ(opens.size(), 4u);  // opened once
  EXPECT_EQ(opens[3].request.filter,
            "outbound and ip and (tcp or udp or icmp) and ip.SrcAddr == 10.8.0.5 and (ip.DstAddr == 10.8.0.100 or "
            "ip.DstAddr == 10.8.0.50)");
  EXPECT_EQ(opens[3].request.layer, PacketLayer::kNetwork);
  EXPECT_EQ(opens[3].request.priority, 0);
  EXPECT_FALSE(opens[3].closed);

  gw_->UpdateVDev({{"10.8.0.50", "192.168.1.40"}});  // changed: replaced
  opens = src_->Opens();
  ASSERT_EQ(opens.size(), 5u);
  EXPECT_TRUE(opens[3].closed);
  EXPECT_EQ(opens[4].request.filter, kHairpin50);

  gw_->UpdateVDev({});  // none left: closed
  EXPECT_TRUE(src_->Opens()[4].closed);
  EXPECT_EQ(src_->Opens().size(), 5u);
  gw_->Stop();
  for (const auto& o : src_->Opens()) EXPECT_TRUE(o.closed);
}

// The outbound, return and virtual-device paths, at the default log level and then with tracing
// on: an address becomes text only for a line that is written.
TEST_F(VDevTest, NoAddressIsFormattedUnlessItsLineIsWritten) {
  Start();
  gw_->UpdateVDev({{"10.8.0.50", "192.168.1.40"}});
  gw_->UpdateNetworkACL(std::nullopt);
  const std::uint32_t server = Ip("93.184.216.34");
  auto traffic = [&] {
    auto toDevice = Forward(Tcp(kPeer, 5000, kSecure, 80, 0x02));
    ASSERT_EQ(toDevice.size(), 1u);
    ASSERT_EQ(Back(Tcp(kTarget, 80, kPublic, Get16(toDevice[0].packet, 20), 0x12)).size(), 1u);
    auto out = Forward(Tcp(kPeer, 5001, server, 443, 0x02));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(Back(Tcp(server, 443, kPublic, Get16(out[0].packet, 20), 0x12)).size(), 1u);
    auto fromDevice = Forward(Tcp(kTarget, 7000, kPeer, 22, 0x02));
    ASSERT_EQ(fromDevice.size(), 1u);
    ASSERT_EQ(Back(Tcp(kPeer, 22, kVPN, Get16(fromDevice[0].packet, 20), 0x12)).size(), 1u);
  };
  logging::ResetForTest();
  logging::UpdateSettings("info", {});
  const auto before = AddressesFormatted();
  traffic();
  EXPECT_EQ(AddressesFormatted(), before);

  std::atomic<int> lines{0};
  logging::SetSinkForTest([&](const std::string&) { ++lines; });
  logging::UpdateSettings("trace", {"firewall"});
  traffic();
  logging::ResetForTest();
  EXPECT_GT(lines.load(), 0);
  EXPECT_GE(AddressesFormatted(), before + 2 * 6) << "two addresses in each packet's trace line";
}

TEST_F(VDevTest, FailedHairpinOpenWarnsOnceAndIsRetriedAMinuteLater) {
  Logs logs;
  src_->FailOpen("outbound and ip", common::Error("no driver"));
  Start();
  ASSERT_TRUE(clock_->WaitForSleepers(1));  // the owned clean-up timer
  gw_->UpdateVDev({{"10.8.0.50", "192.168.1.40"}});
  gw_->UpdateVDev({{"10.8.0.50", "192.168.1.40"}});
  EXPECT_EQ(src_->Opens().size(), 3u);
  EXPECT_EQ(logs.Count("vdev hairpin: no driver (this host cannot reach its own vdevs by SecureIP)"), 1);

  clock_->Advance(kHairpinRetry);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (src_->Opens().size() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(src_->Opens().size(), 4u);
  EXPECT_EQ(src_->Opens()[3].request.filter, kHairpin50);
  EXPECT_EQ(logs.Count("vdev hairpin:"), 1);
}

TEST_F(VDevTest, AStuckHairpinLoopIsLeftToACloserThatStopJoins) {
  Logs logs;
  auto latch = std::make_shared<StuckHandle::Latch>();
  auto memory = src_->Opener();
  Start([&](const platform::PacketOpenRequest& r) -> common::Result<std::unique_ptr<platform::PacketHandle>> {
    if (r.filter.rfind("outbound", 0) == 0) return std::unique_ptr<platform::PacketHandle>(new StuckHandle(latch));
    return memory(r);
  }, 50ms);
  gw_->UpdateVDev({{"10.8.0.50", "192.168.1.40"}});
  gw_->UpdateVDev({});
  EXPECT_EQ(logs.Count("vdev hairpin: the old handle did not stop in 2 s; closing it when it does"), 1);
  {
    std::lock_guard lock(latch->mu);
    EXPECT_FALSE(latch->closed);
    latch->open = true;
  }
  latch->cv.notify_all();
  gw_->Stop();
  std::lock_guard lock(latch->mu);
  EXPECT_TRUE(latch->closed);
}

TEST_F(VDevTest, InterfacesChangedSeesAMovedVPNInterface) {
  Start();
  EXPECT_FALSE(gw_->InterfacesChanged());
  ifaces_ = {Iface(3, "Ethernet", kPublic), Iface(8, "lumarest", kVPN)};
  EXPECT_TRUE(gw_->InterfacesChanged());
  ifaces_ = {Iface(5, "lumarest", kVPN)};
  EXPECT_TRUE(gw_->InterfacesChanged());
}

}  // namespace
}  // namespace lumarest::windivfw
