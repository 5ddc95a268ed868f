#include "intern/wireguard/tunnel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "intern/models/peer-state.h"
#include "intern/platform/process.h"
#include "intern/wireguard/device.h"
#include "intern/wireguard/test-support-test.h"

namespace lumarest::wireguard {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LogCapture;
using testing::TempRoot;

TEST(TunnelPureTest, NetshLinkMTU) {
  struct Case {
    std::string out;
    int want;
  } cases[] = {
      {"\nInterface lwg0 Parameters\n----------\nIfIndex    : 12\n   Link MTU                 : 1420 bytes\n", 1420},
      {"Link MTU : 1500\r\nLink MTU : 9000\r\n", 1500},
      {"Link MTU 1420 bytes\n", 0},
      {"Link MTU :\n", 0},
      {"Link MTU : big bytes\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseNetshLinkMTU(c.out), c.want) << c.out;
}

TEST(TunnelPureTest, NetBIOSOutcomes) {
  struct Case {
    std::string runError, output;
    bool ok;
    std::string log;
  } cases[] = {
      {"", "WireGuard adapter not found - may not support NetBIOS\r\n", true, "doesn't support NetBIOS (this is normal)"},
      {"exit status 1", "Failed with code: 84", true, "lwg0 - NetBIOS not applicable (IP not enabled on adapter)"},
      {"exit status 1", "Failed with code: 100", false, ""},
      {"", "  Success \n", true, "lwg0 - NetBIOS disabled"},
      {"", "something else", true, ""},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto st = JudgeNetBIOSOutcome("lwg0", c.runError, c.output);
    EXPECT_EQ(st.ok(), c.ok) << c.output;
    if (!c.ok) {
      EXPECT_EQ(st.Message(), "failed to disable NetBIOS via PowerShell: exit status 1, output: Failed with code: 100");
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Has(c.log)) << c.output;
    }
  }
}

#ifndef _WIN32
const std::string kPython = "/usr/bin/python3";
const std::string kWinRoot = std::string(LUMAREST_SOURCE_DIR) + "/testing/winsim/winroot.py";

// The device exists while the simulated service table holds the tunnel service, as it would while
// WireGuard for Windows runs it.
class ServiceBackedDevice : public DeviceClient {
 public:
  explicit ServiceBackedDevice(std::string stateDir) : stateDir_(std::move(stateDir)) {}
  common::Result<Device> GetDevice(const std::string& name) override {
    std::ifstream f(stateDir_ + "/services.json");
    json table = f ? json::parse(f, nullptr, false) : json::object();
    if (table.is_object() && table.contains("WireGuardTunnel$" + name)) return Device{.Name = name};
    return common::Error("no device", common::ErrorKind::kNotExist);
  }
  common::Result<std::vector<std::string>> Devices() override { return std::vector<std::string>{}; }
  common::Status ConfigureDevice(const std::string&, const DeviceChange&) override { return common::Ok(); }

 private:
  std::string stateDir_;
};

class FakeServices : public ServiceControl {
 public:
  std::string managerState;
  std::vector<std::string> calls;
  common::Result<std::string> QueryService(const std::string& name) override {
    calls.push_back("query " + name);
    if (managerState.empty()) return common::Error("The specified service does not exist as an installed service.");
    return managerState;
  }
  common::Status ControlService(const std::string& name, std::uint32_t control, std::uint32_t state) override {
    calls.push_back(fmt::format("control {} {} {}", name, control, state));
    return common::Ok();
  }
  common::Status RemoveService(const std::string& name) override {
    calls.push_back("remove " + name);
    return common::Ok();
  }
};

class TunnelLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = platform::RunTool(kPython, {kWinRoot, "create", root_.path}, {.timeout = 30s, .combineOutput = true});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->exitCode, 0) << r->out;
    root_.UseAsDirs();
    models::ResetPeerStateManagerForTest();
    const std::string state = root_.path + "/state";
    SetDeviceClientFactoryForTest([state] { return std::make_unique<ServiceBackedDevice>(state); });
    SetTimingsForTest({.leftoverServiceWait = 300ms, .runningWait = 300ms, .poll = 20ms, .netbiosDelay = 0ms});
    cfgManager_ = std::make_unique<models::ConfigManager>(Config(), models::ConfigManager::Variant::kAgent);
    InjectDeps(cfgManager_.get(), &app_, &services_);
  }
  void TearDown() override {
    InjectDeps(nullptr, nullptr, nullptr);
    SetTimingsForTest({});
    SetDeviceClientFactoryForTest(nullptr);
    models::ResetPeerStateManagerForTest();
  }

  static models::Config Config() {
    models::Config c;
    c.NodeName = "office-pc";
    c.Wireguard.PrivateKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
    c.Wireguard.ListenPort = "51820";
    c.Wireguard.MTU = 1420;
    c.Wireguard.SecureIP = "10.64.0.5";
    models::Peer hub;
    hub.Name = "hub-eu1";
    hub.PublicKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
    hub.AllowedIPs = "10.64.0.1/32";
    hub.Endpoint = "192.0.2.10:51820";
    c.Wireguard.Servers = {hub};
    models::Peer p;
    p.NodeID = "n1";
    p.Name = "laptop";
    c.Wireguard.Peers = {p};
    return c;
  }

  void Script(const json& rule) {
    auto r = platform::RunTool(kPython, {kWinRoot, "script", root_.path, rule.dump()}, {.timeout = 30s});
    ASSERT_TRUE(r.ok() && r->exitCode == 0);
  }

  // Each call as "tool arg arg ...", the NetBIOS script shortened to its first word.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::ifstream in(root_.path + "/state/calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto c = json::parse(line);
      std::string s = c["tool"].get<std::string>();
      for (const auto& a : c["args"]) {
        std::string arg = a.get<std::string>();
        if (arg.find('\n') != std::string::npos) arg = arg.substr(0, arg.find(' ')) + "...";
        s += " " + arg;
      }
      out.push_back(s);
    }
    return out;
  }

  TempRoot root_;
  std::unique_ptr<models::ConfigManager> cfgManager_;
  models::AppStateManager app_;
  FakeServices services_;
};

TEST_F(TunnelLifecycleTest, StartOnACleanHostRunsTheToolsInOrderAndEndsRunning) {
  LogCapture log;
  ASSERT_EQ(GetTunnelStatus(), "Stopped");
  auto st = WireguardTunnelStart();
  ASSERT_TRUE(st.ok()) << st.Message();
  const std::string conf = config::Dirs().configDir + "/lwg0.conf";
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "netsh.exe interface ipv4 show interface lwg0",
                         "sc.exe query WireGuardTunnel$lwg0",
                         "wireguard.exe /installtunnelservice " + conf,
                         "sc.exe config WireGuardTunnel$lwg0 start= demand",
                         "sc.exe query WireGuardTunnel$lwg0",
                         "netsh.exe interface ipv4 set address name=lwg0 static 10.64.0.5 255.255.255.255",
                         "powershell.exe -NoProfile -NonInteractive -Command $ErrorActionPreference...",
                     }));
  EXPECT_EQ(GetTunnelStatus(), "Running");
  EXPECT_EQ(app_.GetTunnel(), "Running");
  EXPECT_TRUE(platform::FileExists(conf));
  EXPECT_TRUE(log.Has("Service WireGuardTunnel$lwg0 started successfully"));
  EXPECT_EQ(services_.calls, std::vector<std::string>{"query WireGuardManager"});

  // The NetBIOS script names the interface only through the environment.
  std::ifstream in(root_.path + "/state/calls.jsonl");
  std::string last;
  for (std::string line; std::getline(in, line);) last = line;
  EXPECT_EQ(json::parse(last)["args"][3].get<std::string>().find("lwg0"), std::string::npos);

  // Started again while the device answers: nothing is installed, the manager is still handled.
  services_.managerState = "Running";
  const auto before = Calls().size();
  ASSERT_TRUE(WireguardTunnelStart().ok());
  auto calls = Calls();
  // No interface really carries the address here, so it is set again.
  ASSERT_EQ(calls.size(), before + 2);
  EXPECT_TRUE(calls[before].starts_with("netsh.exe interface ipv4 set address"));
  EXPECT_TRUE(calls.back().starts_with("powershell.exe"));
  EXPECT_EQ(services_.calls.back(), "remove WireGuardManager");
  EXPECT_EQ(app_.GetTunnel(), "Running");
}

TEST_F(TunnelLifecycleTest, NoHubFailsTheStartWithoutInstallingAnything) {
  LogCapture log;
  auto cfg = Config();
  cfg.Wireguard.Servers.clear();
  cfgManager_ = std::make_unique<models::ConfigManager>(cfg, models::ConfigManager::Variant::kAgent);
  InjectDeps(cfgManager_.get(), &app_, &services_);
  auto st = WireguardTunnelStart();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message(), "failed to build WireGuard config: no server configuration available");
  EXPECT_TRUE(log.Has("[E] wireguard - failed to build WireGuard config: no server configuration available"));
  for (const auto& c : Calls()) EXPECT_FALSE(c.starts_with("wireguard.exe")) << c;
  auto calls = Calls();
  EXPECT_TRUE(calls.back().starts_with("powershell.exe")) << "the address and NetBIOS steps still run";
  EXPECT_FALSE(platform::FileExists(config::Dirs().wgConfigFile));
  EXPECT_EQ(app_.GetTunnel(), "Stopped");
}

TEST_F(TunnelLifecycleTest, ServiceQueryDeniedCountsAsExistingAndSlowServiceIsNoFailure) {
  LogCapture log;
  Script({{"tool", "sc.exe"}, {"prefix", {"query"}}, {"stdout", "[SC] OpenService FAILED 5:\n\nAccess is denied.\n"},
          {"exit", 1}});
  EXPECT_TRUE(tunnelServiceExists("WireGuardTunnel$lwg0"));
  EXPECT_FALSE(tunnelServiceExists("WireGuardTunnel$lwg0") == false);
  auto st = WgInterfaceUp("lwg0");
  ASSERT_TRUE(st.ok()) << st.Message();
  EXPECT_TRUE(log.Has("removing leftover tunnel service WireGuardTunnel$lwg0 before install"));
  auto calls = Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "wireguard.exe /uninstalltunnelservice lwg0"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "wireguard.exe /installtunnelservice " + config::Dirs().configDir + "/lwg0.conf"),
            calls.end())
      << "a leftover that never goes away does not stop the install";
  EXPECT_TRUE(log.Has("Service WireGuardTunnel$lwg0 not RUNNING after 300ms: Running"));
  EXPECT_TRUE(log.Has("Interface lwg0 installed"));
}

TEST_F(TunnelLifecycleTest, StopMarksPeersDownAndUninstallsOnlyARunningDevice) {
  LogCapture log;
  ASSERT_TRUE(WireguardTunnelStop().ok());
  EXPECT_TRUE(Calls().empty()) << "a stop while the device does not answer does nothing";
  EXPECT_FALSE(models::GetPeerStateManager().GetPeerState("n1").second);

  ASSERT_TRUE(WireguardTunnelStart().ok());
  Script({{"tool", "netsh.exe"}, {"prefix", {"interface", "ipv4", "show", "interface"}},
          {"stdout", "\nInterface lwg0 Parameters\n----------------------\nLink MTU                   : 1420 bytes\n"}});
  EXPECT_EQ(LiveInterfaceMTU("lwg0"), 1420);
  ASSERT_TRUE(WireguardTunnelStop().ok());
  auto [state, found] = models::GetPeerStateManager().GetPeerState("n1");
  EXPECT_TRUE(found);
  EXPECT_FALSE(state.IsAliveWG);
  EXPECT_EQ(Calls().back(), "wireguard.exe /uninstalltunnelservice lwg0");
  EXPECT_EQ(app_.GetTunnel(), "Stopped");
  EXPECT_TRUE(log.Has("WireguardTunnelStop - done"));
  EXPECT_TRUE(platform::FileExists(config::Dirs().configFile)) << "the configuration was saved";
}

TEST_F(TunnelLifecycleTest, MTUAndFailedNetsh) {
  ASSERT_TRUE(SetInterfaceMTU("lwg0", 1380).ok());
  EXPECT_EQ(Calls().back(), "netsh.exe interface ipv4 set subinterface lwg0 mtu=1380 store=persistent");
  Script({{"tool", "netsh.exe"}, {"stdout", "  Element not found.\n\n"}, {"exit", 1}});
  auto st = SetInterfaceMTU("lwg0", 1380);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message(), "exit status 1 (Element not found.)");
  EXPECT_EQ(LiveInterfaceMTU("lwg0"), 0);
}
#endif

}  // namespace
}  // namespace lumarest::wireguard
