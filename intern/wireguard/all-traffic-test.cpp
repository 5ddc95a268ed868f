#include "intern/wireguard/all-traffic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "intern/platform/packet-handle-memory.h"
#include "intern/wireguard/bypass.h"
#include "intern/wireguard/inbound-watch.h"
#include "intern/wireguard/test-support-test.h"

namespace lumarest::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// ---------------------------------------------------------------- a simulated Windows host

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class MemRegistry : public platform::Registry {
 public:
  using Values = std::map<std::string, platform::RegValue>;
  class Key : public platform::RegistryKey {
   public:
    Key(MemRegistry* r, std::string path) : r_(r), path_(std::move(path)) {}
    common::Result<platform::RegValue> GetValue(const std::string& name) override {
      std::lock_guard lock(r_->mu);
      auto& vals = r_->keys[path_];
      auto it = vals.find(Lower(name));
      if (it == vals.end()) return common::Error("value not found", common::ErrorKind::kNotExist);
      return it->second;
    }
    common::Status SetValue(const std::string& name, const platform::RegValue& v) override {
      std::lock_guard lock(r_->mu);
      r_->keys[path_][Lower(name)] = v;
      r_->writes.push_back(name);
      return common::Ok();
    }
    common::Status DeleteValue(const std::string& name) override {
      std::lock_guard lock(r_->mu);
      r_->keys[path_].erase(Lower(name));
      return common::Ok();
    }

   private:
    MemRegistry* r_;
    std::string path_;
  };
  common::Result<std::unique_ptr<platform::RegistryKey>> OpenKey(platform::RegHive, const std::string& path,
                                                                 unsigned) override {
    std::lock_guard lock(mu);
    if (!keys.count(Lower(path))) return common::Error("key not found", common::ErrorKind::kNotExist);
    return std::unique_ptr<platform::RegistryKey>(new Key(this, Lower(path)));
  }
  common::Result<std::unique_ptr<platform::RegistryKey>> CreateKey(platform::RegHive, const std::string& path,
                                                                   unsigned) override {
    std::lock_guard lock(mu);
    if (refuseCreate) return common::Error("Access is denied.", common::ErrorKind::kDenied);
    keys[Lower(path)];
    return std::unique_ptr<platform::RegistryKey>(new Key(this, Lower(path)));
  }
  common::Status DeleteKey(platform::RegHive, const std::string& path) override {
    std::lock_guard lock(mu);
    if (!keys.erase(Lower(path))) return common::Error("key not found", common::ErrorKind::kNotExist);
    return common::Ok();
  }
  bool Has(const std::string& path) {
    std::lock_guard lock(mu);
    return keys.count(Lower(path)) > 0;
  }
  Values Of(const std::string& path) {
    std::lock_guard lock(mu);
    return keys[Lower(path)];
  }

  std::mutex mu;
  std::map<std::string, Values> keys;
  std::vector<std::string> writes;
  bool refuseCreate = false;
};

struct HostIface {
  std::string name;
  int index;
  std::string address;
  int prefix;
  bool loopback = false;
};

// The IPv4 route table of one host as netsh changes it and route.exe prints it.
class FakeHost {
 public:
  struct Row {
    winRoute r;
    int ifIndex;
  };

  FakeHost() {
    ifaces = {{"Loopback Pseudo-Interface 1", 1, "127.0.0.1", 8, true},
              {"Ethernet", 3, "10.99.1.2", 24},
              {"lwg0", 7, "10.77.0.2", 32}};
    rows = {{{"0.0.0.0", "0.0.0.0", "10.99.1.1", "10.99.1.2", 25}, 3},
            {{"10.99.1.0", "255.255.255.0", "On-link", "10.99.1.2", 281}, 3},
            {{"10.77.0.0", "255.255.0.0", "On-link", "10.77.0.2", 5}, 7}};
  }

  AllTrafficDeps Deps() {
    AllTrafficDeps d;
    d.Netsh = [this](const std::vector<std::string>& a) { return Netsh(a); };
    d.RoutePrint = [this] {
      std::lock_guard lock(mu);
      ++prints;
      std::vector<winRoute> out;
      for (const auto& row : rows) out.push_back(row.r);
      return out;
    };
    d.InterfaceIndex = [this](const std::string& n) -> common::Result<int> {
      std::lock_guard lock(mu);
      for (const auto& i : ifaces)
        if (i.name == n) return i.index;
      return common::Error("interface " + n + " not found", common::ErrorKind::kNotExist);
    };
    d.InterfaceAddress = [this](const std::string& n) -> common::Result<std::string> {
      std::lock_guard lock(mu);
      for (const auto& i : ifaces)
        if (i.name == n) return i.address;
      return common::Error("interface " + n + " not found", common::ErrorKind::kNotExist);
    };
    d.Adapters = [this]() -> common::Result<std::vector<platform::Adapter>> {
      std::lock_guard lock(mu);
      std::vector<platform::Adapter> out;
      for (const auto& i : ifaces) {
        platform::Adapter a;
        a.name = i.name;
        a.index = i.index;
        a.up = true;
        a.loopback = i.loopback;
        auto ip = IPAddr::Parse(i.address);
        a.addresses.push_back({{ip->bytes[0], ip->bytes[1], ip->bytes[2], ip->bytes[3]}, i.prefix});
        out.push_back(a);
      }
      return out;
    };
    d.FlushDnsCache = [this] {
      std::lock_guard lock(mu);
      ++flushes;
      return common::Ok();
    };
    d.WgInterface = [] { return std::string("lwg0"); };
    d.AdapterDNS = [](int index) {
      return index == 3 ? std::vector<std::string>{"10.99.1.53", "10.99.1.54"} : std::vector<std::string>{};
    };
    d.Registry = &reg;
    return d;
  }

  NetshRun Netsh(const std::vector<std::string>& a) {
    std::lock_guard lock(mu);
    calls.push_back(a);
    if (a.size() < 5 || a[0] != "interface" || a[1] != "ipv4" || a[3] != "route")
      return {"The following command was not found.", common::Error("exit status 1")};
    std::map<std::string, std::string> kv;
    for (std::size_t i = 4; i < a.size(); ++i)
      if (auto eq = a[i].find('='); eq != std::string::npos) kv[a[i].substr(0, eq)] = a[i].substr(eq + 1);
    auto net = IPNet::ParseCIDR(kv["prefix"]);
    if (!net) return {"The parameter is incorrect.", common::Error("exit status 1")};
    if (failAdd.count(kv["prefix"]) && a[2] == "add") return {"  Access is denied.\r\n", common::Error("exit status 1")};
    std::uint32_t m = net->prefix == 0 ? 0 : ~((1u << (32 - net->prefix)) - 1);
    std::string dest = net->addr.String();
    std::string mask = fmt::format("{}.{}.{}.{}", m >> 24, (m >> 16) & 255, (m >> 8) & 255, m & 255);
    int index = std::atoi(kv["interface"].c_str());
    auto same = [&](const Row& r) { return r.r.Dest == dest && r.r.Mask == mask && r.ifIndex == index; };
    if (a[2] == "delete") {
      if (std::erase_if(rows, same) == 0) return {"Element not found.", common::Error("exit status 1")};
      return {"Ok.", common::Ok()};
    }
    if (std::any_of(rows.begin(), rows.end(), same)) return {"The object already exists.", common::Error("exit status 1")};
    std::string addr;
    for (const auto& i : ifaces)
      if (i.index == index) addr = i.address;
    std::string hop = kv.count("nexthop") ? kv["nexthop"] : "0.0.0.0";
    int metric = kv.count("metric") ? std::atoi(kv["metric"].c_str()) : 0;
    rows.push_back({{dest, mask, hop == "0.0.0.0" ? "On-link" : hop, addr, metric}, index});
    return {"Ok.", common::Ok()};
  }

  // "dest/mask gateway iface metric" texts.
  std::set<std::string> Table() {
    std::lock_guard lock(mu);
    std::set<std::string> out;
    for (const auto& row : rows)
      out.insert(fmt::format("{}/{} {} {} {}", row.r.Dest, row.r.Mask, row.r.Gateway, row.r.Iface, row.r.Metric));
    return out;
  }
  void Remove(const std::string& dest, const std::string& mask, const std::string& iface) {
    std::lock_guard lock(mu);
    std::erase_if(rows, [&](const Row& r) { return r.r.Dest == dest && r.r.Mask == mask && r.r.Iface == iface; });
  }
  void Add(const winRoute& r, int index) {
    std::lock_guard lock(mu);
    rows.push_back({r, index});
  }
  std::vector<std::vector<std::string>> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  void ClearCalls() {
    std::lock_guard lock(mu);
    calls.clear();
    prints = 0;
  }
  int Prints() {
    std::lock_guard lock(mu);
    return prints;
  }
  int Flushes() {
    std::lock_guard lock(mu);
    return flushes;
  }

  std::mutex mu;
  std::vector<HostIface> ifaces;
  std::vector<Row> rows;
  std::vector<std::vector<std::string>> calls;
  std::set<std::string> failAdd;
  int prints = 0;
  int flushes = 0;
  MemRegistry reg;
};

const std::vector<std::string> kLowAdd = {"interface", "ipv4",   "add",           "route",      "prefix=0.0.0.0/1",
                                          "interface=7", "nexthop=0.0.0.0", "metric=0", "store=active"};
const std::vector<std::string> kHighAdd = {"interface", "ipv4",   "add",           "route",      "prefix=128.0.0.0/1",
                                           "interface=7", "nexthop=0.0.0.0", "metric=0", "store=active"};
const std::vector<std::string> kLowBackstop = {"interface",   "ipv4",           "add",          "route",      "prefix=0.0.0.0/1",
                                               "interface=1", "nexthop=0.0.0.0", "store=active", "metric=9000"};
const std::vector<std::string> kHighBackstop = {"interface",   "ipv4",           "add",          "route",
                                                "prefix=128.0.0.0/1", "interface=1", "nexthop=0.0.0.0", "store=active",
                                                "metric=9000"};

class AllTrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = host_.Table();
    auto deps = host_.Deps();
    deps.Clock = clock_;
    at_ = std::make_unique<AllTraffic>(deps, nullptr);
  }
  void TearDown() override { at_.reset(); }

  // Mode on as the route operations turn it on: the wanted state first, then the halves.
  void TurnOn(const std::vector<std::string>& dns = {"10.77.0.53"}) {
    at_->SetAllTraffic(true, "lwg0", dns);
    at_->AddAllTraffic("lwg0");
  }
  bool Has(const std::string& row) { return host_.Table().count(row) > 0; }

  LogCapture log_;
  FakeHost host_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::set<std::string> seed_;
  std::unique_ptr<AllTraffic> at_;
};

TEST_F(AllTrafficTest, OnInstallsBypassBackstopHalvesAndRuleInOrderAndOffUndoesAll) {
  at_->Bypass().BypassDest({"203.0.113.5:443"});
  EXPECT_TRUE(host_.Calls().empty()) << "remembered only while inactive";
  TurnOn({"10.77.0.53", "10.77.0.54"});

  const std::vector<std::vector<std::string>> want = {
      {"interface", "ipv4", "add", "route", "prefix=203.0.113.5/32", "interface=3", "nexthop=10.99.1.1", "store=active"},
      kLowBackstop, kHighBackstop, kLowAdd, kHighAdd};
  EXPECT_EQ(host_.Calls(), want);
  EXPECT_TRUE(Has("0.0.0.0/128.0.0.0 On-link 10.77.0.2 0"));
  EXPECT_TRUE(Has("128.0.0.0/128.0.0.0 On-link 10.77.0.2 0"));
  EXPECT_TRUE(Has("0.0.0.0/128.0.0.0 On-link 127.0.0.1 9000"));
  EXPECT_TRUE(Has("128.0.0.0/128.0.0.0 On-link 127.0.0.1 9000"));
  EXPECT_TRUE(Has("203.0.113.5/255.255.255.255 10.99.1.1 10.99.1.2 0"));
  EXPECT_EQ(at_->State(), AllTraffic::Mode::kOn);

  auto rule = host_.reg.Of(kNrptKey);
  ASSERT_EQ(rule.size(), 5u);
  EXPECT_EQ(rule["name"].type, platform::RegType::kMultiSz);
  EXPECT_EQ(rule["name"].multi, std::vector<std::string>{"."});
  EXPECT_EQ(rule["genericdnsservers"].text, "10.77.0.53;10.77.0.54");
  EXPECT_EQ(rule["configoptions"].dword, 8u);
  EXPECT_EQ(rule["version"].dword, 2u);
  EXPECT_EQ(rule["comment"].text, "Lumarest all-traffic");
  EXPECT_EQ(host_.reg.writes,
            (std::vector<std::string>{"Name", "GenericDNSServers", "ConfigOptions", "Version", "Comment"}));
  EXPECT_EQ(host_.Flushes(), 1);
  EXPECT_TRUE(log_.Has("all-traffic: the daemon's own traffic leaves via 10.99.1.1 (interface 3)"));
  EXPECT_TRUE(log_.Has("all-traffic: DNS 10.77.0.53 10.77.0.54"));
  EXPECT_TRUE(log_.Has("all-traffic: 0.0.0.0/1 + 128.0.0.0/1 on lwg0"));

  at_->DeleteAllTraffic();
  EXPECT_EQ(host_.Table(), seed_);
  EXPECT_FALSE(host_.reg.Has(kNrptKey));
  EXPECT_EQ(host_.Flushes(), 2);
  EXPECT_FALSE(at_->Wanted());
  EXPECT_FALSE(at_->Bypass().Active());
  EXPECT_EQ(at_->State(), AllTraffic::Mode::kOff);
  EXPECT_TRUE(log_.Has("all-traffic off: DNS follows the network again"));
  EXPECT_TRUE(log_.Has("all-traffic: 1 host routes removed; the daemon's traffic follows the routing table"));
  // The deletes name the interface: the LAN's own routes are never touched.
  for (const auto& c : host_.Calls()) {
    if (c[2] == "delete") {
      EXPECT_TRUE(std::any_of(c.begin(), c.end(), [](auto& x) { return x.rfind("interface=", 0) == 0; }));
    }
  }
}

TEST_F(AllTrafficTest, ReapplyingTheSameStateWritesNothing) {
  TurnOn();
  host_.ClearCalls();
  const auto writes = host_.reg.writes.size();
  const int warnings = log_.Count("[W]");
  at_->SetAllTraffic(true, "lwg0", {"10.77.0.53"});
  at_->AddAllTraffic("lwg0");
  EXPECT_EQ(host_.reg.writes.size(), writes);
  EXPECT_EQ(host_.Flushes(), 1);
  EXPECT_EQ(log_.Count("all-traffic: DNS "), 1);
  // The halves and backstop are asked for again and refused as existing, silently.
  EXPECT_EQ(log_.Count("[W]"), warnings);
  EXPECT_EQ(host_.Table().size(), seed_.size() + 4);
}

TEST_F(AllTrafficTest, SetAllTrafficOnlyWritesTheRuleWhileTheHalvesAreInPlace) {
  at_->SetAllTraffic(true, "lwg0", {"10.77.0.53"});
  EXPECT_TRUE(host_.Calls().empty());
  EXPECT_FALSE(host_.reg.Has(kNrptKey));
  EXPECT_TRUE(at_->WatchPass().halvesMissing);

  TurnOn();
  // New servers, and then none: the defaults.
  at_->SetAllTraffic(true, "lwg0", {"10.77.0.99"});
  EXPECT_EQ(host_.reg.Of(kNrptKey)["genericdnsservers"].text, "10.77.0.99");
  at_->SetAllTraffic(true, "lwg0", {});
  EXPECT_EQ(host_.reg.Of(kNrptKey)["genericdnsservers"].text, "8.8.8.8;8.8.4.4");
  EXPECT_EQ(host_.Flushes(), 3);
}

TEST_F(AllTrafficTest, OffInAFreshProcessLooksForALeftBackstopOnce) {
  at_->SetAllTraffic(false, "lwg0", {});
  EXPECT_TRUE(host_.Calls().empty());
  EXPECT_EQ(host_.Prints(), 1);
  at_->SetAllTraffic(false, "lwg0", {});
  EXPECT_EQ(host_.Prints(), 1) << "the second call must not even read the table";

  // A fresh process finding both loopback halves of an earlier run removes them.
  host_.Add({"0.0.0.0", "128.0.0.0", "On-link", "127.0.0.1", 9000}, 1);
  host_.Add({"128.0.0.0", "128.0.0.0", "On-link", "127.0.0.1", 9000}, 1);
  auto deps = host_.Deps();
  deps.Clock = clock_;
  at_ = std::make_unique<AllTraffic>(deps, nullptr);
  EXPECT_EQ(at_->State(), AllTraffic::Mode::kBlocked);
  at_->SetAllTraffic(false, "lwg0", {});
  EXPECT_EQ(host_.Table(), seed_);
}

TEST(BackstopTest, OnlyBothLoopbackHalvesCount) {
  const winRoute low{"0.0.0.0", "128.0.0.0", "On-link", "127.0.0.1", 9000};
  const winRoute high{"128.0.0.0", "128.0.0.0", "On-link", "127.0.0.1", 9000};
  const winRoute tunnelLow{"0.0.0.0", "128.0.0.0", "On-link", "10.77.0.2", 0};
  EXPECT_TRUE(BackstopIn({low, high}));
  EXPECT_FALSE(BackstopIn({low}));
  EXPECT_FALSE(BackstopIn({low, tunnelLow}));
  EXPECT_FALSE(BackstopIn({low, high, low}));
  EXPECT_FALSE(BackstopIn({}));
}

TEST_F(AllTrafficTest, FailuresAreReportedAndTheRestStillInstalled) {
  {
    std::lock_guard lock(host_.mu);
    host_.failAdd = {"128.0.0.0/1"};
  }
  TurnOn();
  EXPECT_TRUE(log_.Has("all-traffic: route 128.0.0.0/1 on lwg0: exit status 1: Access is denied."));
  EXPECT_TRUE(Has("0.0.0.0/128.0.0.0 On-link 10.77.0.2 0"));
  EXPECT_TRUE(host_.reg.Has(kNrptKey));
  EXPECT_TRUE(at_->WatchPass().halvesMissing);

  // No such interface: nothing at all.
  at_->DeleteAllTraffic();
  host_.ClearCalls();
  at_->AddAllTraffic("lwg9");
  EXPECT_TRUE(log_.Has("all-traffic: lwg9: interface lwg9 not found"));
  EXPECT_TRUE(host_.Calls().empty());
  EXPECT_FALSE(at_->Bypass().Active());

  // A policy key that cannot be created leaves the routes in place.
  host_.reg.refuseCreate = true;
  at_->AddAllTraffic("lwg0");
  EXPECT_TRUE(log_.Has("all-traffic DNS: Access is denied."));
  EXPECT_TRUE(Has("0.0.0.0/128.0.0.0 On-link 127.0.0.1 9000"));
}

TEST_F(AllTrafficTest, OffWithTheTunnelGoneStillRemovesTheRest) {
  at_->Bypass().BypassDest({"203.0.113.5"});
  TurnOn();
  {
    std::lock_guard lock(host_.mu);
    std::erase_if(host_.ifaces, [](const HostIface& i) { return i.name == "lwg0"; });
    std::erase_if(host_.rows, [](const FakeHost::Row& r) { return r.ifIndex == 7; });
  }
  at_->CleanupBypass();
  EXPECT_FALSE(Has("0.0.0.0/128.0.0.0 On-link 127.0.0.1 9000"));
  EXPECT_FALSE(Has("203.0.113.5/255.255.255.255 10.99.1.1 10.99.1.2 0"));
  EXPECT_FALSE(host_.reg.Has(kNrptKey));
}

TEST_F(AllTrafficTest, WatcherRestoresAHalfRemovedBehindTheAgentsBackWithinOneTick) {
  std::atomic<int> restores{0}, uplinks{0};
  TurnOn();
  at_->WatchRouting(
      [&] {
        ++restores;
        at_->AddAllTraffic("lwg0");
      },
      [&] { ++uplinks; });
  auto round = [&](std::uint64_t n) {
    ASSERT_TRUE(clock_->WaitForSleepers(1));
    clock_->Advance(2s);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (at_->WatchRounds() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(at_->WatchRounds(), n);
  };
  // A quiet pass first: everything in place.
  round(1);
  EXPECT_EQ(restores.load(), 0);

  host_.Remove("128.0.0.0", "128.0.0.0", "10.77.0.2");
  round(2);
  EXPECT_EQ(restores.load(), 1);
  EXPECT_TRUE(Has("128.0.0.0/128.0.0.0 On-link 10.77.0.2 0"));
  EXPECT_TRUE(log_.Has("all-traffic: tunnel route missing, restoring"));
  EXPECT_EQ(uplinks.load(), 0);
  at_->StopWatching();
}

TEST_F(AllTrafficTest, WatcherStartUnblocksALeftBackstopAndDropsALeftRule) {
  host_.Add({"0.0.0.0", "128.0.0.0", "On-link", "127.0.0.1", 9000}, 1);
  host_.Add({"128.0.0.0", "128.0.0.0", "On-link", "127.0.0.1", 9000}, 1);
  {
    auto key = host_.reg.CreateKey(platform::RegHive::kLocalMachine, kNrptKey, platform::kRegAll);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE((*key)->SetValue("GenericDNSServers", {.text = "8.8.8.8"}).ok());
  }
  at_->WatchRouting([] {}, [] {});
  EXPECT_TRUE(log_.Has(
      "all-traffic: blocked since the last run; the daemon's own traffic leaves via the uplink until the tunnel is up"));
  EXPECT_TRUE(at_->Bypass().Active());
  EXPECT_FALSE(host_.reg.Has(kNrptKey));
  at_->StopWatching();
}

TEST_F(AllTrafficTest, PassWithTheModeNotWantedDoesNothing) {
  TurnOn();
  at_->SetAllTraffic(false, "lwg0", {});  // the bypass was active: everything removed
  host_.Add({"0.0.0.0", "128.0.0.0", "On-link", "10.77.0.2", 0}, 7);
  host_.ClearCalls();
  auto pass = at_->WatchPass();
  EXPECT_FALSE(pass.halvesMissing);
  EXPECT_FALSE(pass.uplinkChanged);
  EXPECT_TRUE(host_.Calls().empty());
  EXPECT_EQ(host_.Prints(), 0);
}

TEST_F(AllTrafficTest, PassMovesHostRoutesToANewUplinkAndRestoresVanishedOnes) {
  at_->Bypass().BypassDest({"203.0.113.5", "198.51.100.7:3478"});
  TurnOn();

  // A host route deleted behind the agent's back returns at the next pass.
  host_.Remove("198.51.100.7", "255.255.255.255", "10.99.1.2");
  auto pass = at_->WatchPass();
  EXPECT_FALSE(pass.uplinkChanged);
  EXPECT_TRUE(Has("198.51.100.7/255.255.255.255 10.99.1.1 10.99.1.2 0"));
  EXPECT_TRUE(log_.Has("all-traffic: 1 host routes were missing, added again"));

  // The uplink moves to Wi-Fi.
  {
    std::lock_guard lock(host_.mu);
    host_.ifaces.push_back({"Wi-Fi", 4, "192.168.5.20", 24});
    host_.rows.push_back({{"0.0.0.0", "0.0.0.0", "192.168.5.1", "192.168.5.20", 10}, 4});
  }
  host_.ClearCalls();
  pass = at_->WatchPass();
  EXPECT_TRUE(pass.uplinkChanged);
  EXPECT_TRUE(log_.Has("all-traffic: uplink changed from 10.99.1.1 to 192.168.5.1"));
  EXPECT_FALSE(Has("203.0.113.5/255.255.255.255 10.99.1.1 10.99.1.2 0"));
  EXPECT_TRUE(Has("203.0.113.5/255.255.255.255 192.168.5.1 192.168.5.20 0"));
  EXPECT_TRUE(Has("198.51.100.7/255.255.255.255 192.168.5.1 192.168.5.20 0"));
  // Deleted via the old uplink before added via the new one.
  auto calls = host_.Calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0][2], "delete");
  EXPECT_EQ(calls[0][6], "nexthop=10.99.1.1");
  EXPECT_EQ(calls[2][2], "add");
  EXPECT_EQ(calls[2][6], "nexthop=192.168.5.1");

  // An inactive bypass on the same uplink is started without the uplink hook.
  at_->Bypass().StopBypass();
  pass = at_->WatchPass();
  EXPECT_FALSE(pass.uplinkChanged);
  EXPECT_TRUE(at_->Bypass().Active());
}

// ---------------------------------------------------------------- the bypass on its own

class BypassTest : public AllTrafficTest {};

TEST_F(BypassTest, DestinationTexts) {
  auto& b = at_->Bypass();
  b.BypassDest({"203.0.113.5:443", "203.0.113.5", "[::ffff:198.51.100.9]:80"});
  b.BypassDest({"central.example", "2001:db8::1", "[2001:db8::1]:443", "127.0.0.1", "0.0.0.0", "224.0.0.251",
                "169.254.10.1:80", "", ":443"});
  EXPECT_EQ(b.Dests(), (std::map<std::string, bool>{{"198.51.100.9", false}, {"203.0.113.5", false}}));
}

TEST_F(BypassTest, LocalMeshAndDnsDestinationsAreRememberedNeverRouted) {
  auto& b = at_->Bypass();
  b.SetMeshNetwork("10.77.0.0/16");
  b.SetMeshNetwork("bogus");  // keeps the old one
  TurnOn({"9.9.9.9"});
  host_.ClearCalls();
  b.BypassDest({"10.77.0.9:51820", "10.99.1.50:80", "9.9.9.9:53", "203.0.113.5:443"});
  auto d = b.Dests();
  EXPECT_FALSE(d["10.77.0.9"]);
  EXPECT_FALSE(d["10.99.1.50"]);
  EXPECT_FALSE(d["9.9.9.9"]);
  EXPECT_TRUE(d["203.0.113.5"]);
  EXPECT_EQ(host_.Calls().size(), 1u);
}

TEST_F(BypassTest, AFullTableRemembersNoMoreButStillRoutesWhileActive) {
  auto& b = at_->Bypass();
  std::vector<std::string> many;
  for (int i = 0; i < 512; ++i) many.push_back(fmt::format("198.18.{}.{}", i / 250, i % 250 + 1));
  b.BypassDest(many);
  b.BypassDest({"203.0.113.5"});
  EXPECT_EQ(b.Dests().size(), 512u);
  EXPECT_FALSE(b.Dests().count("203.0.113.5"));

  ASSERT_TRUE(b.StartBypass());
  b.BypassDest({"203.0.113.6"});
  EXPECT_EQ(b.Dests().size(), 513u);
  EXPECT_TRUE(b.Dests().at("203.0.113.6"));
}

TEST_F(BypassTest, StartWithoutUplinkWarnsEachTimeAndStopLogsOnlyWhenActive) {
  {
    std::lock_guard lock(host_.mu);
    std::erase_if(host_.rows, [](const FakeHost::Row& r) { return r.r.Dest == "0.0.0.0"; });
  }
  auto& b = at_->Bypass();
  EXPECT_FALSE(b.StartBypass());
  EXPECT_FALSE(b.StartBypass());
  EXPECT_EQ(log_.Count("all-traffic: no uplink default route; the daemon's traffic is not routed around the tunnel yet"), 2);
  b.StopBypass();
  EXPECT_EQ(log_.Count("host routes removed"), 0);

  host_.Add({"0.0.0.0", "0.0.0.0", "10.99.1.1", "10.99.1.2", 25}, 3);
  ASSERT_TRUE(b.StartBypass());
  b.StopBypass();
  EXPECT_TRUE(log_.Has("all-traffic: 0 host routes removed; the daemon's traffic follows the routing table"));
}

TEST(ChooseUplinkTest, Table) {
  const std::map<std::string, int> idx = {{"10.99.1.2", 3}, {"192.168.5.20", 4}, {"10.77.0.2", 7}, {"10.1.1.5", 2}};
  struct Case {
    const char* name;
    std::vector<winRoute> table;
    std::optional<winUplink> want;
  } cases[] = {
      {"lowest metric", {{"0.0.0.0", "0.0.0.0", "10.99.1.1", "10.99.1.2", 25}, {"0.0.0.0", "0.0.0.0", "192.168.5.1", "192.168.5.20", 10}},
       winUplink{"192.168.5.1", 4}},
      {"equal metric: lower index", {{"0.0.0.0", "0.0.0.0", "10.99.1.1", "10.99.1.2", 25}, {"0.0.0.0", "0.0.0.0", "10.1.1.1", "10.1.1.5", 25}},
       winUplink{"10.1.1.1", 2}},
      {"never the tunnel", {{"0.0.0.0", "0.0.0.0", "10.77.0.1", "10.77.0.2", 0}}, std::nullopt},
      {"never on-link", {{"0.0.0.0", "0.0.0.0", "On-link", "10.99.1.2", 1}}, std::nullopt},
      {"unknown local address", {{"0.0.0.0", "0.0.0.0", "10.50.0.1", "10.50.0.2", 1}}, std::nullopt},
      {"a half is no default", {{"0.0.0.0", "128.0.0.0", "10.99.1.1", "10.99.1.2", 1}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseUplink(c.table, idx, "10.77.0.2"), c.want) << c.name;
}

TEST_F(BypassTest, AForgottenDestinationLosesItsHostRoute) {
  auto& b = at_->Bypass();
  ASSERT_TRUE(b.StartBypass());
  b.BypassDest({"203.0.113.5", "203.0.113.6"});
  b.ForgetDest("203.0.113.5");
  b.ForgetDest("192.0.2.1");  // never known: nothing
  EXPECT_FALSE(Has("203.0.113.5/255.255.255.255 10.99.1.1 10.99.1.2 0"));
  EXPECT_TRUE(Has("203.0.113.6/255.255.255.255 10.99.1.1 10.99.1.2 0"));
  EXPECT_EQ(b.Dests(), (std::map<std::string, bool>{{"203.0.113.6", true}}));
}

TEST_F(BypassTest, UplinkDNSOnlyWhileActive) {
  auto& b = at_->Bypass();
  EXPECT_TRUE(b.UplinkDNS().empty());
  ASSERT_TRUE(b.StartBypass());
  EXPECT_EQ(b.UplinkDNS(), (std::vector<std::string>{"10.99.1.53", "10.99.1.54"}));
  b.StopBypass();
  EXPECT_TRUE(b.UplinkDNS().empty());
}

TEST_F(BypassTest, TheDialHookRoutesBeforeItReturns) {
  auto& b = at_->Bypass();
  ASSERT_TRUE(b.StartBypass());
  b.DialControl("tcp4", "203.0.113.80:443");
  EXPECT_TRUE(Has("203.0.113.80/255.255.255.255 10.99.1.1 10.99.1.2 0"));
  // Already routed: no second netsh run.
  host_.ClearCalls();
  b.DialControl("tcp4", "203.0.113.80:443");
  EXPECT_TRUE(host_.Calls().empty());
}

// ---------------------------------------------------------------- the inbound watch

// An inbound IPv4 TCP segment from src to this host's uplink address.
std::vector<std::uint8_t> Segment(std::array<std::uint8_t, 4> src, std::uint16_t port, std::uint8_t flags,
                                  std::uint32_t ack = 0) {
  std::vector<std::uint8_t> p(40, 0);
  p[0] = 0x45;
  p[3] = 40;
  p[9] = 6;
  for (int i = 0; i < 4; ++i) p[12 + i] = src[i];
  p[16] = 10, p[17] = 99, p[18] = 1, p[19] = 2;
  p[20] = 0xc3, p[21] = 0x50;
  p[22] = static_cast<std::uint8_t>(port >> 8), p[23] = static_cast<std::uint8_t>(port);
  for (int i = 0; i < 4; ++i) p[28 + i] = static_cast<std::uint8_t>(ack >> (24 - 8 * i));
  p[32] = 0x50;
  p[33] = flags;
  return p;
}
// This host's SYN-ACK from port to dst with its initial sequence number.
std::vector<std::uint8_t> SynAck(std::array<std::uint8_t, 4> dst, std::uint16_t port, std::uint32_t isn) {
  auto p = Segment(dst, 0, 0x12);
  for (int i = 0; i < 4; ++i) std::swap(p[12 + i], p[16 + i]);
  p[20] = static_cast<std::uint8_t>(port >> 8), p[21] = static_cast<std::uint8_t>(port);
  p[22] = 0xc3, p[23] = 0x50;
  for (int i = 0; i < 4; ++i) p[24 + i] = static_cast<std::uint8_t>(isn >> (24 - 8 * i));
  return p;
}
constexpr std::uint8_t kSynFlag = 0x02, kAckFlag = 0x10;

class InboundWatchTest : public AllTrafficTest {
 protected:
  void SetUp() override {
    AllTrafficTest::SetUp();
    InboundPolicy policy;
    policy.allowedPorts = {kHostIdentityPort, 8443};
    policy.listening = [](std::uint16_t port) { return port == kHostIdentityPort; };
    policy.pendingTtl = std::chrono::seconds(20);
    policy.tick = std::chrono::milliseconds(200);
    at_->Bypass().SetInboundWatch(
        std::make_shared<PacketInboundWatch>(source_->Opener(), policy, clock_, at_->Bypass()));
  }
  // Offered as the driver would, arriving on interface ifIdx; the handle that took it.
  int Arrive(std::array<std::uint8_t, 4> src, std::uint16_t port, std::uint8_t flags, std::uint32_t ifIdx = 3,
             std::uint32_t ack = 0) {
    return Offer(Segment(src, port, flags, ack), false, ifIdx);
  }
  int Offer(const std::vector<std::uint8_t>& packet, bool outbound, std::uint32_t ifIdx = 3) {
    platform::PacketAddress a;
    a.SetIfIdx(ifIdx);
    a.SetOutbound(outbound);
    int h = source_->Push(packet, a);
    if (h >= 0) {
      EXPECT_TRUE(source_->WaitIdle(h));
    }
    return h;
  }
  // Moves the manual clock on until the condition holds; false after a few real seconds.
  bool AdvanceUntil(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) return true;
      clock_->Advance(std::chrono::milliseconds(500));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
  }
  bool Routed(const std::string& a) { return Has(a + "/255.255.255.255 10.99.1.1 10.99.1.2 0"); }
  int Adds(const std::string& a) {
    int n = 0;
    for (const auto& c : host_.Calls())
      if (c.size() > 4 && c[2] == "add" && c[4] == "prefix=" + a + "/32") ++n;
    return n;
  }

  std::shared_ptr<platform::MemoryPacketSource> source_ = platform::MemoryPacketSource::Make();
};

TEST_F(InboundWatchTest, RunsWithTheBypassOnTheAllowedPortsAndPassesEveryPacketOn) {
  EXPECT_TRUE(source_->Opens().empty()) << "no handle while the bypass is off";
  ASSERT_TRUE(at_->Bypass().StartBypass());
  ASSERT_EQ(source_->Opens().size(), 1u);
  const auto open = source_->Opens()[0].request;
  EXPECT_EQ(open.filter,
            "(inbound and tcp and (tcp.DstPort == 8443 or tcp.DstPort == 51820)) or (outbound and tcp.Syn and tcp.Ack "
            "and (tcp.SrcPort == 8443 or tcp.SrcPort == 51820))");
  EXPECT_EQ(open.layer, platform::PacketLayer::kNetwork);
  EXPECT_EQ(open.priority, 0);
  ASSERT_TRUE(at_->Bypass().StartBypass());
  EXPECT_EQ(source_->Opens().size(), 1u) << "same uplink: the running handle stays";

  EXPECT_EQ(Arrive({203, 0, 113, 9}, 443, kSynFlag), -1) << "another port is not taken";
  EXPECT_EQ(Arrive({203, 0, 113, 9}, kHostIdentityPort, kSynFlag), 0);
  auto sent = source_->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].packet, Segment({203, 0, 113, 9}, kHostIdentityPort, kSynFlag));
  EXPECT_EQ(sent[0].addr.IfIdx(), 3u);

  at_->Bypass().StopBypass();
  EXPECT_TRUE(source_->Opens()[0].closed) << "the reader is joined and its handle closed";
  ASSERT_TRUE(at_->Bypass().StartBypass());
  EXPECT_EQ(source_->Opens().size(), 2u);
  at_.reset();
  EXPECT_TRUE(source_->Opens()[1].closed) << "the end of the bypass ends the reader";
}

TEST_F(InboundWatchTest, OnlyACompletedHandshakeKeepsItsRoute) {
  at_->Bypass().BypassDest({"192.0.2.44:51820"});  // a peer's endpoint, known before it connects
  ASSERT_TRUE(at_->Bypass().StartBypass());
  Arrive({203, 0, 113, 9}, kHostIdentityPort, kSynFlag);
  ASSERT_TRUE(AdvanceUntil([&] { return Routed("203.0.113.9"); }));
  EXPECT_EQ(Offer(SynAck({203, 0, 113, 9}, kHostIdentityPort, 0x5000), true), 0) << "the SYN-ACK is watched too";
  Arrive({203, 0, 113, 9}, kHostIdentityPort, kAckFlag, 3, 0x5001);
  Arrive({192, 0, 2, 44}, kHostIdentityPort, kSynFlag);
  Arrive({198, 51, 100, 7}, 8443, kSynFlag);                  // allowed, but nothing listens
  Arrive({198, 51, 100, 8}, kHostIdentityPort, kSynFlag, 9);  // not the uplink
  Arrive({198, 51, 100, 4}, kHostIdentityPort, kSynFlag);     // forged: never sees the reply
  Arrive({198, 51, 100, 4}, kHostIdentityPort, kAckFlag, 3, 1);  // and acknowledges a guess
  ASSERT_TRUE(AdvanceUntil([&] { return Routed("198.51.100.4"); }));
  EXPECT_TRUE(Routed("203.0.113.9"));
  EXPECT_EQ(Adds("203.0.113.9"), 1);

  ASSERT_TRUE(AdvanceUntil([&] { return !Routed("198.51.100.4"); })) << "the unconfirmed route expires";
  EXPECT_FALSE(at_->Bypass().Dests().count("198.51.100.4"));
  EXPECT_TRUE(Routed("203.0.113.9")) << "the established one stays";
  EXPECT_TRUE(Routed("192.0.2.44")) << "a destination known for another reason keeps its route";
  for (const char* a : {"198.51.100.7", "198.51.100.8"}) {
    EXPECT_EQ(Adds(a), 0) << a;
    EXPECT_FALSE(at_->Bypass().Dests().count(a)) << a;
  }

  at_->Bypass().StopBypass();
  EXPECT_FALSE(Routed("203.0.113.9"));
  EXPECT_FALSE(at_->Bypass().Dests().count("203.0.113.9")) << "the watch forgets what it routed";
  EXPECT_TRUE(at_->Bypass().Dests().count("192.0.2.44"));
}

TEST_F(InboundWatchTest, NoPacketSourceLeavesTheBypassRunningWithAWarning) {
  source_->FailOpen("tcp.DstPort", common::Error("packet capture is not available: no driver",
                                                 common::ErrorKind::kNotExist));
  ASSERT_TRUE(at_->Bypass().StartBypass());
  EXPECT_TRUE(at_->Bypass().Active());
  EXPECT_TRUE(log_.Has("all-traffic: connections from other subnets: packet capture is not available: no driver "
                       "(their replies go into the tunnel)"));
}

TEST_F(InboundWatchTest, InboundSourcesStopBeingAddedOnceTheTableIsHalfFull) {
  std::vector<std::string> many;
  for (int i = 0; i < static_cast<int>(kMaxInboundDests); ++i) many.push_back(fmt::format("198.18.{}.{}", i / 200, 1 + i % 200));
  at_->Bypass().BypassDest(many);
  EXPECT_FALSE(at_->Bypass().RouteInbound("203.0.113.9"));
  EXPECT_FALSE(at_->Bypass().Dests().count("203.0.113.9"));
  EXPECT_FALSE(at_->Bypass().RouteInbound(many[0])) << "already known: passed on, not taken over";
}

}  // namespace
}  // namespace lumarest::wireguard
