#include "intern/wireguard/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "intern/config/paths.h"
#include "intern/platform/platform.h"
#include "intern/wireguard/fake-device-test.h"
#include "intern/wireguard/host-net.h"
#include "intern/wireguard/routes-internal.h"
#include "intern/wireguard/test-support-test.h"

namespace lumarest::wireguard {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LogCapture;
using testing::TempRoot;

// ---------------------------------------------------------------- texts

const char* kRoutePrint =
    "===========================================================================\n"
    "Interface List\n"
    " 12...00 15 5d 01 02 03 ......Intel(R) Ethernet Connection\n"
    "  7...........................lwg0\n"
    "  1...........................Software Loopback Interface 1\n"
    "===========================================================================\n"
    "\n"
    "IPv4 Route Table\n"
    "===========================================================================\n"
    "Active Routes:\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\n"
    "          0.0.0.0          0.0.0.0      192.168.1.1   192.168.1.10     25\n"
    "        10.77.0.0      255.255.0.0         On-link       10.77.0.2      5\n"
    "        10.78.0.0      255.255.0.0         On link       10.77.0.2      5\n"
    "        127.0.0.0        255.0.0.0         On-link       127.0.0.1    331\n"
    "      192.168.1.0    255.255.255.0         On-link    192.168.1.10    281\n"
    "       10.99.0.0      255.255.0.0         On-link       10.77.0.2   high\n"
    "===========================================================================\n"
    "Persistent Routes:\n"
    "  Network Address          Netmask  Gateway Address  Metric\n"
    "        10.50.0.0      255.255.0.0      192.168.1.1       1\n"
    "===========================================================================\n"
    "\n"
    "IPv6 Route Table\n"
    "===========================================================================\n"
    "Active Routes:\n"
    " If Metric Network Destination      Gateway\n"
    "  1    331 ::1/128                  On-link\n"
    "===========================================================================\n";

std::string WithCRLF(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(RoutePrintTest, RowsOfARealTableWithEitherLineEnd) {
  const std::vector<winRoute> want = {
      {"0.0.0.0", "0.0.0.0", "192.168.1.1", "192.168.1.10", 25},
      {"10.77.0.0", "255.255.0.0", "On-link", "10.77.0.2", 5},
      // A gateway of two words is no address.
      {"10.78.0.0", "255.255.0.0", "On-link", "10.77.0.2", 5},
      {"127.0.0.0", "255.0.0.0", "On-link", "127.0.0.1", 331},
      {"192.168.1.0", "255.255.255.0", "On-link", "192.168.1.10", 281},
  };
  EXPECT_EQ(parseRoutePrint(kRoutePrint), want);
  EXPECT_EQ(parseRoutePrint(WithCRLF(kRoutePrint)), want);
  EXPECT_TRUE(parseRoutePrint("").empty());
}

TEST(RoutePrintTest, AddressTexts) {
  for (auto t : {"10.0.0.1", "0.0.0.0", "255.255.255.255", "::ffff:10.1.2.3"}) EXPECT_TRUE(isIPv4(t)) << t;
  for (auto t : {"fd00::1", "::1", "10.0.0", "10.0.0.256", "On-link", "", "10.0.0.1/32"}) EXPECT_FALSE(isIPv4(t)) << t;
  EXPECT_TRUE(InGatewayTable("0.0.0.0/0"));
  EXPECT_TRUE(InGatewayTable("0/0"));
  EXPECT_FALSE(InGatewayTable("0.0.0.0/1"));
  EXPECT_FALSE(InGatewayTable(" 0.0.0.0/0"));
}

TEST(HostNetTextTest, MaskToCIDR) {
  struct Case {
    std::string ip, mask, want, err;
  } cases[] = {
      {"10.1.0.0", "255.255.0.0", "10.1.0.0/16", ""},
      {"192.168.1.0", "255.255.255.0", "192.168.1.0/24", ""},
      {"0.0.0.0", "0.0.0.0", "0.0.0.0/0", ""},
      {"10.0.0.5", "255.255.255.255", "10.0.0.5/32", ""},
      {"10.0.0.0", "255.0.255.0", "10.0.0.0/0", ""},
      {"10.0.0.0", "255.255.255.1", "10.0.0.0/0", ""},
      {"bogus", "255.0.0.0", "", "invalid IP address: bogus"},
      {"10.0.0.0", "On-link", "", "invalid subnet mask: On-link"},
      {"10.0.0.0", "ffff::", "", "invalid subnet mask: ffff::"},
  };
  for (const auto& c : cases) {
    auto r = IPMaskToCIDR(c.ip, c.mask);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.ip << " " << c.mask;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.ip << " " << c.mask;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(HostNetTextTest, CIDRToDotDecimalKeepsTheAddressAsWritten) {
  struct Case {
    std::string in, addr, mask;
  } good[] = {
      {"10.1.2.3/24", "10.1.2.3", "255.255.255.0"},
      {"10.77.0.0/16", "10.77.0.0", "255.255.0.0"},
      {"0.0.0.0/1", "0.0.0.0", "128.0.0.0"},
      {"10.0.0.9/32", "10.0.0.9", "255.255.255.255"},
      {"172.16.0.0/12", "172.16.0.0", "255.240.0.0"},
  };
  for (const auto& c : good) {
    auto r = ParseCIDRtoDotDecimal(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->address, c.addr);
    EXPECT_EQ(r->mask, c.mask);
  }
  for (auto bad : {"10.1.0.0", "10.1.0.0/33", "", "host/24", " 10.1.0.0/16"}) {
    LogCapture log;
    EXPECT_FALSE(ParseCIDRtoDotDecimal(bad).ok()) << bad;
  }
}

TEST(HostNetTextTest, BroadcastAddresses) {
  EXPECT_EQ(BroadcastAddr("10.0.0.0/8"), "10.255.255.255");
  EXPECT_EQ(BroadcastAddr("192.168.1.0/24"), "192.168.1.255");
  EXPECT_EQ(BroadcastAddr("10.77.3.9/16"), "10.77.255.255");
  EXPECT_EQ(BroadcastAddr("10.0.0.7/32"), "10.0.0.7");
  EXPECT_EQ(BroadcastAddr("0.0.0.0/0"), "255.255.255.255");
  EXPECT_EQ(BroadcastAddr("fd00::/64"), "");
  EXPECT_EQ(BroadcastAddr("10.0.0.0"), "");
  EXPECT_EQ(BroadcastAddr(""), "");
}

TEST(HostNetTest, InterfaceLookupsOfAnUnknownName) {
  auto idx = GetInterfaceIndexByName("no-such-ifc9");
  ASSERT_FALSE(idx.ok());
  EXPECT_EQ(idx.error().Message(), "interface no-such-ifc9 not found");
  auto addrs = InterfaceAddrs("no-such-ifc9");
  ASSERT_FALSE(addrs.ok());
  EXPECT_TRUE(addrs.error().Is(common::ErrorKind::kNotExist));
}

#ifndef _WIN32
TEST(HostNetTest, LoopbackInterfaceOfThisHost) {
  auto idx = GetInterfaceIndexByName("lo");
  ASSERT_TRUE(idx.ok()) << idx.error().Message();
  EXPECT_GT(*idx, 0);
  auto addrs = InterfaceAddrs("lo");
  ASSERT_TRUE(addrs.ok());
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), *IPAddr::Parse("127.0.0.1")), addrs->end());
}
#endif

TEST(TunnelRoutesDecisionTest, DefaultRoutesAndTheNetworkAreNeverStale) {
  LogCapture log;
  std::set<std::string> keep = {"10.77.0.2/32", "10.9.0.0/24"};
  auto stale = staleTunnelRoutes("lwg0", {"10.77.0.0/16", "default", "10.66.0.0/16", "0.0.0.0", "10.9.0.0/24", "0.0.0.0/0"},
                                 "10.77.0.0/16", keep);
  EXPECT_EQ(stale, (std::vector<std::string>{"10.66.0.0/16", "0.0.0.0/0"}));
  EXPECT_TRUE(log.Has("routes - lwg0 - skipping deletion of default route 'default'"));
  EXPECT_TRUE(log.Has("routes - lwg0 - skipping deletion of default route '0.0.0.0'"));
  EXPECT_TRUE(log.Has("[W]"));
}

// ---------------------------------------------------------------- simulated hosts

struct Iface {
  int index;
  std::string address;  // empty: no IPv4 address
};

struct Call {
  std::string tool;
  std::vector<std::string> args;
};

struct Rule {
  std::string tool;
  std::vector<std::string> prefix;
  std::string stdoutText;
  int exit = 0;
};

// The Windows route table behind route.exe and netsh.exe, either a C++ model or the winsim shims.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string Name() const = 0;
  virtual void Start(const std::string& root) = 0;
  virtual void AddInterface(const std::string& name, const Iface& i) = 0;
  virtual void Seed(const std::vector<winRoute>& rows, const std::map<std::string, Iface>& ifaces) = 0;
  virtual std::vector<winRoute> Table() = 0;
  virtual std::vector<Call> Calls() = 0;
  virtual void Script(const Rule& r) = 0;
  // Empty: the platform's own runner.
  virtual RouteHost::RunToolFn Runner() = 0;
};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string BaseName(const std::string& path) {
  auto at = path.find_last_of("/\\");
  return Lower(at == std::string::npos ? path : path.substr(at + 1));
}

// "a.b.c.d/n" split into address and dotted mask, as both tools take it.
bool SplitCIDR(const std::string& text, std::string& dest, std::string& mask) {
  auto dd = ParseCIDRtoDotDecimal(text);
  if (!dd) return false;
  dest = dd->address;
  mask = dd->mask;
  return true;
}

// The route table of one Windows host, answering route.exe and netsh.exe in their output forms
// (CR LF line ends, as on Windows).
class ModelBackend : public Backend {
 public:
  std::string Name() const override { return "model"; }
  void Start(const std::string&) override {}
  void AddInterface(const std::string& name, const Iface& i) override {
    std::lock_guard lock(mu_);
    ifaces_[name] = i;
  }
  void Seed(const std::vector<winRoute>& rows, const std::map<std::string, Iface>& ifaces) override {
    std::lock_guard lock(mu_);
    for (const auto& r : rows) {
      int index = 0;
      for (const auto& [n, i] : ifaces)
        if (i.address == r.Iface) index = i.index;
      rows_.push_back({r, index});
    }
  }
  std::vector<winRoute> Table() override {
    std::lock_guard lock(mu_);
    std::vector<winRoute> out;
    for (const auto& r : rows_) out.push_back(r.route);
    return out;
  }
  std::vector<Call> Calls() override {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Script(const Rule& r) override {
    std::lock_guard lock(mu_);
    rules_.push_back(r);
  }
  RouteHost::RunToolFn Runner() override {
    return [this](const std::string& path, const std::vector<std::string>& args, const platform::ToolOptions&) {
      return Run(path, args);
    };
  }

 private:
  struct Row {
    winRoute route;
    int ifIndex = 0;
  };

  common::Result<platform::ToolResult> Run(const std::string& path, const std::vector<std::string>& args) {
    std::lock_guard lock(mu_);
    const std::string tool = BaseName(path);
    calls_.push_back({tool, args});
    for (const auto& r : rules_) {
      if (r.tool == tool && args.size() >= r.prefix.size() && std::equal(r.prefix.begin(), r.prefix.end(), args.begin()))
        return platform::ToolResult{r.exit, r.stdoutText, ""};
    }
    if (tool == "route.exe") return Route(args);
    if (tool == "netsh.exe") return Netsh(args);
    return common::Error("exec: " + path + ": file does not exist", common::ErrorKind::kNotExist);
  }

  std::string IfaceAddr(int index) const {
    for (const auto& [n, i] : ifaces_)
      if (i.index == index) return i.address;
    return "";
  }

  platform::ToolResult Out(int code, std::string text) { return {code, std::move(text), ""}; }

  platform::ToolResult Route(std::vector<std::string> a) {
    std::erase_if(a, [](const std::string& x) { return x == "-4"; });
    if (a.empty()) return Out(1, "Manipulates network routing tables.\r\n");
    const std::string verb = Lower(a[0]);
    if (verb == "print") return Out(0, Print(a.size() > 1 ? a[1] : ""));
    if ((verb == "add" || verb == "delete") && a.size() >= 2) {
      std::string dest = a[1], mask;
      if (dest.find('/') != std::string::npos && !SplitCIDR(dest, dest, mask))
        return Out(1, "The route addition failed: The parameter is incorrect.\r\n\r\n");
      std::string gw;
      int index = 0;
      for (std::size_t i = 2; i < a.size(); ++i) {
        std::string k = Lower(a[i]);
        if ((k == "mask" || k == "if" || k == "metric") && i + 1 < a.size()) {
          if (k == "mask") mask = a[i + 1];
          if (k == "if") index = std::atoi(a[i + 1].c_str());
          ++i;
        } else if (gw.empty()) {
          gw = a[i];
        }
      }
      if (verb == "delete") {
        auto n = std::erase_if(rows_, [&](const Row& r) {
          return r.route.Dest == dest && (mask.empty() || r.route.Mask == mask);
        });
        if (n == 0) return Out(1, "The route deletion failed: Element not found.\r\n\r\n");
        return Out(0, " OK!\r\n");
      }
      if (mask.empty()) mask = "255.255.255.255";
      for (const auto& r : rows_)
        if (r.route.Dest == dest && r.route.Mask == mask)
          return Out(1, "The route addition failed: The object already exists.\r\n\r\n");
      std::string ifaddr = IfaceAddr(index);
      if (!isIPv4(gw)) return Out(1, "The route addition failed: The parameter is incorrect.\r\n\r\n");
      rows_.push_back({{dest, mask, gw == ifaddr ? "On-link" : gw, ifaddr, 1}, index});
      return Out(0, " OK!\r\n");
    }
    return Out(1, "The syntax of the command is incorrect.\r\n");
  }

  platform::ToolResult Netsh(const std::vector<std::string>& a) {
    if (a.size() < 4 || Lower(a[0]) != "interface" || Lower(a[1]) != "ipv4" || Lower(a[3]) != "route")
      return Out(0, "Ok.\r\n\r\n");
    std::map<std::string, std::string> kv;
    for (std::size_t i = 4; i < a.size(); ++i)
      if (auto eq = a[i].find('='); eq != std::string::npos) kv[Lower(a[i].substr(0, eq))] = a[i].substr(eq + 1);
    std::string dest, mask;
    if (!SplitCIDR(kv["prefix"], dest, mask)) return Out(1, "The parameter is incorrect.\r\n\r\n");
    int index = std::atoi(kv["interface"].c_str());
    auto same = [&](const Row& r) { return r.route.Dest == dest && r.route.Mask == mask && r.ifIndex == index; };
    if (Lower(a[2]) == "delete") {
      if (std::erase_if(rows_, same) == 0) return Out(1, "Element not found.\r\n\r\n");
      return Out(0, "Ok.\r\n\r\n");
    }
    if (std::any_of(rows_.begin(), rows_.end(), same)) return Out(1, "The object already exists.\r\n\r\n");
    std::string hop = kv.count("nexthop") ? kv["nexthop"] : "0.0.0.0";
    rows_.push_back({{dest, mask, hop == "0.0.0.0" ? "On-link" : hop, IfaceAddr(index), 0}, index});
    return Out(0, "Ok.\r\n\r\n");
  }

  std::string Print(const std::string& pattern) {
    std::string line(75, '=');
    std::string out = line + "\r\nInterface List\r\n";
    for (const auto& [n, i] : ifaces_) out += fmt::format("{:>3}...........................{}\r\n", i.index, n);
    out += line + "\r\n\r\nIPv4 Route Table\r\n" + line + "\r\nActive Routes:\r\n";
    out += "Network Destination        Netmask          Gateway       Interface  Metric\r\n";
    for (const auto& r : rows_) {
      if (!pattern.empty() && r.route.Dest != pattern) continue;
      out += fmt::format("{:>17}{:>17}{:>17}{:>16}{:>7}\r\n", r.route.Dest, r.route.Mask, r.route.Gateway, r.route.Iface,
                         r.route.Metric);
    }
    out += line + "\r\nPersistent Routes:\r\n  None\r\n";
    return out;
  }

  std::mutex mu_;
  std::map<std::string, Iface> ifaces_;
  std::vector<Row> rows_;
  std::vector<Call> calls_;
  std::vector<Rule> rules_;
};

#ifndef _WIN32
const std::string kPython = "/usr/bin/python3";
const std::string kWinRoot = std::string(LUMAREST_SOURCE_DIR) + "/testing/winsim/winroot.py";

// The winsim shims, run through the platform's own runner.
class ShimBackend : public Backend {
 public:
  std::string Name() const override { return "shim"; }
  void Start(const std::string& root) override {
    root_ = root;
    auto r = platform::RunTool(kPython, {kWinRoot, "create", root}, {.timeout = 30s, .combineOutput = true});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->exitCode, 0) << r->out;
  }
  void AddInterface(const std::string& name, const Iface& i) override {
    json ifaces = Read("interfaces.json", json::object());
    ifaces[name] = {{"index", i.index}, {"mtu", 1420}, {"address", i.address}};
    Write("interfaces.json", ifaces);
  }
  void Seed(const std::vector<winRoute>& rows, const std::map<std::string, Iface>& ifaces) override {
    json table = Read("routes.json", json::array());
    for (const auto& r : rows) {
      std::string index;
      for (const auto& [n, i] : ifaces)
        if (i.address == r.Iface) index = std::to_string(i.index);
      table.push_back({{"dest", r.Dest}, {"mask", r.Mask}, {"gateway", r.Gateway}, {"metric", std::to_string(r.Metric)},
                       {"if", index}, {"ifaddr", r.Iface}});
    }
    Write("routes.json", table);
  }
  std::vector<winRoute> Table() override {
    std::vector<winRoute> out;
    for (const auto& r : Read("routes.json", json::array())) {
      std::string gw = r.value("gateway", "");
      out.push_back({r.value("dest", ""), r.value("mask", ""), gw.empty() ? "On-link" : gw, r.value("ifaddr", ""),
                     std::atoi(r.value("metric", "0").c_str())});
    }
    return out;
  }
  std::vector<Call> Calls() override {
    std::vector<Call> out;
    std::ifstream in(root_ + "/state/calls.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) {
        auto c = json::parse(line);
        out.push_back({c["tool"], c["args"].get<std::vector<std::string>>()});
      }
    return out;
  }
  void Script(const Rule& r) override {
    json rule = {{"tool", r.tool}, {"prefix", r.prefix}, {"stdout", r.stdoutText}, {"exit", r.exit}};
    auto run = platform::RunTool(kPython, {kWinRoot, "script", root_, rule.dump()}, {.timeout = 30s});
    ASSERT_TRUE(run.ok());
    ASSERT_EQ(run->exitCode, 0);
  }
  RouteHost::RunToolFn Runner() override { return nullptr; }

 private:
  json Read(const std::string& name, json fallback) {
    std::ifstream f(root_ + "/state/" + name);
    if (!f) return fallback;
    auto j = json::parse(f, nullptr, false);
    return j.is_discarded() || j.is_null() ? fallback : j;
  }
  void Write(const std::string& name, const json& j) { std::ofstream(root_ + "/state/" + name) << j.dump(); }

  std::string root_;
};
#endif

enum class BackendKind { kModel, kShim };

const winRoute kUplinkDefault{"0.0.0.0", "0.0.0.0", "10.99.1.1", "10.99.1.2", 25};
const winRoute kUplinkNet{"10.99.1.0", "255.255.255.0", "On-link", "10.99.1.2", 281};
const winRoute kOverlay{"10.77.0.0", "255.255.0.0", "On-link", "10.77.0.2", 5};
const winRoute kLowHalf{"0.0.0.0", "128.0.0.0", "On-link", "10.77.0.2", 0};
const winRoute kHighHalf{"128.0.0.0", "128.0.0.0", "On-link", "10.77.0.2", 0};

winRoute OnTunnel(const std::string& dest, const std::string& mask) { return {dest, mask, "On-link", "10.77.0.2", 5}; }

class RoutesTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
#ifndef _WIN32
    if (GetParam() == BackendKind::kShim) backend_ = std::make_unique<ShimBackend>();
#endif
    if (!backend_) backend_ = std::make_unique<ModelBackend>();
    backend_->Start(root_.path);
    root_.UseAsDirs();
    ifname_ = config::WgInterface();
    ifaces_ = {{ifname_, {7, "10.77.0.2"}}, {"eth0", {3, "10.99.1.2"}}};
    for (const auto& [n, i] : ifaces_) backend_->AddInterface(n, i);

    RouteHost host;
    host.RunTool = backend_->Runner();
    host.InterfaceAddrs = [this](const std::string& n) -> common::Result<std::vector<IPAddr>> {
      auto it = ifaces_.find(n);
      if (it == ifaces_.end()) return common::Error("route ip+net: no such network interface", common::ErrorKind::kNotExist);
      std::vector<IPAddr> out = {*IPAddr::Parse("fe80::1")};
      if (!it->second.address.empty()) out.push_back(*IPAddr::Parse(it->second.address));
      return out;
    };
    host.InterfaceIndex = [this](const std::string& n) -> common::Result<int> {
      auto it = ifaces_.find(n);
      if (it == ifaces_.end()) return common::Error("interface " + n + " not found", common::ErrorKind::kNotExist);
      return it->second.index;
    };
    host.ResolveUDP = [](std::string_view hp) -> common::Result<UdpEndpoint> {
      if (auto ep = UdpEndpoint::Parse(hp)) return *ep;
      return common::Error("lookup: no such host", common::ErrorKind::kNotExist);
    };
    host.Config = [this] { return std::make_shared<const models::Config>(copy_); };
    SetRouteHostForTest(host);
    host_ = host;

    AllTrafficHooks hooks;
    hooks.AddAllTraffic = [this](const std::string& n) { Hook("add " + n); };
    hooks.DeleteAllTraffic = [this] { Hook("delete"); };
    hooks.SetAllTraffic = [this](bool on, const std::string& n, const std::vector<std::string>& dns) {
      Hook(fmt::format("set {} {} {}", on, n, dns.size()));
    };
    hooks.SetMeshNetwork = [this](const std::string& net) { Hook("mesh " + net); };
    hooks.BypassDest = [this](const std::string& d) { Hook("bypass " + d); };
    SetAllTrafficHooks(hooks);

    devices_.Install();
    devices_.Add(ifname_);
  }
  void TearDown() override {
    SetRouteHostForTest({});
    SetAllTrafficHooks({});
    testing::FakeDevices::Uninstall();
  }

  void Hook(const std::string& what) {
    std::lock_guard lock(mu_);
    hooks_.push_back(what);
  }
  std::vector<std::string> Hooks() {
    std::lock_guard lock(mu_);
    return hooks_;
  }
  void Seed(const std::vector<winRoute>& rows) { backend_->Seed(rows, ifaces_); }

  // The table as "dest mask gateway interface" texts.
  std::set<std::string> Rows(const std::string& iface = "") {
    std::set<std::string> out;
    for (const auto& r : backend_->Table())
      if (iface.empty() || r.Iface == iface) out.insert(r.Dest + " " + r.Mask + " " + r.Gateway + " " + r.Iface);
    return out;
  }
  std::set<std::string> TunnelRows() { return Rows("10.77.0.2"); }
  static std::string Row(const winRoute& r) { return r.Dest + " " + r.Mask + " " + r.Gateway + " " + r.Iface; }

  // Calls of the tool whose first argument is the verb (any verb when empty).
  std::vector<std::vector<std::string>> Calls(const std::string& tool, const std::string& verb = "") {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : backend_->Calls())
      if (c.tool == tool && (verb.empty() || (!c.args.empty() && c.args[0] == verb))) out.push_back(c.args);
    return out;
  }

  models::Config BaseConfig() {
    models::Config cfg;
    cfg.Wireguard.Network = "10.77.0.0/16";
    models::Peer hub;
    hub.Name = "hub-1";
    hub.Endpoint = "198.51.100.1:51820";
    hub.AllowedIPs = "10.77.0.1/32";
    cfg.Wireguard.Servers = {hub};
    models::Peer peer;
    peer.Name = "bravo";
    peer.AllowedIPs = "10.9.0.0/24,10.10.0.0/24";
    cfg.Wireguard.Peers = {peer};
    return cfg;
  }

  TempRoot root_;
  std::unique_ptr<Backend> backend_;
  std::string ifname_;
  std::map<std::string, Iface> ifaces_;
  models::Config copy_;
  RouteHost host_;
  testing::FakeDevices devices_;
  LogCapture log_;
  std::mutex mu_;
  std::vector<std::string> hooks_;
};

TEST_P(RoutesTest, RoutesByIfaceListsTheInterfaceAndFoldsBothHalves) {
  Seed({kUplinkDefault, kUplinkNet, kOverlay, kLowHalf, OnTunnel("10.9.0.0", "255.255.255.0"), kHighHalf,
        // The loopback backstop's halves belong to another interface.
        {"0.0.0.0", "128.0.0.0", "On-link", "127.0.0.1", 9000}});
  auto r = IPRoutesByIface(ifname_);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<std::string>{"10.77.0.0/16", "10.9.0.0/24", "0.0.0.0/0"}));
  auto uplink = IPRoutesByIface("eth0");
  ASSERT_TRUE(uplink.ok());
  EXPECT_EQ(*uplink, (std::vector<std::string>{"0.0.0.0/0", "10.99.1.0/24"}));
}

TEST_P(RoutesTest, RoutesByIfaceWithOneHalfAndItsErrors) {
  Seed({kOverlay, kHighHalf});
  auto r = IPRoutesByIface(ifname_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::string>{"10.77.0.0/16", "128.0.0.0/1"}));

  auto unknown = IPRoutesByIface("nope0");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "cannot get interface: route ip+net: no such network interface");
  ifaces_[ifname_].address = "";
  auto bare = IPRoutesByIface(ifname_);
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().Message(), "no IPv4 address found for interface: " + ifname_);
  ifaces_[ifname_].address = "10.77.0.2";

  backend_->Script({"route.exe", {"-4", "print"}, "", 1});
  auto failed = IPRoutesByIface(ifname_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "exit status 1");
  // The reader of the whole table reads a failing tool as an empty one.
  backend_->Script({"route.exe", {"print", "-4"}, "", 1});
  EXPECT_TRUE(routePrint().empty());
}

TEST_P(RoutesTest, RouteExistsForHalvesAndOnLinkRoutes) {
  Seed({kUplinkDefault, kOverlay, kLowHalf, kHighHalf, {"10.5.0.0", "255.255.255.0", "10.77.0.9", "10.77.0.2", 5},
        {"10.6.0.0", "255.255.0.0", "10.99.1.1", "10.99.1.2", 5}});
  struct Case {
    std::string dest;
    bool want;
  } cases[] = {
      {"0/0", true},           {"0.0.0.0/0", true},     {"10.77.0.0/16", true}, {" 10.77.0.0/16", true},
      {"10.77.0.0/24", false}, {"10.5.0.0/24", false},  // there, through another gateway
      {"10.6.0.0/16", false},  // on the uplink
      {"junk", false},         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IPRouteExists(ifname_, c.dest), c.want) << c.dest;
  EXPECT_FALSE(IPRouteExists("nope0", "10.77.0.0/16"));

  // One half alone is no all-traffic.
  IPRouteDelete(ifname_, "128.0.0.0/1");
  EXPECT_EQ(Calls("netsh.exe"), (std::vector<std::vector<std::string>>{
                                    {"interface", "ipv4", "delete", "route", "prefix=128.0.0.0/1", "interface=7",
                                     "store=active"}}));
  EXPECT_TRUE(Calls("route.exe", "delete").empty());
  EXPECT_FALSE(IPRouteExists(ifname_, "0/0"));
  EXPECT_FALSE(IPRouteExists(ifname_, "0.0.0.0/0"));
  EXPECT_EQ(TunnelRows().count(Row(kHighHalf)), 0u);
  EXPECT_EQ(TunnelRows().count(Row(kLowHalf)), 1u);
}

TEST_P(RoutesTest, RouteAddHandsTheWholeSpaceOnAndAddsTheRest) {
  Seed({kUplinkDefault, kOverlay});
  ASSERT_TRUE(IPRouteAdd(ifname_, " 0.0.0.0/0, 10.1.0.0/16 ").ok());
  EXPECT_EQ(Hooks(), (std::vector<std::string>{"add " + ifname_}));
  EXPECT_EQ(Calls("route.exe", "add"),
            (std::vector<std::vector<std::string>>{{"add", "10.1.0.0", "mask", "255.255.0.0", "10.77.0.2", "if", "7"}}));
  EXPECT_EQ(TunnelRows(), (std::set<std::string>{Row(kOverlay), "10.1.0.0 255.255.0.0 On-link 10.77.0.2"}));
  EXPECT_TRUE(IPRouteExists(ifname_, "10.1.0.0/16"));
}

TEST_P(RoutesTest, RouteAddLeavesAnEqualRouteAndReplacesADifferingOne) {
  Seed({kUplinkDefault, OnTunnel("10.1.0.0", "255.255.0.0"), {"10.2.0.0", "255.255.255.0", "10.99.1.1", "10.99.1.2", 5}});
  ASSERT_TRUE(IPRouteAdd(ifname_, "10.1.0.0/16,10.2.0.0/16").ok());
  EXPECT_EQ(Calls("route.exe", "add"),
            (std::vector<std::vector<std::string>>{{"add", "10.2.0.0", "mask", "255.255.0.0", "10.77.0.2", "if", "7"}}));
  EXPECT_EQ(Calls("route.exe", "delete"), (std::vector<std::vector<std::string>>{{"delete", "10.2.0.0"}}));
  EXPECT_EQ(Rows(), (std::set<std::string>{Row(kUplinkDefault), "10.1.0.0 255.255.0.0 On-link 10.77.0.2",
                                           "10.2.0.0 255.255.0.0 On-link 10.77.0.2"}));
}

TEST_P(RoutesTest, RouteAddStopsAtTheFirstBadItem) {
  // IPv6 networks are passed over: only IPv4 reaches route.exe.
  ASSERT_TRUE(IPRouteAdd(ifname_, "fd00::/64").ok());
  EXPECT_TRUE(backend_->Calls().empty());
  auto st = IPRouteAdd(ifname_, "10.1.0.0/16,bogus,10.3.0.0/16");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(common::ErrorKind::kInvalid));
  EXPECT_EQ(TunnelRows(), (std::set<std::string>{"10.1.0.0 255.255.0.0 On-link 10.77.0.2"}));

  auto none = IPRouteAdd("nope0", "10.4.0.0/16");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.Message(), "interface nope0 not found");
  EXPECT_TRUE(log_.Has("Error getting interface index: interface nope0 not found"));
  EXPECT_EQ(Calls("route.exe", "add").size(), 1u);
}

TEST_P(RoutesTest, RouteAddViaRefusesBeforeItRunsAnything) {
  struct Case {
    std::string ifname, dest, gateway, err;
  } cases[] = {
      {"", "10.1.0.0/16", "10.77.0.9", "interface cannot be empty"},
      {"lwg0", "", "10.77.0.9", "subnet cannot be empty"},
      {"lwg0", "0.0.0.0/0", "", "gateway IP cannot be empty"},
      {"nope0", "10.1.0.0/16", "10.77.0.9", "error getting interface index: interface nope0 not found"},
      {"lwg0", "10.1.0.0", "10.77.0.9", "error parsing subnet: invalid CIDR address: 10.1.0.0"},
      {"lwg0", "fd00::/64", "10.77.0.9", "error parsing subnet: not an IPv4 network: fd00::/64"},
      // A gateway that is no address never reaches route.exe's argument list.
      {"lwg0", "10.1.0.0/16", "-f", "invalid gateway IP: -f"},
      {"lwg0", "10.1.0.0/16", "10.77.0.9 delete", "invalid gateway IP: 10.77.0.9 delete"},
  };
  for (const auto& c : cases) {
    std::string iface = c.ifname == "lwg0" ? ifname_ : c.ifname;
    auto st = IPRouteAddVia(iface, c.dest, c.gateway);
    ASSERT_FALSE(st.ok()) << c.err;
    EXPECT_EQ(st.Message(), c.err);
  }
  EXPECT_TRUE(backend_->Calls().empty());
  EXPECT_TRUE(Hooks().empty());

  ASSERT_TRUE(IPRouteAddVia(ifname_, "0/0", "10.77.0.9").ok());
  EXPECT_EQ(Hooks(), (std::vector<std::string>{"add " + ifname_}));
  EXPECT_TRUE(backend_->Calls().empty());
}

TEST_P(RoutesTest, RouteAddViaAddsOnceAndReadsTheToolsFailures) {
  Seed({kOverlay});
  ASSERT_TRUE(IPRouteAddVia(ifname_, "10.5.0.0/24", "10.77.0.9").ok());
  EXPECT_TRUE(log_.Has("added 10.5.0.0/24 via 10.77.0.9 on interface " + ifname_));
  EXPECT_EQ(TunnelRows().count("10.5.0.0 255.255.255.0 10.77.0.9 10.77.0.2"), 1u);
  ASSERT_TRUE(IPRouteAddVia(ifname_, "10.5.0.0/24", "10.77.0.8").ok());
  EXPECT_TRUE(log_.Has("Route 10.5.0.0/24 via 10.77.0.8 already exists"));
  EXPECT_EQ(Calls("route.exe", "add").size(), 1u);

  backend_->Script({"route.exe", {"add", "10.6.0.0"}, "The route addition failed: The object already exists.\r\n", 1});
  EXPECT_TRUE(IPRouteAddVia(ifname_, "10.6.0.0/16", "10.77.0.9").ok());
  EXPECT_TRUE(log_.Has("Route 10.6.0.0/16 via 10.77.0.9 already exists"));

  backend_->Script({"route.exe", {"add", "10.7.0.0"}, "The route addition failed: The parameter is incorrect.\r\n", 1});
  auto st = IPRouteAddVia(ifname_, "10.7.0.0/16", "10.77.0.9");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message(), "failed to add route via gateway: exit status 1");
  EXPECT_TRUE(log_.Has("Failed to add route 10.7.0.0/16 via 10.77.0.9: exit status 1, output: The route addition failed"));
}

TEST_P(RoutesTest, RouteDeleteByKindOfDestination) {
  Seed({kOverlay, OnTunnel("10.9.0.0", "255.255.255.0"), OnTunnel("10.8.0.0", "255.255.0.0")});
  IPRouteDelete(ifname_, "0/0");
  IPRouteDelete(ifname_, " 0.0.0.0/0 ");
  EXPECT_EQ(Hooks(), (std::vector<std::string>{"delete", "delete"}));
  IPRouteDelete(ifname_, "   ");
  IPRouteDelete(ifname_, "-f");
  IPRouteDelete("nope0", "0.0.0.0/1");
  EXPECT_TRUE(backend_->Calls().empty());

  IPRouteDelete(ifname_, "10.9.0.0/24");
  IPRouteDelete(ifname_, "10.8.0.0 stale");
  EXPECT_EQ(Calls("route.exe"), (std::vector<std::vector<std::string>>{{"delete", "10.9.0.0/24"}, {"delete", "10.8.0.0"}}));
  EXPECT_EQ(TunnelRows(), (std::set<std::string>{Row(kOverlay)}));
  EXPECT_TRUE(log_.Has("Route deleted for 10.9.0.0/24"));
  // A delete of what is not there stays silent.
  IPRouteDelete(ifname_, "10.9.0.0/24");
  EXPECT_EQ(log_.Count("Route deleted for 10.9.0.0/24"), 1);
}

TEST_P(RoutesTest, RouteGetReadsTheFirstRowOfTheAddress) {
  Seed({kUplinkDefault, kOverlay});
  auto r = IPRouteGet("10.77.0.0");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Dest, "10.77.0.0");
  EXPECT_EQ(r->Mask, "255.255.0.0");
  EXPECT_EQ(r->Iface, "10.77.0.2");
  auto none = IPRouteGet("10.55.0.0");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "route not found");

  // Only short lines, or longer addresses, hold the text.
  backend_->Script({"route.exe", {"print", "10.9.9.9"},
                    "Active Routes:\r\n   10.9.9.9   short\r\n   10.9.9.99  255.255.255.255  On-link  10.77.0.2  5\r\n", 0});
  auto shortLine = IPRouteGet("10.9.9.9");
  ASSERT_FALSE(shortLine.ok());
  EXPECT_EQ(shortLine.error().Message(), "route not found");

  backend_->Script({"route.exe", {"print", "10.8.8.8"}, "", 1});
  auto failed = IPRouteGet("10.8.8.8");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "route command failed: exit status 1");
  EXPECT_FALSE(IPRouteGet("-f").ok());
  for (const auto& args : Calls("route.exe")) EXPECT_EQ(std::count(args.begin(), args.end(), "-f"), 0);
}

TEST_P(RoutesTest, TunnelRoutesNeedAHubServer) {
  auto cfg = BaseConfig();
  cfg.Wireguard.Servers.clear();
  copy_ = cfg;
  Seed({kOverlay, OnTunnel("10.66.0.0", "255.255.0.0")});
  WGRoutesUpdate(cfg);
  EXPECT_TRUE(log_.Has("No WireGuard servers in config file yet"));
  EXPECT_TRUE(backend_->Calls().empty());
  EXPECT_TRUE(Hooks().empty());
}

TEST_P(RoutesTest, TunnelRoutesFollowTheConfiguration) {
  auto cfg = BaseConfig();
  copy_ = cfg;
  // The device carries what the peer configuration gave it.
  auto& device = devices_.Add(ifname_);
  device.Peers.push_back(DevicePeer{.AllowedIPs = {*IPNet::ParseCIDR("10.77.0.1/32")}});
  device.Peers.push_back(
      DevicePeer{.AllowedIPs = {*IPNet::ParseCIDR("10.9.0.0/24"), *IPNet::ParseCIDR("10.10.0.0/24")}});
  device.Peers.push_back(DevicePeer{.AllowedIPs = {*IPNet::ParseCIDR("10.20.0.0/16")}});
  const winRoute own{"10.77.0.2", "255.255.255.255", "On-link", "10.77.0.2", 261};
  const winRoute broadcast{"10.77.255.255", "255.255.255.255", "On-link", "10.77.0.2", 261};
  Seed({kUplinkDefault, kUplinkNet, own, broadcast, OnTunnel("10.66.0.0", "255.255.0.0"),
        OnTunnel("10.20.0.0", "255.255.0.0")});

  WGRoutesUpdate(cfg);
  EXPECT_EQ(TunnelRows(), (std::set<std::string>{Row(own), Row(broadcast), Row(kOverlay),
                                                 "10.77.0.1 255.255.255.255 On-link 10.77.0.2",
                                                 "10.9.0.0 255.255.255.0 On-link 10.77.0.2",
                                                 "10.10.0.0 255.255.255.0 On-link 10.77.0.2",
                                                 "10.20.0.0 255.255.0.0 On-link 10.77.0.2"}));
  EXPECT_EQ(Rows("10.99.1.2"), (std::set<std::string>{Row(kUplinkDefault), Row(kUplinkNet)}));
  EXPECT_EQ(Hooks(), (std::vector<std::string>{"mesh 10.77.0.0/16", "set false " + ifname_ + " 0",
                                               "bypass 198.51.100.1:51820"}));
  EXPECT_TRUE(log_.Has("routes - " + ifname_ + " - deleting unneeded route 10.66.0.0/16"));

  // In line already: the next call changes nothing, and reads the table once to check the claims
  // and once to find stale routes, not once per claim.
  const auto before = backend_->Calls().size();
  WGRoutesUpdate(cfg);
  auto calls = backend_->Calls();
  std::size_t prints = 0;
  for (std::size_t i = before; i < calls.size(); ++i) {
    ASSERT_FALSE(calls[i].args.empty());
    EXPECT_TRUE(calls[i].args[0] != "add" && calls[i].args[0] != "delete") << calls[i].tool << " " << calls[i].args[0];
    if (calls[i].tool == "route.exe" && std::count(calls[i].args.begin(), calls[i].args.end(), "print")) ++prints;
  }
  EXPECT_EQ(prints, 2u);
  EXPECT_EQ(TunnelRows().size(), 7u);
}

// Many peers without their route (a first sync): one route tool run each, the table read for the
// lookups instead of a run per route, and several runs in flight at once, never more than eight.
TEST_P(RoutesTest, ManyMissingRoutesAreAddedWithOneRunEachAndSeveralAtOnce) {
  auto cfg = BaseConfig();
  cfg.Wireguard.Peers.clear();
  auto& device = devices_.Add(ifname_);
  for (int i = 1; i <= 40; ++i) {
    models::Peer p;
    p.Name = "peer" + std::to_string(i);
    p.AllowedIPs = fmt::format("10.77.1.{}/32", i);
    cfg.Wireguard.Peers.push_back(p);
    device.Peers.push_back(DevicePeer{.AllowedIPs = {*IPNet::ParseCIDR(p.AllowedIPs)}});
  }
  copy_ = cfg;
  // One peer's address is routed out of the uplink: the stale row is replaced, as a lookup finds it.
  const winRoute astray{"10.77.1.5", "255.255.255.255", "10.99.1.1", "10.99.1.2", 25};
  Seed({kUplinkDefault, kUplinkNet, astray});

  struct {
    std::mutex mu;
    std::condition_variable cv;
    int now = 0, most = 0;
    bool held = false;
  } flight;
  auto inner = backend_->Runner();
  if (!inner) inner = [](const std::string& p, const std::vector<std::string>& a, const platform::ToolOptions& o) {
    return platform::RunTool(p, a, o);
  };
  RouteHost host = host_;
  host.RunTool = [&](const std::string& p, const std::vector<std::string>& a, const platform::ToolOptions& o) {
    const bool add = !a.empty() && a[0] == "add";
    if (add) {
      std::unique_lock lock(flight.mu);
      flight.most = std::max(flight.most, ++flight.now);
      flight.cv.notify_all();
      // The first add waits for a second one: overlap shows without depending on timing.
      if (!std::exchange(flight.held, true)) flight.cv.wait_for(lock, 10s, [&] { return flight.most >= 2; });
    }
    auto r = inner(p, a, o);
    if (add) {
      std::lock_guard lock(flight.mu);
      --flight.now;
    }
    return r;
  };
  SetRouteHostForTest(host);

  WGRoutesUpdate(cfg);
  auto rows = TunnelRows();
  EXPECT_TRUE(rows.count(Row(kOverlay)) || rows.count("10.77.0.0 255.255.0.0 On-link 10.77.0.2"));
  EXPECT_TRUE(rows.count("10.77.0.1 255.255.255.255 On-link 10.77.0.2"));
  for (int i = 1; i <= 40; ++i)
    EXPECT_TRUE(rows.count(fmt::format("10.77.1.{} 255.255.255.255 On-link 10.77.0.2", i))) << i;
  EXPECT_FALSE(Rows("10.99.1.2").count(Row(astray)));

  // The overlay network, the hub and forty peers: an add each; the table printed twice in all (the
  // claims and the stale routes), never for one address; one delete, of the stray row.
  EXPECT_EQ(Calls("route.exe", "add").size(), 42u);
  EXPECT_EQ(Calls("route.exe", "delete").size(), 1u);
  std::size_t prints = 0;
  for (const auto& c : Calls("route.exe")) {
    if (std::find(c.begin(), c.end(), "print") == c.end()) continue;
    ++prints;
    for (const auto& arg : c) EXPECT_FALSE(isIPv4(arg)) << "a lookup of " << arg;
  }
  EXPECT_EQ(prints, 2u);
  EXPECT_GE(flight.most, 2);
  EXPECT_LE(flight.most, 8);
}

TEST_P(RoutesTest, UnclaimedAllTrafficHalvesAreTurnedOff) {
  auto cfg = BaseConfig();
  copy_ = cfg;
  Seed({kUplinkDefault, kOverlay, kLowHalf, kHighHalf});
  WGRoutesUpdate(cfg);
  auto hooks = Hooks();
  EXPECT_EQ(std::count(hooks.begin(), hooks.end(), "delete"), 1);

  // A device peer that allows everything claims them.
  hooks_.clear();
  devices_.Add(ifname_).Peers.push_back(DevicePeer{.AllowedIPs = {*IPNet::ParseCIDR("0.0.0.0/0")}});
  WGRoutesUpdate(cfg);
  hooks = Hooks();
  EXPECT_EQ(std::count(hooks.begin(), hooks.end(), "delete"), 0);
}

TEST_P(RoutesTest, KeepSetWithoutTheDevice) {
  auto cfg = BaseConfig();
  cfg.Wireguard.Servers[0].AllowedIPs = "10.77.0.1/32, 10.77.5.0/24";
  cfg.Routes.Enabled = true;
  models::Route active;
  active.Dest = "files.example.test";
  active.Enabled = true;
  active.ResolvedIPs = {"10.30.0.5", "", "10.30.1.0/24"};
  models::Route off = active;
  off.Enabled = false;
  off.ResolvedIPs = {"10.31.0.5"};
  cfg.Routes.List = {active, off};
  copy_ = cfg;
  devices_.Remove(ifname_);
  Seed({kOverlay, OnTunnel("10.30.0.5", "255.255.255.255"), OnTunnel("10.30.1.0", "255.255.255.0"),
        OnTunnel("10.31.0.5", "255.255.255.255"), OnTunnel("10.20.0.0", "255.255.0.0")});

  WGRoutesUpdate(cfg);
  EXPECT_TRUE(log_.Has("routes - failed to get WireGuard peers for route cleanup"));
  // The peers' networks are claimed only through the device: without it they go, to come back with
  // the next call. The hub's networks and the active routes' addresses stay.
  EXPECT_EQ(TunnelRows(), (std::set<std::string>{Row(kOverlay), "10.77.0.1 255.255.255.255 On-link 10.77.0.2",
                                                 "10.77.5.0 255.255.255.0 On-link 10.77.0.2",
                                                 "10.30.0.5 255.255.255.255 On-link 10.77.0.2",
                                                 "10.30.1.0 255.255.255.0 On-link 10.77.0.2"}));
  EXPECT_EQ(Calls("route.exe", "add").size(), 4u);
  EXPECT_EQ(Calls("route.exe", "delete").size(), 4u);

  auto keep = tunnelRouteKeepSet(cfg, ifname_);
  for (auto k : {"10.77.0.0/16", "10.77.0.2/32", "10.77.255.255/32", "10.77.0.1/32, 10.77.5.0/24", "10.77.0.1/32",
                 "10.77.5.0/24", "10.30.0.5", "10.30.0.5/32", "10.30.1.0/24"})
    EXPECT_EQ(keep.count(k), 1u) << k;
  EXPECT_EQ(keep.count("10.31.0.5/32"), 0u);
  EXPECT_EQ(keep.count(""), 0u);
}

TEST_P(RoutesTest, NothingIsDeletedWhenTheRoutesCannotBeListed) {
  auto cfg = BaseConfig();
  copy_ = cfg;
  Seed({kOverlay, OnTunnel("10.66.0.0", "255.255.0.0")});
  backend_->Script({"route.exe", {"-4", "print"}, "", 1});
  WGRoutesUpdate(cfg);
  EXPECT_TRUE(log_.Has("error getting routes: exit status 1"));
  EXPECT_TRUE(Calls("route.exe", "delete").empty());
  EXPECT_EQ(TunnelRows().count(Row(OnTunnel("10.66.0.0", "255.255.0.0"))), 1u);
}

std::string BackendName(const ::testing::TestParamInfo<BackendKind>& info) {
  return info.param == BackendKind::kModel ? "Model" : "Shim";
}

#ifndef _WIN32
INSTANTIATE_TEST_SUITE_P(Hosts, RoutesTest, ::testing::Values(BackendKind::kModel, BackendKind::kShim), BackendName);
#else
INSTANTIATE_TEST_SUITE_P(Hosts, RoutesTest, ::testing::Values(BackendKind::kModel), BackendName);
#endif

}  // namespace
}  // namespace lumarest::wireguard
