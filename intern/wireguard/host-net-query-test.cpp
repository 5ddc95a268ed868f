#include "intern/wireguard/host-net-query.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "intern/logging/logging.h"
#include "intern/platform/udp.h"
#include "intern/wireguard/test-support-test.h"

namespace lumarest::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

std::string CRLF(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// ---------------------------------------------------------------- tool output

const char* kNetshRoutes =
    "\n"
    "Publish  Type      Met  Prefix                    Idx  Gateway/Interface Name\n"
    "-------  --------  ---  ------------------------  ---  ------------------------\n"
    "No       Manual    0    0.0.0.0/1                   7  lwg0\n"
    "No       Manual    0    0.0.0.0/0                  12  192.168.1.1\n"
    "No       System    256  127.0.0.0/8                 1  Loopback Pseudo-Interface 1\n";

const char* kRoutePrint =
    "===========================================================================\n"
    "Interface List\n"
    " 12...00 15 5d 01 02 03 ......Intel(R) Ethernet Connection\n"
    "===========================================================================\n"
    "IPv4 Route Table\n"
    "===========================================================================\n"
    "Active Routes:\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\n"
    "          0.0.0.0        128.0.0.0          On-link       10.66.0.2      5\n"
    "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.10     25\n"
    "===========================================================================\n"
    "Persistent Routes:\n"
    "  None\n";

TEST(ToolOutputTest, DefaultGatewayFromNetshAndRoutePrint) {
  struct Case {
    const char* name;
    std::string netsh;
    std::string route;
  } cases[] = {
      {"netsh", kNetshRoutes, "192.168.1.1"},
      {"netsh gateway right after the prefix", "No Manual 0 0.0.0.0/0 10.0.0.1\n", "10.0.0.1"},
      {"no default row", "No Manual 0 10.0.0.0/8 12 10.0.0.1\n", ""},
      {"prefix must match whole", "No Manual 0 10.0.0.0/0 12 10.0.0.1\n", ""},
      {"index without gateway", "No Manual 0 0.0.0.0/0 12 lwg0\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseNetshDefaultGateway(c.netsh), c.route) << c.name;
    EXPECT_EQ(ParseNetshDefaultGateway(CRLF(c.netsh)), c.route) << c.name << " (CR LF)";
  }
  struct RouteCase {
    const char* name;
    std::string text;
    std::string gateway;
  } routes[] = {
      {"skips the on-link half", kRoutePrint, "192.168.1.1"},
      {"on-link only", "          0.0.0.0          0.0.0.0          On-link    192.168.1.10     25\n", ""},
      {"short line", "0.0.0.0 0.0.0.0\n", ""},
      {"fourth field", "x 0.0.0.0 - 10.1.1.1 1\n", "10.1.1.1"},
      {"empty", "", ""},
  };
  for (const auto& c : routes) {
    EXPECT_EQ(ParseRoutePrintDefaultGateway(c.text), c.gateway) << c.name;
    EXPECT_EQ(ParseRoutePrintDefaultGateway(CRLF(c.text)), c.gateway) << c.name << " (CR LF)";
  }
}

TEST(ToolOutputTest, ArpKeepsDynamicRowsLowerCased) {
  const std::string text =
      "\n"
      "Interface: 192.168.1.10 --- 0xc\n"
      "  Internet Address      Physical Address      Type\n"
      "  192.168.1.1           AA-BB-CC-DD-EE-01     Dynamic\n"
      "  192.168.1.7           aa-bb-cc-dd-ee-07     dynamic\n"
      "  192.168.1.255         ff-ff-ff-ff-ff-ff     static\n"
      "  224.0.0.22            01-00-5e-00-00-16     static\n";
  const std::vector<ArpEntry> want = {{"192.168.1.1", "aa:bb:cc:dd:ee:01"}, {"192.168.1.7", "aa:bb:cc:dd:ee:07"}};
  EXPECT_EQ(ParseArpOutput(text), want);
  EXPECT_EQ(ParseArpOutput(CRLF(text)), want);
  EXPECT_TRUE(ParseArpOutput("No ARP Entries Found.\n").empty());
}

// ---------------------------------------------------------------- a fake host

struct FakeHost {
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> tools;  // "netsh.exe interface ..." -> exit, output
  std::vector<std::string> calls;
  std::vector<platform::Adapter> adapters;
  std::map<std::string, common::Status> connect;  // "ip:port" -> result (absent: refused)
  std::vector<std::map<std::string, std::string>> envs;

  static std::string Base(const std::string& path) {
    auto at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
  }

  HostNetDeps Deps(std::shared_ptr<common::Clock> clock = nullptr) {
    HostNetDeps d;
    d.RunTool = [this](const std::string& path, const std::vector<std::string>& args, const platform::ToolOptions& o)
        -> common::Result<platform::ToolResult> {
      std::lock_guard lock(mu);
      std::string key = Base(path);
      for (const auto& a : args) key += " " + a;
      calls.push_back(key);
      envs.push_back(o.extraEnv);
      auto it = tools.find(key);
      if (it == tools.end()) return platform::ToolResult{1, "unknown command", ""};
      return platform::ToolResult{it->second.first, it->second.second, it->second.first ? "boom\r\n" : ""};
    };
    d.Adapters = [this]() -> common::Result<std::vector<platform::Adapter>> {
      std::lock_guard lock(mu);
      return adapters;
    };
    d.Connect = [this](const std::string& ip, std::uint16_t port, std::chrono::milliseconds) -> common::Status {
      std::lock_guard lock(mu);
      auto it = connect.find(ip + ":" + std::to_string(port));
      if (it == connect.end()) return common::Error("connection refused", common::ErrorKind::kRefused);
      return it->second;
    };
    d.DialControl = [](const std::string&, const std::string&) {};
    d.Clock = clock ? clock : std::make_shared<common::ManualClock>();
    return d;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

platform::Adapter Ad(std::string name, bool up, bool loopback, std::vector<std::pair<std::vector<std::uint8_t>, int>> addrs,
                     std::string mac = "") {
  platform::Adapter a;
  a.name = std::move(name);
  a.up = up;
  a.loopback = loopback;
  a.mac = std::move(mac);
  for (auto& [ip, p] : addrs) a.addresses.push_back({ip, p});
  return a;
}

class HostQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { Use(); }
  void TearDown() override { SetHostNetDeps({}); }
  void Use(std::shared_ptr<common::Clock> clock = nullptr) { SetHostNetDeps(host.Deps(std::move(clock))); }
  FakeHost host;
};

TEST_F(HostQueryTest, DefaultGatewayFallsBackFromNetshToRoutePrint) {
  struct Case {
    const char* name;
    std::pair<int, std::string> netsh;
    std::optional<std::pair<int, std::string>> route;
    std::string gateway;
    std::vector<std::string> calls;
    std::string log;
  } cases[] = {
      {"netsh answers", {0, kNetshRoutes}, std::nullopt, "192.168.1.1", {"netsh.exe interface ipv4 show route"}, ""},
      {"netsh fails: no fallback", {1, "error"}, std::pair{0, std::string(kRoutePrint)}, "",
       {"netsh.exe interface ipv4 show route"}, "GetDefaultGateway: netsh failed: exit status 1"},
      {"netsh without default: route print", {0, "nothing\n"}, std::pair{0, std::string(kRoutePrint)}, "192.168.1.1",
       {"netsh.exe interface ipv4 show route", "route.exe print 0.0.0.0"}, ""},
      {"route print fails", {0, "nothing\n"}, std::pair{1, std::string("")}, "",
       {"netsh.exe interface ipv4 show route", "route.exe print 0.0.0.0"},
       "GetDefaultGateway: route print failed: exit status 1"},
      {"on-link only", {0, "nothing\n"}, std::pair{0, std::string("0.0.0.0 0.0.0.0 On-link 10.0.0.2 1\n")}, "",
       {"netsh.exe interface ipv4 show route", "route.exe print 0.0.0.0"}, ""},
  };
  for (const auto& c : cases) {
    FakeHost h;
    h.tools["netsh.exe interface ipv4 show route"] = c.netsh;
    if (c.route) h.tools["route.exe print 0.0.0.0"] = *c.route;
    SetHostNetDeps(h.Deps());
    LogCapture log;
    logging::UpdateSettings("trace", {"netwk"});
    EXPECT_EQ(GetDefaultGateway(), c.gateway) << c.name;
    EXPECT_EQ(h.Calls(), c.calls) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Has(c.log)) << c.name;
    }
  }
}

// Sleeping moves the clock forward at once; counts the sleeps.
class StepClock : public common::ManualClock {
 public:
  bool SleepUntil(common::TimePoint deadline, std::stop_token) override {
    ++sleeps;
    Set(deadline);
    return true;
  }
  int sleeps = 0;
};

TEST_F(HostQueryTest, WaitForNetworkChecksOncePerSecondUpToItsLimit) {
  auto clock = std::make_shared<StepClock>();
  Use(clock);
  host.tools["netsh.exe interface ipv4 show route"] = {0, ""};
  host.tools["route.exe print 0.0.0.0"] = {0, ""};
  auto start = clock->Now();
  EXPECT_FALSE(WaitForNetwork(0));
  EXPECT_EQ(clock->sleeps, 0);

  // Checks at 0, 1, 2 and 3 s: the limit is the time waited, not a number of checks.
  EXPECT_FALSE(WaitForNetwork(3));
  EXPECT_EQ(clock->sleeps, 3);
  EXPECT_EQ(clock->Now() - start, std::chrono::seconds(3));

  host.tools["netsh.exe interface ipv4 show route"] = {0, kNetshRoutes};
  EXPECT_TRUE(WaitForNetwork(3));
  EXPECT_EQ(clock->sleeps, 3);
}

// A clock whose sleeps end early when a stop comes, as the real one's do.
class StoppingClock : public common::ManualClock {
 public:
  bool SleepUntil(common::TimePoint deadline, std::stop_token stop) override {
    if (++sleeps == stopAt) source.request_stop();
    if (stop.stop_requested()) return false;
    Set(deadline);
    return true;
  }
  int sleeps = 0, stopAt = 0;
  std::stop_source source;
};

TEST_F(HostQueryTest, AStopEndsTheNetworkWaitAtOnce) {
  auto clock = std::make_shared<StoppingClock>();
  Use(clock);
  host.tools["netsh.exe interface ipv4 show route"] = {0, ""};
  host.tools["route.exe print 0.0.0.0"] = {0, ""};
  clock->stopAt = 3;
  const auto start = clock->Now();
  EXPECT_FALSE(WaitForNetwork(60, clock->source.get_token()));
  EXPECT_EQ(clock->sleeps, 3);
  EXPECT_EQ(clock->Now() - start, std::chrono::seconds(2));
  // Already stopped: one look, no sleep.
  EXPECT_FALSE(WaitForNetwork(60, clock->source.get_token()));
  EXPECT_EQ(clock->sleeps, 3);
}

TEST(DefaultInterfaceTest, Choice) {
  const std::vector<std::uint8_t> lan{192, 168, 1, 10}, other{10, 9, 0, 2}, v6(16, 0x20);
  std::vector<platform::Adapter> host = {
      Ad("lo", true, true, {{{127, 0, 0, 1}, 8}}),
      Ad("down", false, false, {{{192, 168, 1, 99}, 24}}),
      Ad("v6only", true, false, {{v6, 64}}),
      Ad("lwg0", true, false, {{other, 32}}),
      Ad("Wi-Fi 2", true, false, {{v6, 64}}),
      Ad("LAN", true, false, {{lan, 24}}),
  };
  struct Case {
    const char* name;
    std::string gateway;
    std::string want;  // or the error text
    bool ok;
  } cases[] = {
      {"no gateway: first up non-loopback with IPv4", "", "lwg0", true},
      {"gateway inside a network", "192.168.1.1", "LAN", true},
      {"gateway outside every network: by name", "172.20.0.1", "Wi-Fi 2", true},
      {"bad gateway", "not-an-ip", "invalid gateway IP: not-an-ip", false},
  };
  for (const auto& c : cases) {
    auto got = ChooseDefaultInterface(host, c.gateway);
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want) << c.name;
  }
  std::vector<platform::Adapter> bare = {Ad("lo", true, true, {{{127, 0, 0, 1}, 8}}), Ad("x", true, false, {{v6, 64}})};
  EXPECT_EQ(ChooseDefaultInterface(bare, "").error().Message(), "no suitable network interface found");
  EXPECT_EQ(ChooseDefaultInterface(bare, "10.0.0.1").error().Message(), "could not determine default interface");
  // A down interface is never picked, even when its network holds the gateway.
  EXPECT_EQ(*ChooseDefaultInterface(host, "192.168.1.99"), "LAN");
}

TEST_F(HostQueryTest, DefaultInterfaceAddressAndNetwork) {
  host.tools["netsh.exe interface ipv4 show route"] = {0, kNetshRoutes};
  std::vector<std::uint8_t> v6(16, 0x20);
  host.adapters = {Ad("Ethernet", true, false, {{v6, 64}, {{192, 168, 1, 10}, 24}}, "00:15:5d:01:02:03")};
  auto ifc = GetDefaultInterface();
  EXPECT_EQ(ifc.name, "Ethernet");
  EXPECT_EQ(ifc.mac, "00:15:5d:01:02:03");
  EXPECT_EQ(ifc.address, "192.168.1.10/24");
  ASSERT_TRUE(GetDefaultIP().has_value());
  EXPECT_EQ(GetDefaultIP()->String(), "192.168.1.10");
  EXPECT_EQ(GetDefaultNetwork(), (std::pair<std::string, std::string>{"192.168.1.0", "24"}));

  host.adapters = {Ad("Ethernet", true, false, {{v6, 64}})};
  // No IPv4 address: the first address for the record, nothing for the network.
  EXPECT_EQ(GetDefaultInterface().address, "2020:2020:2020:2020:2020:2020:2020:2020/64");
  EXPECT_EQ(GetDefaultNetwork(), (std::pair<std::string, std::string>{}));

  host.adapters = {};
  LogCapture log;
  logging::UpdateSettings("trace", {"netwk"});
  EXPECT_EQ(GetDefaultInterface().name, "");
  EXPECT_FALSE(GetDefaultIP().has_value());
  EXPECT_TRUE(log.Has("GetDefaultInterface GetDefaultInterfaceName error: could not determine default interface"));
  EXPECT_TRUE(log.Has("GetDefaultIP: no valid interface address found"));
}

TEST_F(HostQueryTest, ArpTableRefreshesOnlyWhenEmpty) {
  EXPECT_EQ(ArpGetMAC("192.168.1.1"), "");  // the tool fails: still empty
  host.tools["arp.exe -a"] = {0, "  192.168.1.1  AA-BB-CC-DD-EE-01  dynamic\r\n"};
  EXPECT_EQ(ArpGetMAC("192.168.1.1"), "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(ArpGetIp("aa:bb:cc:dd:ee:01"), "192.168.1.1");
  EXPECT_EQ(ArpGetIp("AA:BB:CC:DD:EE:01"), "");  // exact match
  auto before = host.Calls().size();
  EXPECT_EQ(ArpGetMAC("192.168.1.2"), "");  // a full table is not refreshed
  EXPECT_EQ(host.Calls().size(), before);

  host.tools["arp.exe -a"] = {1, "denied"};
  EXPECT_FALSE(ArpCacheUpdate().ok());
  EXPECT_EQ(ArpGetMAC("192.168.1.1"), "aa:bb:cc:dd:ee:01");  // a failed update keeps the table
  host.tools["arp.exe -a"] = {0, "  10.0.0.9  00-00-00-00-00-09  dynamic\n"};
  EXPECT_TRUE(ArpCacheUpdate().ok());
  EXPECT_EQ(ArpGetMAC("192.168.1.1"), "");
  EXPECT_EQ(ArpGetMAC("10.0.0.9"), "00:00:00:00:00:09");
}

TEST(AddressTextTest, Ranges) {
  struct Case {
    const char* addr;
    bool rfc1918;
  } cases[] = {{"10.0.0.1", true},   {"10.255.255.255", true}, {"172.16.0.1", true}, {"172.31.255.1", true},
               {"172.32.0.1", false}, {"192.168.9.9", true},    {"192.169.0.1", false}, {"8.8.8.8", false},
               {"fd00::1", false},    {"::ffff:10.1.2.3", true}, {"nonsense", false},   {"", false}};
  for (const auto& c : cases) EXPECT_EQ(IsRFC1918(c.addr), c.rfc1918) << c.addr;

  struct Pair {
    const char* a;
    const char* b;
    bool same;
  } pairs[] = {{"10.1.1.1", "10.200.0.1", true},     {"10.1.1.1", "192.168.1.1", false},
               {"172.16.0.1", "172.20.0.1", true},  {"192.168.1.1", "192.168.200.1", true},
               {"8.8.8.8", "8.8.4.4", false},       {"fd00::1", "fd00::2", false}};
  for (const auto& p : pairs) EXPECT_EQ(SameRFC1918Class(p.a, p.b), p.same) << p.a << " " << p.b;

  struct Text {
    const char* text;
    bool ok;
  } texts[] = {{"10.0.0.1", true}, {"10.0.0.0/8", true}, {"fd00::/8", true}, {"10.0.0.0/33", false},
               {"10.0.0", false},  {"/8", false},        {"", false}};
  for (const auto& t : texts) EXPECT_EQ(IsIPOrCIDR(t.text), t.ok) << t.text;
  EXPECT_EQ(ParseCIDRtoIPNet("10.1.2.3/24")->String(), "10.1.2.0/24");
  EXPECT_FALSE(ParseCIDRtoIPNet("10.1.2.3").ok());
}

TEST_F(HostQueryTest, LocalAddresses) {
  host.adapters = {Ad("LAN", true, false, {{{192, 168, 1, 10}, 24}})};
  struct Case {
    const char* addr;
    bool local;
  } cases[] = {{"127.0.0.1", true}, {"::1", true},        {"0.0.0.0", true},   {"::", true},
               {"192.168.1.10", true}, {"::ffff:192.168.1.10", true}, {"192.168.1.11", false}, {"x", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLocalIP(c.addr), c.local) << c.addr;
}

platform::ListeningSocket L(std::vector<std::uint8_t> v4, int port) {
  platform::ListeningSocket l;
  l.ip = {};
  l.ip[10] = l.ip[11] = 0xff;
  std::copy(v4.begin(), v4.end(), l.ip.begin() + 12);
  l.port = port;
  return l;
}

TEST(ReachablePortsTest, Table) {
  platform::ListeningSocket any6;
  any6.ip = {};
  any6.port = 9000;
  std::vector<platform::ListeningSocket> ls = {L({0, 0, 0, 0}, 8080), L({10, 66, 0, 5}, 8080), L({10, 66, 0, 9}, 5000),
                                           L({10, 66, 0, 5}, 7000), any6, L({127, 0, 0, 1}, 22)};
  struct Case {
    const char* ip;
    std::vector<int> wanted, want;
  } cases[] = {
      {"10.66.0.5", {8080, 5000, 7000, 9000, 22}, {7000, 8080, 9000}},
      {"10.66.0.9", {5000, 8080, 7000}, {5000, 8080}},
      {"not an ip", {5000, 8080, 9000}, {8080, 9000}},
      {"10.66.0.5", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReachablePorts(ls, c.ip, c.wanted), c.want) << c.ip;
}

TEST_F(HostQueryTest, InternetCheckTriesEndpointsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> answering;
    bool up;
    std::string via;
  } cases[] = {
      {"first answers", {"1.1.1.1:53", "8.8.8.8:53"}, true, "1.1.1.1:53"},
      {"only the slow one", {"8.8.8.8:53"}, true, "8.8.8.8:53"},
      {"last", {"8.8.8.8:443"}, true, "8.8.8.8:443"},
      {"none", {}, false, ""},
  };
  for (const auto& c : cases) {
    FakeHost h;
    for (const auto& a : c.answering) h.connect[a] = common::Ok();
    auto deps = h.Deps();
    std::vector<std::string> tried, hooked;
    std::mutex mu;
    auto inner = deps.Connect;
    deps.Connect = [&](const std::string& ip, std::uint16_t port, std::chrono::milliseconds t) {
      {
        std::lock_guard lock(mu);
        tried.push_back(fmt::format("{}:{}/{}", ip, port, t.count()));
      }
      return inner(ip, port, t);
    };
    deps.DialControl = [&](const std::string& net, const std::string& addr) { hooked.push_back(net + " " + addr); };
    SetHostNetDeps(deps);
    LogCapture log;
    logging::UpdateSettings("trace", {"internet"});
    EXPECT_EQ(IsInternetUp(), c.up) << c.name;
    const std::vector<std::string> all = {"1.1.1.1:53/1000", "1.1.1.1:443/1000", "8.8.8.8:53/4000", "8.8.8.8:443/4000"};
    std::size_t n = 0;
    while (n < all.size() && (n == 0 || all[n - 1].rfind(c.via + "/", 0) != 0)) ++n;
    if (!c.up) n = all.size();
    EXPECT_EQ(tried, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(n))) << c.name;
    EXPECT_EQ(hooked.size(), tried.size()) << c.name;
    EXPECT_TRUE(log.Has("check - starting connectivity test")) << c.name;
    EXPECT_TRUE(log.Has(c.up ? "check - success via " + c.via + " in " : std::string("check - all endpoints failed after")))
        << c.name;
    if (n > 1) {
      EXPECT_TRUE(log.Has("check - failed 1.1.1.1:53 after 1s timeout: connection refused")) << c.name;
    }
  }
}

TEST_F(HostQueryTest, NetworkProfileAliasTravelsOutsideTheScript) {
  const std::string alias = "lwg0'; Remove-Item C:\\ -Recurse; '";
  auto ps = [](const std::string& script) {
    return std::string("powershell.exe -NoProfile -NonInteractive -Command ") + script;
  };
  const std::string get = ps(
      "Get-NetConnectionProfile -InterfaceAlias $env:LUMAREST_IFALIAS -ErrorAction Stop | Select-Object -ExpandProperty "
      "NetworkCategory");
  const std::string setPublic = ps(
      "Set-NetConnectionProfile -InterfaceAlias $env:LUMAREST_IFALIAS -NetworkCategory Public -ErrorAction Stop");
  host.tools[get] = {0, "  Public\r\n"};
  auto got = GetNetworkProfile(alias);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "Public");
  ASSERT_EQ(host.envs.size(), 1u);
  EXPECT_EQ(host.envs[0].at("LUMAREST_IFALIAS"), alias);
  for (const auto& c : host.Calls()) EXPECT_EQ(c.find("Remove-Item"), std::string::npos) << c;

  host.tools[get] = {0, " \r\n"};
  EXPECT_EQ(GetNetworkProfile("lwg0").error().Message(), "no network profile found for interface lwg0");
  host.tools[get] = {1, ""};
  EXPECT_EQ(GetNetworkProfile("lwg0").error().Message(), "failed to get network profile for lwg0: exit status 1: boom");

  EXPECT_FALSE(SetNetworkProfile("lwg0", true).ok());  // the fake has no answer yet: reported, not swallowed
  host.tools[setPublic] = {0, ""};
  EXPECT_TRUE(SetNetworkProfile("lwg0", true).ok());
  EXPECT_EQ(SetNetworkProfile("lwg0", false).error().Message(),
            "failed to set network profile to Private for lwg0: exit status 1");
  EXPECT_EQ(SetNetworkProfile("", false).error().Kind(), common::ErrorKind::kInvalid);
}

TEST_F(HostQueryTest, DnsFlushFailureIsLogged) {
  auto d = host.Deps();
  d.FlushDnsCache = [] { return common::Status(common::Error("DnsFlushResolverCache is not available")); };
  SetHostNetDeps(d);
  LogCapture log;
  logging::UpdateSettings("trace", {"netwk"});
  flushDNSCache();
  EXPECT_TRUE(log.Has("flush DNS cache: DnsFlushResolverCache is not available"));
}

}  // namespace
}  // namespace lumarest::wireguard

namespace lumarest::wireguard {
namespace {

TEST(ProbeTextTest, HostArgumentsAndPingOutput) {
  struct Host {
    const char* host;
    bool ok;
  } hosts[] = {{"192.168.1.1", true}, {"fd00::1", true},   {"nas.lan", true},    {"a-b.example.com", true},
               {"-t", false},         {"a b", false},      {"", false},          {"host;rm", false},
               {"-n.example", false}, {"a..b", false},     {".lan", false},      {"bad-.lan", false},
               {"x\"y", false},       {"ab\ncd", false}};
  for (const auto& h : hosts) EXPECT_EQ(IsSafeHostArgument(h.host), h.ok) << h.host;
  EXPECT_FALSE(IsSafeHostArgument(std::string(254, 'a')));
  EXPECT_FALSE(IsSafeHostArgument(std::string(64, 'a') + ".lan"));

  struct Out {
    const char* text;
    bool reply;
  } outs[] = {
      {"Pinging 10.0.0.1 with 32 bytes of data:\r\nReply from 10.0.0.1: bytes=32 time=3ms TTL=64\r\n", true},
      {"Pinging 10.0.0.1 with 32 bytes of data:\r\nReply from 10.0.0.1: bytes=32 time<1ms TTL=128\r\n", true},
      {"64 bytes from 10.0.0.1: icmp_seq=1 ttl=64\n", true},
      {"Pinging 10.0.0.9 with 32 bytes of data:\r\nRequest timed out.\r\n", false},
      {"", false},
  };
  for (const auto& o : outs) EXPECT_EQ(parseOutput(o.text), o.reply) << o.text;

  struct Zone {
    const char* name;
    const char* zone;
  } zones[] = {{"a.b.c.example.com.", "example.com"}, {"a.b.c.example.com", "example.com"},
               {"a.b.c.d.example.com", "d.example.com"}, {"a.b.example.com", ""}, {"x", ""}};
  for (const auto& z : zones) EXPECT_EQ(dnsZone(z.name), z.zone) << z.name;
}

TEST(ProbeTest, PingRefusesUnsafeHostsWithoutRunningTheTool) {
  FakeHost host;
  host.tools["ping.exe -n 1 -w 1000 10.0.0.1"] = {0, "Reply from 10.0.0.1: bytes=32 time<1ms TTL=128\r\n"};
  host.tools["ping.exe -n 1 -w 1000 10.0.0.9"] = {0, "Request timed out.\r\n"};
  SetHostNetDeps(host.Deps());
  for (const char* bad : {"-t", "a b", "-n", ""}) {
    auto r = PingFast(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Kind(), common::ErrorKind::kInvalid) << bad;
  }
  EXPECT_TRUE(host.Calls().empty());
  EXPECT_TRUE(*PingFast("10.0.0.1"));
  EXPECT_FALSE(*PingFast("10.0.0.9"));
  EXPECT_EQ(PingFast("10.0.0.2").error().Message(), "exit status 1");
  EXPECT_EQ(host.Calls().size(), 3u);
  SetHostNetDeps({});
}

TEST(ProbeTest, PortInUseAndTCPing) {
  // A UDP port held on every address is in use; once closed it is free again.
  auto held = platform::UdpSocket::Listen(":0");
  ASSERT_TRUE(held.ok()) << held.error().Message();
  const int port = (*held)->LocalAddr().port;
  EXPECT_TRUE(IsPortInUse("udp", port));
  held->reset();
  EXPECT_FALSE(IsPortInUse("udp", port));
  EXPECT_FALSE(IsPortInUse("udp", port));  // the check itself left the port free

  FakeHost host;
  host.connect["127.0.0.1:8080"] = common::Ok();
  host.connect["10.0.0.5:22"] = common::Ok();
  SetHostNetDeps(host.Deps());
  EXPECT_TRUE(IsPortInUse("tcp", 8080));
  EXPECT_FALSE(IsPortInUse("tcp", 8081));
  EXPECT_TRUE(TCPing("10.0.0.5", 22, 1s).connected);
  EXPECT_FALSE(TCPing("10.0.0.5", 23, 1s).connected);
  auto v6 = TCPing("fd00::1", 22, 1s);
  EXPECT_FALSE(v6.connected);
  EXPECT_GE(v6.seconds, 0.0);
  SetHostNetDeps({});
}

}  // namespace
}  // namespace lumarest::wireguard
