#include "intern/firewall/firewall.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "intern/accessctl/accessctl.h"
#include "intern/logging/logging.h"
#include "intern/platform/packet-handle-memory.h"
#include "intern/platform/packet-handle-testing.h"
#include "intern/wireguard/test-support-test.h"

namespace lumarest::firewall {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using platform::testing::Ip;

const std::string kNetsh = "C:\\Windows\\System32\\netsh.exe";

Args AddArgs(const std::string& name, const std::string& proto, const std::string& port) {
  return {"advfirewall", "firewall",        "add",         "rule",   "name=" + name,        "dir=in",
          "action=allow", "protocol=" + proto, "profile=any", "localport=" + port, "enable=yes"};
}
Args DeleteArgs(const std::string& name) { return {"advfirewall", "firewall", "delete", "rule", "name=" + name}; }

// netsh's firewall as the English tool answers: rules by name, "No rules match" for none.
class FakeNetsh {
 public:
  struct Failure {
    int exitCode = 1;
    std::string output;
    bool cannotStart = false;
  };

  common::Result<platform::ToolResult> Run(const std::string& path, const Args& args, const platform::ToolOptions& o) {
    std::unique_lock lock(mu_);
    EXPECT_EQ(path, kNetsh);
    calls_.push_back(args);
    platform::ToolResult r;
    r.exitCode = 0;
    auto value = [&](const std::string& key) -> std::string {
      for (const auto& a : args)
        if (a.rfind(key + "=", 0) == 0) return a.substr(key.size() + 1);
      return "";
    };
    const std::string name = value("name");
    const std::string verb = args.size() > 2 ? args[2] : "";
    if (verb == "add") {
      if (name == blockOn_) {
        blocked_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !blockOn_.size(); });
      }
      if (auto f = failures_.find(name); f != failures_.end()) {
        if (f->second.cannotStart) return common::Error("file not found");
        r.exitCode = f->second.exitCode;
        r.out = f->second.output;
        return r;
      }
      rules_.push_back({name, value("localport"), value("protocol")});
      r.out = "Ok.\n\n";
      EXPECT_TRUE(o.combineOutput);
      return r;
    }
    std::vector<Rule> matched;
    for (const auto& rule : rules_)
      if (name == "all" || rule.name == name) matched.push_back(rule);
    if (matched.empty()) {
      r.exitCode = 1;
      r.out = "\nNo rules match the specified criteria.\n\n";
      return r;
    }
    if (verb == "delete") {
      std::erase_if(rules_, [&](const Rule& rule) { return rule.name == name; });
      r.out = "\nDeleted " + std::to_string(matched.size()) + " rule(s).\nOk.\n\n";
      return r;
    }
    if (listFails_) return common::Error("access denied");
    for (const auto& rule : matched)
      r.out += "\r\nRule Name:                            " + rule.name +
               "\r\n----------------------------------------------------------------------\r\nEnabled:      "
               "                        Yes\r\nLocalPort:                            " +
               rule.port + "\r\n";
    r.out += "Ok.\r\n\r\n";
    return r;
  }

  struct Rule {
    std::string name, port, protocol;
  };
  void Seed(std::vector<std::string> names) {
    std::lock_guard lock(mu_);
    for (auto& n : names) rules_.push_back({std::move(n), "1", "UDP"});
  }
  void Fail(const std::string& name, Failure f) {
    std::lock_guard lock(mu_);
    failures_[name] = std::move(f);
  }
  void ListFails() { listFails_ = true; }
  std::vector<Rule> Rules() {
    std::lock_guard lock(mu_);
    return rules_;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& r : Rules()) out.push_back(r.name);
    return out;
  }
  std::vector<Args> TakeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  // The next add of this rule waits until Release.
  void BlockOn(const std::string& name) {
    std::lock_guard lock(mu_);
    blockOn_ = name;
  }
  void WaitBlocked() {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 5s, [&] { return blocked_; }));
  }
  void Release() {
    std::lock_guard lock(mu_);
    blockOn_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Rule> rules_;
  std::vector<Args> calls_;
  std::map<std::string, Failure> failures_;
  std::string blockOn_;
  bool blocked_ = false;
  std::atomic<bool> listFails_{false};
};

platform::Adapter Iface(int index, const char* name, const char* ip) {
  platform::Adapter a;
  a.name = name;
  a.index = index;
  a.up = true;
  const std::uint32_t v = Ip(ip);
  a.addresses.push_back({{std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}, 24});
  return a;
}

models::Peer Peer(std::string id, std::string ip) {
  models::Peer p;
  p.NodeID = std::move(id);
  p.SecureIP = std::move(ip);
  return p;
}

class FirewallTest : public ::testing::Test {
 protected:
  FirewallTest() {
    logging::UpdateSettings("debug", {"firewall", "acl"});
    logging::SetSinkForTest([this](const std::string& l) {
      std::lock_guard lock(logMu_);
      lines_.push_back(l);
    });
    src_ = platform::MemoryPacketSource::Make();
    src_->SetLocal({Ip("10.8.0.5"), Ip("192.168.1.20")});
    cfg_.AccountID = "acct";
    cfg_.NodeID = "a.b.self";
    cfg_.Wireguard.Network = "10.8.0.0/24";
    cfg_.Wireguard.Self.emplace();
  }
  ~FirewallTest() override {
    fw_.reset();
    accessctl::ResetForTest();
    windivfw::SetProcessGateway(nullptr);
    logging::SetSinkForTest(nullptr);
    logging::UpdateSettings("info", {});
  }

  Firewall& Fw() {
    if (!fw_) {
      Deps d;
      d.run = [this](const std::string& p, const Args& a, const platform::ToolOptions& o) { return netsh_.Run(p, a, o); };
      d.netshPath = [] { return kNetsh; };
      d.config = [this] {
        std::lock_guard lock(cfgMu_);
        return cfg_;
      };
      d.devices = [this] {
        std::lock_guard lock(cfgMu_);
        return devices_;
      };
      d.listenPort = [this](const std::string&) -> common::Result<int> {
        std::lock_guard lock(cfgMu_);
        if (port_ < 0) return common::Error("device not found", common::ErrorKind::kNotExist);
        return port_;
      };
      d.outboundAddress = [this] {
        std::lock_guard lock(cfgMu_);
        return wireguard::IPAddr::Parse(outbound_);
      };
      d.proxyPort = [] { return 51821; };
      d.ipForwarding = [this](bool on) {
        std::lock_guard lock(cfgMu_);
        forwarding_.push_back(on);
        return common::Ok();
      };
      d.gateway.open = src_->Opener();
      d.gateway.interfaces = [this]() -> common::Result<std::vector<platform::Adapter>> {
        std::lock_guard lock(cfgMu_);
        return ifaces_;
      };
      d.gateway.clock = std::make_shared<common::ManualClock>();
      fw_ = std::make_unique<Firewall>(std::move(d));
    }
    return *fw_;
  }
  int Logged(const std::string& part) {
    std::lock_guard lock(logMu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  int Adds(const std::vector<Args>& calls) {
    int n = 0;
    for (const auto& c : calls) n += c.size() > 2 && c[2] == "add";
    return n;
  }

  FakeNetsh netsh_;
  std::shared_ptr<platform::MemoryPacketSource> src_;
  std::mutex cfgMu_;
  models::Config cfg_;
  std::vector<models::VirtualDevice> devices_;
  int port_ = 51820;
  std::string outbound_ = "192.168.1.20";
  std::vector<platform::Adapter> ifaces_ = {Iface(3, "Ethernet", "192.168.1.20"), Iface(5, "lwg0", "10.8.0.5")};
  std::vector<bool> forwarding_;
  std::unique_ptr<Firewall> fw_;
  std::mutex logMu_;
  std::vector<std::string> lines_;
};

TEST_F(FirewallTest, StartUpSetUpAtPort51820) {
  ASSERT_TRUE(Fw().SetupFirewallStartup(true).ok());
  const auto calls = netsh_.TakeCalls();
  const std::vector<Args> want = {DeleteArgs("Lumarest WG"),
                                  DeleteArgs("Lumarest ID"),
                                  DeleteArgs("Lumarest TunnelID"),
                                  DeleteArgs("Lumarest WireGuard"),
                                  DeleteArgs("Lumarest ICMP"),
                                  DeleteArgs("Lumarest ACL Allow"),
                                  AddArgs("Lumarest WG", "UDP", "51820"),
                                  AddArgs("Lumarest ID", "TCP", "51820"),
                                  AddArgs("Lumarest TunnelID", "UDP", "51810")};
  EXPECT_EQ(calls, want);
  EXPECT_EQ(Fw().Built(), std::pair(SettingsOf(cfg_), true));

  // The set-up of a later sync adds without deleting; an unchanged port is no netsh call.
  ASSERT_TRUE(Fw().SetupFirewall(true).ok());
  auto again = netsh_.TakeCalls();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0], AddArgs("Lumarest WG", "UDP", "51820"));
  ASSERT_TRUE(Fw().CheckAndUpdateWireGuardPort().ok());
  EXPECT_TRUE(netsh_.TakeCalls().empty());
}

TEST_F(FirewallTest, AddOutcomes) {
  struct Case {
    const char* what;
    std::string rule;
    FakeNetsh::Failure failure;
    std::string error;  // empty: the set-up succeeds
    int adds;
  };
  const std::vector<Case> cases = {
      {"already exists counts as added", "Lumarest WG", {1, "A rule with this name already exists.\n"}, "", 3},
      {"a refused add stops the set-up",
       "Lumarest ID",
       {1, "The parameter is incorrect.\n"},
       "failed to add rule 'Lumarest ID': exit status 1 - The parameter is incorrect.\n",
       2},
      {"a tool that cannot start", "Lumarest WG", {0, "", true}, "failed to add rule 'Lumarest WG': file not found - ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fw_.reset();
    netsh_.TakeCalls();
    netsh_.Fail(c.rule, c.failure);
    const auto st = Fw().SetupFirewall(true);
    EXPECT_EQ(st.ok() ? "" : st.Message(), c.error);
    EXPECT_EQ(Adds(netsh_.TakeCalls()), c.adds);
    EXPECT_EQ(Fw().Built().second, c.error.empty());
    netsh_.Fail(c.rule, {0, "Ok.\n"});
  }
  EXPECT_EQ(Logged("Failed to add ID rule: failed to add rule 'Lumarest ID'"), 1);
}

TEST_F(FirewallTest, RemoveAllRulesDeletesTheProductsInExactCase) {
  netsh_.Seed({"Lumarest WG", "Lumarest ICMP", "lumarest x", "Other"});
  ASSERT_TRUE(Fw().RemoveAllRules().ok());
  EXPECT_EQ(netsh_.Names(), (std::vector<std::string>{"lumarest x", "Other"}));
  EXPECT_EQ(Logged("Deleted 2 Lumarest firewall rules"), 1);

  netsh_.ListFails();
  EXPECT_TRUE(Fw().RemoveAllRules().ok());
  EXPECT_EQ(Logged("Could not list firewall rules: access denied"), 1);
}

TEST_F(FirewallTest, TheWireGuardRuleFollowsTheListenPort) {
  ASSERT_TRUE(Fw().SetupFirewall(true).ok());
  netsh_.TakeCalls();
  port_ = 51900;
  ASSERT_TRUE(Fw().CheckAndUpdateWireGuardPort().ok());
  EXPECT_EQ(Logged("WireGuard port changed from 51820 to 51900, updating rule"), 1);
  EXPECT_EQ(netsh_.TakeCalls(), (std::vector<Args>{DeleteArgs("Lumarest WG"), AddArgs("Lumarest WG", "UDP", "51900")}));

  // No port on the device: the last one read; a failed add keeps the old port for a retry.
  port_ = 0;
  EXPECT_EQ(Fw().GetWireGuardPort(), "51900");
  port_ = 51950;
  netsh_.Fail("Lumarest WG", {1, "denied"});
  EXPECT_FALSE(Fw().CheckAndUpdateWireGuardPort().ok());
  netsh_.Fail("Lumarest WG", {0, "Ok."});
  ASSERT_TRUE(Fw().CheckAndUpdateWireGuardPort().ok());
  EXPECT_EQ(Logged("WireGuard port changed from 51900 to 51950"), 2);

  // Never read: the default.
  fw_.reset();
  port_ = -1;
  EXPECT_EQ(Fw().GetWireGuardPort(), "51820");
  EXPECT_EQ(Logged("Could not get WireGuard device"), 1);
}

TEST_F(FirewallTest, ShutdownDuringASetUpLeavesNoRule) {
  netsh_.BlockOn("Lumarest WG");
  std::thread setup([&] { (void)Fw().SetupFirewall(true); });
  netsh_.WaitBlocked();
  std::thread stop([&] { (void)Fw().Shutdown(); });
  stop.join();
  netsh_.Release();
  setup.join();
  EXPECT_TRUE(netsh_.Names().empty());
  EXPECT_FALSE(Fw().Built().second);

  // After the stop a set-up only removes.
  netsh_.TakeCalls();
  ASSERT_TRUE(Fw().SetupFirewallStartup(true).ok());
  EXPECT_EQ(Adds(netsh_.TakeCalls()), 0);
  EXPECT_FALSE(Fw().Built().second);
}

TEST_F(FirewallTest, Mode) {
  // A relay host only forwards.
  cfg_.Wireguard.Self->RelayHost = true;
  ASSERT_TRUE(Fw().ConfigureFirewall(cfg_, false).ok());
  EXPECT_EQ(forwarding_, std::vector<bool>{true});
  EXPECT_EQ(Fw().Gateway(), nullptr);
  EXPECT_TRUE(src_->Opens().empty());
  EXPECT_FALSE(Fw().IsMasqueradeActive());

  // A failed start is no gateway, logged, and tried again.
  cfg_.Wireguard.Self->NetworkGateway = true;
  src_->FailOpen("ip and inbound and localAddr", common::Error("driver missing"));
  Fw().ReconcileWinDivertMode(cfg_);
  EXPECT_EQ(Logged("WinDivert mode reconcile failed: WinDivert start failed: failed to open ACL handle: driver missing"),
            1);
  EXPECT_EQ(Fw().Gateway(), nullptr);
  EXPECT_EQ(windivfw::ProcessGateway(), nullptr);

  ASSERT_TRUE(Fw().ConfigureFirewall(cfg_, false).ok());
  auto gw = Fw().Gateway();
  ASSERT_NE(gw, nullptr);
  EXPECT_EQ(windivfw::ProcessGateway(), gw);  // what the status request reads
  EXPECT_TRUE(Fw().IsMasqueradeActive());
  EXPECT_EQ(gw->config().PublicIP, "192.168.1.20");
  EXPECT_EQ(gw->config().WGPort, 51820);
  EXPECT_EQ(gw->config().ProxyPort, 51821);
  const auto opens = src_->Opens().size();

  // The same mode again reaches nothing.
  Fw().ReconcileWinDivertMode(cfg_);
  EXPECT_EQ(Logged("WinDivert already in requested mode (NAT=true, ACL=false)"), 1);
  EXPECT_EQ(src_->Opens().size(), opens);

  // No mode wanted: pass-through, the same gateway.
  cfg_.Wireguard.Self->NetworkGateway = false;
  Fw().ReconcileWinDivertMode(cfg_);
  EXPECT_FALSE(Fw().IsMasqueradeActive());
  EXPECT_EQ(Fw().Gateway(), gw);

  // A device to publish: translation again, and the table reaches the gateway.
  devices_ = {models::VirtualDevice{.SecureIP = "10.8.0.50", .TargetIP = "192.168.1.40"}};
  ASSERT_TRUE(Fw().ConfigureFirewall(cfg_, false).ok());
  EXPECT_TRUE(Fw().IsMasqueradeActive());
  EXPECT_EQ(gw->GetNATStats()["vdev_mappings"], 1);

  // A moved outbound address: the old gateway stops and a new one is built on the new address.
  outbound_ = "192.168.7.20";
  ifaces_[0] = Iface(3, "Ethernet", "192.168.7.20");
  Fw().ReconcileWinDivertMode(cfg_);
  auto fresh = Fw().Gateway();
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, gw);
  EXPECT_FALSE(gw->Running());
  EXPECT_EQ(fresh->config().PublicIP, "192.168.7.20");
  EXPECT_EQ(windivfw::ProcessGateway(), fresh);
}

TEST_F(FirewallTest, AWantedGatewayThatFailsIsNotBuilt) {
  cfg_.Wireguard.Self->NetworkGateway = true;
  outbound_ = "";
  EXPECT_EQ(Fw().SetupFirewall(true).Message(), "failed to get public IP");
  EXPECT_FALSE(Fw().Built().second);
  EXPECT_EQ(Logged("Failed to enable WinDivert: failed to get public IP"), 1);
  outbound_ = "192.168.1.20";
  ASSERT_TRUE(Fw().SetupFirewall(true).ok());
  EXPECT_TRUE(Fw().Built().second);
}

TEST_F(FirewallTest, Access) {
  cfg_.Wireguard.Self->AccessControl = true;
  cfg_.Wireguard.Self->ACL = {models::ACLEntry{"a.b.peer", true, false}};
  cfg_.Wireguard.Servers = {Peer("hub.x.1", "10.8.0.1")};
  cfg_.Wireguard.Peers = {Peer("a.b.peer", "10.8.0.7"), Peer("c.d.other", "10.8.0.9")};
  ASSERT_TRUE(Fw().SetupFirewall(true).ok());
  auto gw = Fw().Gateway();
  ASSERT_NE(gw, nullptr);
  EXPECT_FALSE(Fw().IsMasqueradeActive());

  // The first packets already meet the rules: the peer with device access and the hub pass,
  // anyone else is refused.
  using namespace platform::testing;
  auto toHost = [&](const char* from) {
    src_->PushTo(0, Tcp(Ip(from), 4000, Ip("10.8.0.5"), 22, 0x02), Addr(platform::PacketLayer::kNetwork));
    EXPECT_TRUE(src_->WaitIdle(0));
    auto sent = src_->TakeSent();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? std::string("none") : Get32(sent[0].packet, 12) == Ip(from) ? "passed" : "reset";
  };
  EXPECT_EQ(toHost("10.8.0.7"), "passed");
  EXPECT_EQ(toHost("10.8.0.1"), "passed");
  EXPECT_EQ(toHost("10.8.0.9"), "reset");

  // The list grants the other peer device access too.
  accessctl::UpdateACLs(cfg_);
  cfg_.Wireguard.Self->ACL.push_back(models::ACLEntry{"c.d.other", true, false});
  accessctl::UpdateACLs(cfg_);
  EXPECT_EQ(Logged("Device set: +1 -0 (added: 10.8.0.9) (removed: )"), 1);
  EXPECT_EQ(toHost("10.8.0.9"), "passed");
}

#ifndef _WIN32
// The same set-up and removal against the simulated Windows host's netsh.
TEST(FirewallShimTest, RulesOnTheSimulatedHost) {
  wireguard::testing::TempRoot root;
  auto made = platform::RunTool("/usr/bin/python3",
                                {std::string(LUMAREST_SOURCE_DIR) + "/testing/winsim/winroot.py", "create", root.path},
                                {.timeout = 30s, .combineOutput = true});
  ASSERT_TRUE(made.ok() && made->exitCode == 0);
  root.UseAsDirs();
  Deps d;
  d.config = [] {
    models::Config c;
    c.Wireguard.Network = "10.8.0.0/24";
    return c;
  };
  d.devices = [] { return std::vector<models::VirtualDevice>{}; };
  d.listenPort = [](const std::string&) -> common::Result<int> { return 51900; };
  Firewall fw(std::move(d));
  ASSERT_TRUE(fw.SetupFirewallStartup(true).ok());
  ASSERT_TRUE(fw.AddNetshRule("Other", "allow", "TCP", "80", true).ok());
  for (const char* name : {"Lumarest WG", "Lumarest ID", "Lumarest TunnelID"}) EXPECT_TRUE(fw.HasNetshRule(name)) << name;
  EXPECT_FALSE(fw.HasNetshRule("Lumarest ICMP"));
  EXPECT_TRUE(fw.MissingRules().empty());
  std::ifstream f(root.path + "/state/firewall.json");
  const std::string rules((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(rules.find("\"name\": \"Lumarest WG\""), std::string::npos) << rules;
  EXPECT_NE(rules.find("\"localport\": \"51900\""), std::string::npos) << rules;

  ASSERT_TRUE(fw.Shutdown().ok());
  for (const char* name : {"Lumarest WG", "Lumarest ID", "Lumarest TunnelID"}) EXPECT_FALSE(fw.HasNetshRule(name));
  EXPECT_TRUE(fw.HasNetshRule("Other"));
  EXPECT_EQ(fw.MissingRules(), (std::vector<std::string>{"WireGuard", "ID", "TunnelID"}));
}
#endif

}  // namespace
}  // namespace lumarest::firewall
