#include "intern/discovery/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "intern/logging/logging.h"

namespace lumarest::discovery {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Polls a condition with a real deadline.
template <typename F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Blocks until the token is stopped (or, as a safety net, a real minute passes).
void BlockUntilStopped(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, std::chrono::minutes(1), [] { return false; });
}

struct Fakes {
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::pair<std::string, std::string> network{"192.168.1.0", "24"};
  std::string myIP = "192.168.1.5";
  std::string arp;
  std::vector<std::string> onvif;
  bool sweepBlocks = false;
  std::map<std::string, std::vector<std::string>> reverse;
  std::map<std::pair<std::string, int>, Bytes> answers;  // (ip, port) -> datagram

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> pinged;
  int inFlight = 0, peak = 0, finished = 0, total = 0, running = 0;
  std::vector<std::tuple<std::string, int, Bytes>> sent;

  Env MakeEnv() {
    Env e;
    e.clock = clock;
    e.defaultNetwork = [this] { return network; };
    e.defaultIP = [this] { return myIP; };
    e.tcpPing = [this](const std::string& ip, std::stop_token stop) {
      std::unique_lock lock(mu);
      pinged.insert(ip);
      ++running;
      ++inFlight;
      peak = std::max(peak, inFlight);
      cv.notify_all();
      // Each connect is held until as many as may run are running, so the peak shows the bound.
      cv.wait_for(lock, 5s, [&] { return inFlight >= std::min(50, total - finished); });
      lock.unlock();
      if (sweepBlocks) BlockUntilStopped(stop);
      lock.lock();
      --inFlight;
      ++finished;
      --running;
      cv.notify_all();
    };
    e.discoverOnvif = [this](std::stop_token) -> common::Result<std::vector<std::string>> { return onvif; };
    e.runArp = [this]() -> common::Result<std::string> { return arp; };
    e.arpCacheUpdate = [] { return common::Ok(); };
    e.lookupVendor = [](std::string_view mac) { return "vendor of " + std::string(mac); };
    e.reverseLookup = [this](const std::string& ip, common::Duration,
                             std::stop_token) -> common::Result<std::vector<std::string>> {
      if (auto it = reverse.find(ip); it != reverse.end()) return it->second;
      return common::Error("no such host", common::ErrorKind::kNotExist);
    };
    e.exchange = [this](const std::string& ip, std::uint16_t port, std::span<const std::uint8_t> req,
                        std::stop_token) -> common::Result<Bytes> {
      {
        std::lock_guard lock(mu);
        sent.emplace_back(ip, port, Bytes(req.begin(), req.end()));
      }
      if (auto it = answers.find({ip, port}); it != answers.end()) return it->second;
      return common::Error("i/o timeout", common::ErrorKind::kTimeout);
    };
    return e;
  }
};

class LogCapture {
 public:
  LogCapture() {
    logging::UpdateSettings("trace", {"discovery"});
    logging::SetSinkForTest([this](const std::string& l) {
      std::lock_guard lock(mu_);
      lines_.push_back(l);
    });
  }
  ~LogCapture() {
    logging::SetSinkForTest(nullptr);
    logging::UpdateSettings("info", {});
  }
  bool Has(std::string_view part) {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(Subnets, HostAddressesOfASubnet) {
  struct Case {
    const char* subnet;
    std::size_t count;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"192.168.1.0/24", 254, "192.168.1.1", "192.168.1.254"},
      {"192.168.1.77/24", 254, "192.168.1.1", "192.168.1.254"},
      {"10.0.0.0/8", 254, "10.0.0.1", "10.0.0.254"},
      {"192.168.0.0/23", 254, "192.168.0.1", "192.168.0.254"},
      {"192.168.1.128/25", 126, "192.168.1.129", "192.168.1.254"},
      {"192.168.1.4/30", 2, "192.168.1.5", "192.168.1.6"},
  };
  for (const auto& c : cases) {
    auto s = ParseSubnet(c.subnet);
    ASSERT_TRUE(s.ok()) << c.subnet;
    const auto hosts = ExpandCIDR(*s);
    ASSERT_EQ(hosts.size(), c.count) << c.subnet;
    EXPECT_EQ(hosts.front(), c.first) << c.subnet;
    EXPECT_EQ(hosts.back(), c.last) << c.subnet;
  }
  EXPECT_TRUE(ExpandCIDR(*ParseSubnet("192.168.1.9/32")).empty());
  // In a /23 the addresses ending in .0 and .255 in its middle are hosts.
  const auto wide = *ParseSubnet("172.16.0.0/23");
  auto hostsFrom = [](std::string_view ip) { return *ParseIPv4(ip); };
  EXPECT_FALSE(NotADevice(hostsFrom("172.16.1.0"), "aa:bb:cc:dd:ee:ff", wide));
  EXPECT_FALSE(NotADevice(hostsFrom("172.16.0.255"), "aa:bb:cc:dd:ee:ff", wide));
  EXPECT_TRUE(NotADevice(hostsFrom("172.16.1.255"), "aa:bb:cc:dd:ee:ff", wide));
  EXPECT_TRUE(NotADevice(hostsFrom("172.16.0.0"), "aa:bb:cc:dd:ee:ff", wide));
  for (const char* bad : {"banana", "192.168.1.0", "192.168.1.0/33", "192.168.1.0/", "192.168.1.0/08", "fe80::/64"})
    EXPECT_FALSE(ParseSubnet(bad).ok()) << bad;
}

TEST(Scan, SweepsTheFirstHostAddressesFiftyAtATime) {
  for (const auto& [subnet, last] : {std::pair{"192.168.1.0/24", "192.168.1.254"}, {"10.0.0.0/8", "10.0.0.254"}}) {
    Fakes f;
    f.total = 254;
    Scanner scanner(f.MakeEnv());
    auto r = scanner.ScanLAN(subnet);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Subnet, subnet);
    EXPECT_EQ(f.pinged.size(), 254u) << subnet;
    EXPECT_EQ(f.peak, 50) << subnet;
    EXPECT_TRUE(f.pinged.count(last)) << subnet;
  }
}

// A NetBIOS answer with one name entry.
Bytes NodeStatus(std::string name, std::uint8_t suffix) {
  Bytes b(56, 0);
  b.push_back(1);
  name.resize(15, ' ');
  b.insert(b.end(), name.begin(), name.end());
  b.insert(b.end(), {suffix, 0x04, 0x00});
  return b;
}

// An mDNS answer naming "<label>.local" by a label and a pointer to the owner name "local".
Bytes MDNSAnswer(std::string_view label) {
  Bytes b = {0, 0, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0};
  for (std::string_view l : {"40", "1", "168", "192", "in-addr", "arpa"}) {
    b.push_back(static_cast<std::uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.insert(b.end(), {0, 0x00, 0x0C, 0x00, 0x01});
  const auto owner = static_cast<std::uint8_t>(b.size());
  b.insert(b.end(), {5, 'l', 'o', 'c', 'a', 'l', 0, 0x00, 0x0C, 0x00, 0x01, 0, 0, 0, 120, 0,
                     static_cast<std::uint8_t>(label.size() + 3)});
  b.push_back(static_cast<std::uint8_t>(label.size()));
  b.insert(b.end(), label.begin(), label.end());
  b.insert(b.end(), {0xC0, owner});
  return b;
}

TEST(Scan, DevicesFromTheARPCacheInAddressOrderWithVendorsNamesAndCameras) {
  Fakes f;
  f.arp =
      "Interface: 192.168.1.5 --- 0xb\r\n"
      "  Internet Address      Physical Address      Type\r\n"
      "  192.168.1.10          aa-bb-cc-00-00-0a     dynamic\r\n"
      "  192.168.1.9           00-00-0C-11-22-33     dynamic\r\n"
      "  192.168.1.255         ff-ff-ff-ff-ff-ff     static\r\n"
      "  192.168.1.20          01-00-5e-00-00-01     static\r\n"
      "  192.168.1.21          00-00-00-00-00-00     invalid\r\n"
      "  192.168.1.21          aa-bb-cc-00-00-15     dynamic\r\n"
      "  192.168.1.5           aa-bb-cc-00-00-05     dynamic\r\n"
      "  192.168.1.10          aa-bb-cc-00-00-99     dynamic\r\n"
      "  192.168.1.0           aa-bb-cc-00-00-00     static\r\n"
      "  192.168.1.11          aa-bb-cc-00-00-0b     dynamic\r\n"
      "  192.168.1.12          aa-bb-cc-00-00-0c     dynamic\r\n"
      "Interface: 10.8.0.2 --- 0x1c\r\n"
      "  10.8.0.7              aa-bb-cc-00-00-07     dynamic\r\n";
  f.onvif = {"192.168.1.10", "192.168.1.77"};
  f.reverse = {{"192.168.1.9", {"printer.lan."}}, {"192.168.1.10", {"router.lan"}}, {"192.168.1.11", {"dhcp-11.lan"}}};
  f.answers[{"192.168.1.10", kNetBIOSPort}] = NodeStatus("CAM-01", 0x00);
  f.answers[{"192.168.1.11", kNetBIOSPort}] = NodeStatus("WORKGROUP", 0x1C);
  f.answers[{"192.168.1.11", kMDNSPort}] = MDNSAnswer("Living-TV");
  f.total = 254;
  Scanner scanner(f.MakeEnv());
  auto r = scanner.ScanLAN("");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Subnet, "192.168.1.0/24");
  const std::vector<DiscoveredDevice> want = {
      {"192.168.1.9", "00:00:0c:11:22:33", "vendor of 00:00:0c:11:22:33", "printer", false},
      {"192.168.1.10", "aa:bb:cc:00:00:0a", "vendor of aa:bb:cc:00:00:0a", "cam-01", true},
      {"192.168.1.11", "aa:bb:cc:00:00:0b", "vendor of aa:bb:cc:00:00:0b", "living-tv", false},
      {"192.168.1.12", "aa:bb:cc:00:00:0c", "vendor of aa:bb:cc:00:00:0c", "", false},
  };
  EXPECT_EQ(r->Devices, want);

  // The name queries: none for a device named by reverse DNS, mDNS only after NetBIOS gave nothing.
  std::map<std::string, std::vector<int>> ports;
  Bytes nbstat, mdns;
  for (const auto& [ip, port, req] : f.sent) {
    ports[ip].push_back(port);
    (port == kNetBIOSPort ? nbstat : mdns) = req;
  }
  EXPECT_EQ(ports.count("192.168.1.9"), 0u);
  EXPECT_EQ(ports["192.168.1.10"], (std::vector<int>{137}));
  EXPECT_EQ(ports["192.168.1.11"], (std::vector<int>{137, 5353}));
  EXPECT_EQ(ports["192.168.1.12"], (std::vector<int>{137, 5353}));
  const auto nb = BuildNetBIOSRequest();
  EXPECT_EQ(nbstat, Bytes(nb.begin(), nb.end()));
  EXPECT_EQ(mdns.size(), 43u);  // the query for 192.168.1.12
}

TEST(Scan, FailsWithoutADefaultNetworkOrWithABadSubnet) {
  Fakes f;
  f.network = {"", ""};
  Scanner scanner(f.MakeEnv());
  auto r = scanner.ScanLAN("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "could not determine local network");
  auto bad = scanner.ScanLAN("banana");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid network: invalid CIDR address: banana");
  EXPECT_TRUE(f.pinged.empty());
}

TEST(Scan, TimeLimitGivesThePartialListAndStopsTheSweep) {
  LogCapture log;
  Fakes f;
  f.sweepBlocks = true;
  f.total = 254;
  f.onvif = {"192.168.1.10"};
  f.arp = "  192.168.1.10          aa-bb-cc-00-00-0a     dynamic\r\n";
  Scanner scanner(f.MakeEnv());
  auto scan = std::async(std::launch::async, [&] { return scanner.ScanLAN("192.168.1.0/24"); });
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(f.mu);
    return f.running == 50 && f.clock->PendingTimers() == 1;
  }));
  ASSERT_TRUE(WaitFor([&] { return log.Has("ONVIF found 1 cameras"); }));
  f.clock->Advance(kScanLimit - 1ms);
  EXPECT_NE(scan.wait_for(50ms), std::future_status::ready);
  f.clock->Advance(1ms);
  ASSERT_EQ(scan.wait_for(10s), std::future_status::ready);
  auto r = scan.get();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Devices.size(), 1u);
  EXPECT_TRUE(r->Devices[0].IsOnvif);
  EXPECT_TRUE(log.Has("Scan timeout reached (continuing with partial results)"));
  std::lock_guard lock(f.mu);
  EXPECT_EQ(f.running, 0);  // every connect was stopped and joined
  EXPECT_LT(f.pinged.size(), 254u);
  EXPECT_EQ(f.clock->PendingTimers(), 0u);
}

TEST(Scan, NamesLateAfterTheirLimitAreDropped) {
  LogCapture log;
  Fakes f;
  // Every lookup slot but one is held by a slow device, so the last address starts only once the
  // quick one's name is stored.
  std::vector<std::string> ips = {"192.168.1.10"};
  for (std::size_t i = 0; i + 1 < kNameParallel; ++i) ips.push_back("192.168.1." + std::to_string(100 + i));
  ips.push_back("192.168.1.200");
  std::atomic<bool> lastStarted{false};
  Env env = f.MakeEnv();
  env.reverseLookup = [&](const std::string& ip, common::Duration,
                          std::stop_token stop) -> common::Result<std::vector<std::string>> {
    if (ip == "192.168.1.10") return std::vector<std::string>{"quick.lan"};
    if (ip == "192.168.1.200") {
      lastStarted = true;
      return common::Error("no such host");
    }
    BlockUntilStopped(stop);
    return std::vector<std::string>{"late.lan"};
  };
  Scanner scanner(env);
  auto names = std::async(std::launch::async, [&] { return scanner.ResolveHostnames(ips); });
  ASSERT_TRUE(WaitFor([&] { return lastStarted && f.clock->PendingTimers() == 1; }));
  f.clock->Advance(kNameLimit);
  ASSERT_EQ(names.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(names.get(), (std::map<std::string, std::string>{{"192.168.1.10", "quick"}}));
  EXPECT_TRUE(log.Has("Hostname resolution timeout"));
}

TEST(Scan, ASilentResolverLeavesTheNamesOfNetBIOSAndMDNSWithinTheLimit) {
  LogCapture log;
  Fakes f;
  f.total = 254;
  f.arp =
      "  192.168.1.10          aa-bb-cc-00-00-0a     dynamic\r\n"
      "  192.168.1.11          aa-bb-cc-00-00-0b     dynamic\r\n"
      "  192.168.1.12          aa-bb-cc-00-00-0c     dynamic\r\n";
  f.answers[{"192.168.1.10", kNetBIOSPort}] = NodeStatus("FRONTDESK", 0x00);
  f.answers[{"192.168.1.11", kMDNSPort}] = MDNSAnswer("Porch-Cam");
  Env env = f.MakeEnv();
  // The resolver never answers: each lookup gives up only when its limit has passed on the clock.
  std::mutex mu;
  std::vector<common::Duration> limits;
  env.reverseLookup = [&](const std::string&, common::Duration limit,
                          std::stop_token stop) -> common::Result<std::vector<std::string>> {
    {
      std::lock_guard lock(mu);
      limits.push_back(limit);
    }
    f.clock->SleepFor(limit, stop);
    return common::Error("i/o timeout", common::ErrorKind::kTimeout);
  };
  // The last device does not answer its NetBIOS query either, so the names limit is reached.
  auto exchange = env.exchange;
  std::atomic<bool> stuck{false};
  env.exchange = [&, exchange](const std::string& ip, std::uint16_t port, std::span<const std::uint8_t> req,
                               std::stop_token stop) -> common::Result<Bytes> {
    if (ip != "192.168.1.12") return exchange(ip, port, req, stop);
    stuck = true;
    BlockUntilStopped(stop);
    return common::Error("i/o timeout", common::ErrorKind::kTimeout);
  };
  Scanner scanner(env);
  auto scan = std::async(std::launch::async, [&] { return scanner.ScanLAN("192.168.1.0/24"); });
  ASSERT_TRUE(f.clock->WaitForSleepers(3));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(limits.size(), 3u);
    for (auto l : limits) EXPECT_EQ(l, common::Duration(kReverseDNSLimit));
  }
  f.clock->Advance(kReverseDNSLimit);
  ASSERT_TRUE(WaitFor([&] { return stuck.load(); }));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(f.mu);
    return std::any_of(f.sent.begin(), f.sent.end(), [](const auto& s) { return std::get<1>(s) == kMDNSPort; });
  }));
  f.clock->Advance(kNameLimit - kReverseDNSLimit - 1ms);
  EXPECT_NE(scan.wait_for(50ms), std::future_status::ready);
  f.clock->Advance(1ms);
  ASSERT_EQ(scan.wait_for(10s), std::future_status::ready);
  auto r = scan.get();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Devices.size(), 3u);
  EXPECT_EQ(r->Devices[0].Hostname, "frontdesk");
  EXPECT_EQ(r->Devices[1].Hostname, "porch-cam");
  EXPECT_EQ(r->Devices[2].Hostname, "");
  EXPECT_TRUE(log.Has("Hostname resolution timeout"));
  EXPECT_EQ(f.clock->PendingTimers(), 0u);
}

TEST(Scan, OnlyNetworksOfThisHostAreScanned) {
  std::vector<platform::Adapter> adapters(2);
  adapters[0].addresses = {{{192, 168, 1, 5}, 24}, {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 64}};
  adapters[1].addresses = {{{10, 8, 0, 2}, 24}};
  for (const char* ok : {"", "192.168.1.0/24", "192.168.1.77/24", "10.8.0.0/24"})
    EXPECT_TRUE(CheckHostNetwork(ok, adapters).ok()) << ok;
  for (const char* no : {"192.168.2.0/24", "192.168.0.0/16", "192.168.1.0/25", "10.0.0.0/8"}) {
    auto st = CheckHostNetwork(no, adapters);
    ASSERT_FALSE(st.ok()) << no;
    EXPECT_NE(st.Message().find("is not a network of this computer"), std::string::npos);
  }
  EXPECT_EQ(CheckHostNetwork("junk", adapters).Message(), "invalid network: invalid CIDR address: junk");
}

}  // namespace
}  // namespace lumarest::discovery
