#include "intern/forwarding/forwarding.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "intern/logging/logging.h"
#include "intern/platform/platform.h"
#include "intern/platform/process.h"

#ifndef _WIN32
#include <stdlib.h>
#endif

namespace lumarest::forwarding {
namespace {

namespace fs = std::filesystem;
using platform::RegValue;
using platform::ServiceStartType;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The registry, in memory.
class MemRegistry final : public platform::Registry {
 public:
  using Values = std::map<std::string, RegValue>;
  class Key final : public platform::RegistryKey {
   public:
    Key(Values& v, unsigned access) : v_(v), access_(access) {}
    common::Result<RegValue> GetValue(const std::string& name) override {
      auto it = v_.find(Lower(name));
      if (it == v_.end()) return common::Error("The system cannot find the file specified.", common::ErrorKind::kNotExist);
      return it->second;
    }
    common::Status SetValue(const std::string& name, const RegValue& value) override {
      if (!(access_ & platform::kRegSet)) return common::Error("Access is denied.", common::ErrorKind::kDenied);
      v_[Lower(name)] = value;
      return {};
    }
    common::Status DeleteValue(const std::string& name) override {
      if (!(access_ & platform::kRegSet)) return common::Error("Access is denied.", common::ErrorKind::kDenied);
      if (!v_.erase(Lower(name))) return common::Error("not found", common::ErrorKind::kNotExist);
      return {};
    }

   private:
    Values& v_;
    unsigned access_;
  };
  common::Result<std::unique_ptr<platform::RegistryKey>> OpenKey(platform::RegHive, const std::string& path,
                                                                 unsigned access) override {
    auto it = keys.find(Lower(path));
    if (it == keys.end()) return common::Error("The system cannot find the file specified.", common::ErrorKind::kNotExist);
    return std::unique_ptr<platform::RegistryKey>(std::make_unique<Key>(it->second, access));
  }
  common::Result<std::unique_ptr<platform::RegistryKey>> CreateKey(platform::RegHive, const std::string& path,
                                                                   unsigned access) override {
    return std::unique_ptr<platform::RegistryKey>(std::make_unique<Key>(keys[Lower(path)], access));
  }
  common::Status DeleteKey(platform::RegHive, const std::string& path) override {
    keys.erase(Lower(path));
    return {};
  }
  std::optional<RegValue> Router() {
    auto& v = keys[Lower(kTcpipParametersKey)];
    auto it = v.find("ipenablerouter");
    if (it == v.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, Values> keys;
};

// The routing service as the service manager keeps it.
struct ServiceRecord {
  ServiceStartType type = ServiceStartType::kDemand;
  bool running = false;
  int starts = 0;
  int typeChanges = 0;
};

class FakeService final : public platform::Service {
 public:
  explicit FakeService(ServiceRecord& r) : r_(r) {}
  common::Result<int> Query() override { return r_.running ? platform::kServiceRunning : platform::kServiceStopped; }
  common::Status Start() override {
    if (r_.type == ServiceStartType::kDisabled) return common::Error("disabled");
    ++r_.starts;
    r_.running = true;
    return {};
  }
  common::Result<int> Control(int) override {
    r_.running = false;
    return platform::kServiceStopped;
  }
  common::Status Delete() override { return {}; }
  common::Result<ServiceStartType> StartType() override { return r_.type; }
  common::Status SetStartType(ServiceStartType t) override {
    ++r_.typeChanges;
    r_.type = t;
    return {};
  }

 private:
  ServiceRecord& r_;
};

class FakeManager final : public platform::ServiceManager {
 public:
  FakeManager(ServiceRecord* r) : r_(r) {}
  common::Result<std::unique_ptr<platform::Service>> Open(const std::string& name) override {
    if (!r_ || name != "RemoteAccess") return common::Error("no such service", common::ErrorKind::kNotExist);
    return std::unique_ptr<platform::Service>(std::make_unique<FakeService>(*r_));
  }
  common::Result<std::unique_ptr<platform::Service>> Create(const platform::ServiceConfig&) override {
    return common::Error("no");
  }

 private:
  ServiceRecord* r_;
};

// A host's interfaces as netsh and route.exe print them.
struct Iface {
  std::string idx, name, address;
  std::string forwarding = "disabled";
};

class ForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    dir_ = fs::temp_directory_path() /
           ("lumarest-forwarding-test-" + std::to_string(n++) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
    registry_.keys[Lower(kTcpipParametersKey)] = {};
    logging::UpdateSettings("trace", {"firewall"});
    logging::SetSinkForTest([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
    Deps d;
    d.run = [this](const std::string& tool, const std::vector<std::string>& args, const platform::ToolOptions& o) {
      EXPECT_EQ(o.timeout, kToolTimeout) << tool;
      EXPECT_TRUE(o.combineOutput);
      return Tool(tool, args);
    };
    d.registry = &registry_;
    d.services = [this]() -> common::Result<std::unique_ptr<platform::ServiceManager>> {
      return std::unique_ptr<platform::ServiceManager>(std::make_unique<FakeManager>(hasService_ ? &service_ : nullptr));
    };
    d.stateFile = (dir_ / kStateFileName).string();
    d.tunnelName = [] { return std::string("lwg0"); };
    SetDepsForTest(std::move(d));
  }
  void TearDown() override {
    SetDepsForTest({});
    logging::ResetForTest();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  common::Result<platform::ToolResult> Tool(const std::string& tool, const std::vector<std::string>& a) {
    std::lock_guard lock(mu_);
    std::string joined;
    for (const auto& x : a) joined += (joined.empty() ? "" : "|") + x;
    calls_.push_back(tool + " " + joined);
    platform::ToolResult r{.exitCode = 0, .out = "", .err = ""};
    if (tool == "route.exe") {
      r.out = "IPv4 Route Table\r\n=====\r\nActive Routes:\r\nNetwork Destination        Netmask          Gateway       "
              "Interface  Metric\r\n";
      if (!defaultVia_.empty())
        r.out += "          0.0.0.0          0.0.0.0      192.168.1.1     " + defaultVia_ + "     25\r\n";
      r.out += "===========================================================================\r\n";
      return r;
    }
    if (a.size() == 4 && a[2] == "show" && a[3] == "interface") {
      r.out = "\r\nIdx     Met         MTU          State                Name\r\n"
              "---  ----------  ----------  ------------  ---------------------------\r\n"
              "  1          75  4294967295  connected     Loopback Pseudo-Interface 1\r\n";
      for (const auto& i : ifaces_) r.out += fmt::format("{:>3}          25        1500  connected     {}\r\n", i.idx, i.name);
      return r;
    }
    if (a.size() == 4 && a[2] == "show" && a[3] == "address") {
      for (const auto& i : ifaces_)
        r.out += fmt::format("\r\nConfiguration for interface \"{}\"\r\n    DHCP enabled:                         Yes\r\n"
                             "    IP Address:                           {}\r\n",
                             i.name, i.address);
      return r;
    }
    if (a.size() == 5 && a[2] == "show") {
      for (const auto& i : ifaces_)
        if (i.idx == a[4]) {
          r.out = fmt::format("\r\nInterface {} Parameters\r\n------------------\r\nIfIndex                            : {}\r\n"
                              "Forwarding                         : {}\r\nWeak Host Sends                    : disabled\r\n",
                              i.name, i.idx, i.forwarding);
          return r;
        }
      r.exitCode = 1;
      r.out = "Element not found.\r\n";
      return r;
    }
    if (a.size() >= 6 && a[2] == "set" && a[3] == "interface") {
      if (failSets_) {
        r.exitCode = 1;
        r.out = "The requested operation requires elevation.";
        return r;
      }
      for (auto& i : ifaces_)
        if (i.idx == a[4] && !stuckDisabled_) i.forwarding = a[5] == "forwarding=enabled" ? "enabled" : "disabled";
      r.out = "Ok.\r\n";
      return r;
    }
    r.exitCode = 1;
    return r;
  }

  std::vector<std::string> Sets() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_)
      if (c.find("|set|interface|") != std::string::npos) out.push_back(c);
    return out;
  }
  bool Logged(const std::string& text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  Iface* Find(const std::string& name) {
    for (auto& i : ifaces_)
      if (i.name == name) return &i;
    return nullptr;
  }

  // Open to the table of host shapes.
 public:
  fs::path dir_;
  MemRegistry registry_;
  ServiceRecord service_;
  bool hasService_ = true;
  std::vector<Iface> ifaces_ = {{"11", "Ethernet", "192.168.1.1"},
                                {"12", "Ethernet 2", "192.168.1.10", "enabled"},
                                {"17", "lwg0", "10.8.0.5"}};
  std::string defaultVia_ = "192.168.1.10";
  bool failSets_ = false;
  bool stuckDisabled_ = false;
  std::mutex mu_;
  std::vector<std::string> calls_, lines_;
};

const std::string kSet17 =
    "netsh.exe interface|ipv4|set|interface|17|forwarding=enabled|weakhostsend=enabled|weakhostreceive=enabled";
const std::string kSet12 =
    "netsh.exe interface|ipv4|set|interface|12|forwarding=enabled|weakhostsend=enabled|weakhostreceive=enabled";

TEST_F(ForwardingTest, EnablesTheRouterTheServiceAndBothInterfaces) {
  auto on = IPForwardingEnable(true);
  ASSERT_TRUE(on.ok()) << on.error().Message();
  EXPECT_TRUE(*on);
  auto router = registry_.Router();
  ASSERT_TRUE(router);
  EXPECT_EQ(router->type, platform::RegType::kDword);
  EXPECT_EQ(router->dword, 1u);
  EXPECT_TRUE(Logged("Set IPEnableRouter registry to 1"));
  EXPECT_EQ(service_.type, ServiceStartType::kAuto);
  EXPECT_TRUE(service_.running);
  // The default route leaves by 192.168.1.10, "Ethernet 2" (not "Ethernet", which holds 192.168.1.1).
  EXPECT_EQ(Sets(), (std::vector<std::string>{kSet17, kSet12}));
  EXPECT_TRUE(ForwardingRecorded());
}

TEST_F(ForwardingTest, TheOtherShapesOfTheHost) {
  struct Case {
    const char* name;
    std::function<void(ForwardingTest&)> arrange;
    std::vector<std::string> sets;
    bool forwarding;
  };
  const std::vector<Case> cases = {
      {"default route on the tunnel itself", [](ForwardingTest& t) { t.defaultVia_ = "10.8.0.5"; }, {kSet17}, true},
      {"no default route", [](ForwardingTest& t) { t.defaultVia_.clear(); }, {kSet17}, true},
      {"default route through an address no interface holds", [](ForwardingTest& t) { t.defaultVia_ = "192.168.1.100"; },
       {kSet17}, true},
      {"netsh keeps forwarding off", [](ForwardingTest& t) { t.stuckDisabled_ = true; }, {kSet17, kSet12}, false},
      {"the per-interface commands fail", [](ForwardingTest& t) { t.failSets_ = true; }, {kSet17, kSet12}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ifaces_ = {{"11", "Ethernet", "192.168.1.1"}, {"12", "Ethernet 2", "192.168.1.10"}, {"17", "lwg0", "10.8.0.5"}};
    calls_.clear();
    defaultVia_ = "192.168.1.10";
    failSets_ = stuckDisabled_ = false;
    c.arrange(*this);
    auto on = IPForwardingEnable(true);
    ASSERT_TRUE(on.ok()) << on.error().Message();
    EXPECT_EQ(*on, c.forwarding);
    EXPECT_EQ(Sets(), c.sets);
  }
  EXPECT_TRUE(Logged("Failed to set forwarding on lwg0: exit status 1, output: The requested operation requires elevation."));
  EXPECT_TRUE(Logged("Failed to set weakhost on Ethernet 2: exit status 1, output: The requested operation requires"));
}

TEST_F(ForwardingTest, WithoutTheTunnelInterfaceNothingPerInterfaceRuns) {
  ifaces_.pop_back();
  auto on = IPForwardingEnable(true);
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error().Message(), "interface lwg0 not found");
  EXPECT_TRUE(Sets().empty());
  // The router switch and the service were handled first.
  EXPECT_EQ(registry_.Router().value_or(RegValue{}).dword, 1u);
  EXPECT_TRUE(service_.running);
}

TEST_F(ForwardingTest, OnlyReportingChangesNothing) {
  Find("lwg0")->forwarding = "enabled";
  auto on = IPForwardingEnable(false);
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(*on);
  EXPECT_TRUE(Sets().empty());
  EXPECT_FALSE(registry_.Router());
  EXPECT_FALSE(service_.running);
  EXPECT_FALSE(ForwardingRecorded());
}

TEST_F(ForwardingTest, TheRoutingServiceAsItIs) {
  // Running: no start-type change and no start.
  service_ = {.type = ServiceStartType::kDemand, .running = true};
  EXPECT_TRUE(ForwardingService(true).ok());
  EXPECT_EQ(service_.typeChanges, 0);
  EXPECT_EQ(service_.starts, 0);

  // Disabled: it stays so, with a warning.
  service_ = {.type = ServiceStartType::kDisabled, .running = false};
  auto st = ForwardingService(true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message(), "service RemoteAccess is disabled");
  EXPECT_EQ(service_.type, ServiceStartType::kDisabled);
  EXPECT_EQ(service_.starts, 0);
  EXPECT_TRUE(Logged("service RemoteAccess is disabled, leaving it so"));

  // Stopping a running automatic service makes it manual.
  service_ = {.type = ServiceStartType::kAuto, .running = true};
  EXPECT_TRUE(ForwardingService(false).ok());
  EXPECT_EQ(service_.type, ServiceStartType::kDemand);
  EXPECT_FALSE(service_.running);

  hasService_ = false;
  EXPECT_EQ(ForwardingService(true).Message(), "service RemoteAccess does not exist");
}

TEST_F(ForwardingTest, TheRolesEndPutsBackWhatWasThere) {
  registry_.keys[Lower(kTcpipParametersKey)]["ipenablerouter"] = RegValue{.type = platform::RegType::kDword, .dword = 0};
  ASSERT_TRUE(IPForwardingEnable(true).ok());
  // A second enable (every sync) keeps the first record of what was there.
  ASSERT_TRUE(IPForwardingEnable(true).ok());
  calls_.clear();

  EndForwarding();
  // lwg0 forwarded not before; "Ethernet 2" did, and keeps it.
  EXPECT_EQ(Sets(), (std::vector<std::string>{"netsh.exe interface|ipv4|set|interface|17|forwarding=disabled"}));
  EXPECT_EQ(Find("lwg0")->forwarding, "disabled");
  EXPECT_EQ(Find("Ethernet 2")->forwarding, "enabled");
  EXPECT_EQ(registry_.Router().value_or(RegValue{.dword = 9}).dword, 0u);
  EXPECT_EQ(service_.type, ServiceStartType::kDemand);
  EXPECT_FALSE(service_.running);
  EXPECT_FALSE(ForwardingRecorded());

  calls_.clear();
  EndForwarding();
  EXPECT_TRUE(Sets().empty());
}

TEST_F(ForwardingTest, AnAbsentRouterValueIsRemovedAgainAndARunningServiceKeepsRunning) {
  service_ = {.type = ServiceStartType::kAuto, .running = true};
  ASSERT_TRUE(IPForwardingEnable(true).ok());
  ASSERT_TRUE(registry_.Router());
  EndForwarding();
  EXPECT_FALSE(registry_.Router());
  EXPECT_EQ(service_.type, ServiceStartType::kAuto);
  EXPECT_TRUE(service_.running);
}

TEST_F(ForwardingTest, AnUnreadableRecordIsReplacedByWhatIsThereNow) {
  for (const std::string& text : {std::string("{\"Interfaces\": "), std::string(kMaxStateFileBytes + 10, ' ')}) {
    lines_.clear();
    std::ofstream(dir_ / kStateFileName) << text;
    ASSERT_TRUE(IPForwardingEnable(true).ok());
    EXPECT_TRUE(Logged("unreadable, starting a new one"));
    EndForwarding();
    EXPECT_FALSE(registry_.Router());
  }
}

#ifndef _WIN32
// Against the simulated host's own tools, registry and service table.
class SimulatedHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = platform::JoinPath(platform::TempDir(), "forwarding-sim-XXXXXX");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    auto r = platform::RunTool("/usr/bin/python3", {std::string(LUMAREST_SOURCE_DIR) + "/testing/winsim/winroot.py",
                                                    "create", root_},
                               {.timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->exitCode, 0) << r->err;
    platform::SetEnv("WINSIM_ROOT", root_);
    std::ofstream(root_ + "/state/interfaces.json") << R"({
      "Ethernet": {"index": 11, "mtu": 1500, "address": "192.168.1.1"},
      "Ethernet 2": {"index": 12, "mtu": 1500, "address": "192.168.1.10"},
      "lwg0": {"index": 17, "mtu": 1420, "address": "10.8.0.5", "prefix": 32}})";
    std::ofstream(root_ + "/state/routes.json") << R"([{"dest": "0.0.0.0", "mask": "0.0.0.0",
      "gateway": "192.168.1.254", "metric": "25", "if": "12", "ifaddr": "192.168.1.10"}])";
    auto key = platform::SystemRegistry().CreateKey(platform::RegHive::kLocalMachine, kTcpipParametersKey,
                                                    platform::kRegAll);
    ASSERT_TRUE(key.ok()) << key.error().Message();
    Deps d;
    const std::string sys32 = root_ + "/Windows/System32";
    d.run = [sys32](const std::string& tool, const std::vector<std::string>& args, const platform::ToolOptions& o) {
      return platform::RunTool(sys32 + "/" + tool, args, o);
    };
    d.stateFile = root_ + "/ProgramData/Lumarest/" + kStateFileName;
    d.tunnelName = [] { return std::string("lwg0"); };
    SetDepsForTest(std::move(d));
  }
  void TearDown() override {
    SetDepsForTest({});
    platform::UnsetEnv("WINSIM_ROOT");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string Show(const std::string& which) {
    auto r = platform::RunTool(root_ + "/Windows/System32/netsh.exe", {"interface", "ipv4", "show", "interface", which});
    return r.ok() ? r->out : std::string();
  }
  std::string ServiceStart() {
    auto m = platform::ConnectServiceManager();
    if (!m.ok()) return m.error().Message();
    auto svc = (*m)->Open("RemoteAccess");
    if (!svc.ok()) return svc.error().Message();
    auto t = (*svc)->StartType();
    auto q = (*svc)->Query();
    return std::to_string(static_cast<int>(t.value_or(ServiceStartType::kBoot))) + "/" + std::to_string(q.value_or(0));
  }
  std::string root_;
};

TEST_F(SimulatedHostTest, ForwardingOnAndBackOffThroughTheHostsTools) {
  EXPECT_EQ(ServiceStart(), "3/1");  // manual, stopped
  auto on = IPForwardingEnable(true);
  ASSERT_TRUE(on.ok()) << on.error().Message();
  EXPECT_TRUE(*on);
  EXPECT_NE(Show("lwg0").find("Forwarding                         : enabled"), std::string::npos) << Show("lwg0");
  EXPECT_NE(Show("12").find("Weak Host Receives                 : enabled"), std::string::npos) << Show("12");
  EXPECT_NE(Show("11").find("Forwarding                         : disabled"), std::string::npos) << Show("11");
  auto v = platform::ReadRegValue(platform::SystemRegistry(), platform::RegHive::kLocalMachine, kTcpipParametersKey,
                                  kRouterValue);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->dword, 1u);
  EXPECT_EQ(ServiceStart(), "2/4");  // automatic, running

  EndForwarding();
  EXPECT_NE(Show("lwg0").find("Forwarding                         : disabled"), std::string::npos) << Show("lwg0");
  EXPECT_NE(Show("12").find("Forwarding                         : disabled"), std::string::npos) << Show("12");
  EXPECT_FALSE(platform::ReadRegValue(platform::SystemRegistry(), platform::RegHive::kLocalMachine,
                                      kTcpipParametersKey, kRouterValue)
                   .ok());
  EXPECT_EQ(ServiceStart(), "3/1");
}

// A netsh that never answers is ended by the runner's limit: forwarding reports a failure and the
// caller (a sync, under the all-traffic lock) goes on.
TEST(ForwardingToolLimitTest, AHangingToolIsCutOffAtTheLimit) {
  std::string tmpl = platform::JoinPath(platform::TempDir(), "forwarding-hang-XXXXXX");
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  for (const char* tool : {"netsh.exe", "route.exe"}) {
    const std::string path = dir + "/" + tool;
    std::ofstream(path) << "#!/bin/sh\nexec sleep 60\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  Deps d;
  d.run = [dir](const std::string& tool, const std::vector<std::string>& args, const platform::ToolOptions& o) {
    return platform::RunTool(dir + "/" + tool, args, o);
  };
  MemRegistry registry;
  registry.keys[Lower(kTcpipParametersKey)] = {};
  d.registry = &registry;
  d.services = []() -> common::Result<std::unique_ptr<platform::ServiceManager>> {
    return common::Error("no service manager here");
  };
  d.stateFile = dir + "/" + kStateFileName;
  d.tunnelName = [] { return std::string("lwg0"); };
  d.toolTimeout = std::chrono::milliseconds(200);
  SetDepsForTest(std::move(d));
  const auto began = std::chrono::steady_clock::now();
  auto on = IPForwardingEnable(true);
  const auto took = std::chrono::steady_clock::now() - began;
  SetDepsForTest({});
  EXPECT_FALSE(on.ok());
  // Some runs of 200 ms each, far below the tool's minute.
  EXPECT_LT(took, std::chrono::seconds(20));
  std::error_code ec;
  fs::remove_all(dir, ec);
}
#endif

}  // namespace
}  // namespace lumarest::forwarding
