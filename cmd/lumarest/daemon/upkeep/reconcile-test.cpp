#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "cmd/lumarest/daemon/core/daemon-test-support.h"
#include "cmd/lumarest/daemon/upkeep/upkeep.h"
#include "intern/models/vdevices.h"

namespace lumarest::daemon::upkeep {
namespace {

class ReconcileTest : public testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    logging::UpdateSettings("trace", {"daemon", "sync", "firewall"});
    models::ResetDevicesManagerForTest();
    ResetNatHadDevicesForTest();
    cfg_.Authenticated = true;
    cfg_.AccountID = "acc";
    cfg_.Wireguard.SecureIP = "10.8.0.5";
    cfg_.Wireguard.Self = models::Self{};
    cfg_.Wireguard.Self->SecureIP = "10.8.0.5";
    SetHooks(Fakes());
  }
  void TearDown() override {
    ResetHooks();
    models::ResetDevicesManagerForTest();
    ServiceFixture::TearDown();
  }

  Hooks Fakes() {
    Hooks h;
    h.SettingsOf = [](const models::Config& c) { return WantedFirewallSettings(c); };
    h.Built = [this] { return std::make_pair(built_, builtValid_); };
    h.setupRecorded = [this] {
      Call("setup");
      built_ = WantedFirewallSettings(cfg_);
      builtValid_ = true;
    };
    h.HasNetshRule = [this](const std::string& rule) { return rules_.count(rule) > 0; };
    h.AddNetshRule = [this](const std::string& name, const std::string& action, const std::string& protocol,
                            const std::string& port, bool enable, const std::string& remote) -> common::Status {
      Call(fmt::format("add {} {} {} {} {} [{}]", name, action, protocol, port, enable, remote));
      if (failAdds_) return common::Error("netsh says no");
      rules_[name] = port;
      return {};
    };
    h.GetWireGuardPort = [this] { return wgPort_; };
    h.CheckAndUpdateWireGuardPort = [this] {
      Call("port check");
      return common::Status{};
    };
    h.ReconcileWinDivertMode = [this](const models::Config&) { Call("mode"); };
    h.SyncVDevNAT = [this](const std::vector<models::VirtualDevice>& d) -> common::Status {
      Call(fmt::format("nat {}", d.size()));
      return {};
    };
    h.UpdateACLs = [this](const models::Config&) { Call("acls"); };
    h.devices = [] { return &models::GetDevicesManager(); };
    h.ArpCacheUpdate = [this] {
      Call("arp refresh");
      return common::Status{};
    };
    h.ArpGetIp = [this](const std::string& mac) {
      auto it = arp_.find(mac);
      return it == arp_.end() ? std::string() : it->second;
    };
    h.DNSRelayEnsure = [this](const std::string& a, bool on) { Call(fmt::format("dns {} {}", a, on)); };
    h.LiveInterfaceMTU = [this](const std::string&) { return liveMTU_; };
    h.SetInterfaceMTU = [this](const std::string& ifname, int mtu) -> common::Status {
      Call(fmt::format("mtu {} {}", ifname, mtu));
      if (failMTU_) return common::Error("boom");
      liveMTU_ = mtu;
      return {};
    };
    h.tunnelName = [] { return std::string("lwg0"); };
    h.EndForwarding = [this] { Call("end forwarding"); };
    h.config = [this] { return std::make_shared<const models::Config>(cfg_); };
    h.tunnelWord = [this] { return tunnelWord_; };
    return h;
  }
  void Call(const std::string& c) { calls_.push_back(c); }
  std::vector<std::string> Take() { return std::exchange(calls_, {}); }
  bool Has(const std::string& c) { return std::find(calls_.begin(), calls_.end(), c) != calls_.end(); }
  int LinesWith(const std::string& text) {
    int n = 0;
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  void AllRules() {
    rules_ = {{"Lumarest WG", "51820"}, {"Lumarest ID", "51820"}, {"Lumarest TunnelID", "51810"}};
  }
  static models::VirtualDevice Device(const std::string& name, const std::string& target, const std::string& mac) {
    models::VirtualDevice d;
    d.Name = name;
    d.SecureIP = "10.8.0." + std::to_string(50 + name.size());
    d.TargetIP = target;
    d.MAC = mac;
    return d;
  }

  models::Config cfg_;
  std::string tunnelWord_ = "Running";
  FirewallSettings built_;
  bool builtValid_ = false;
  std::map<std::string, std::string> rules_;
  std::map<std::string, std::string> arp_;
  std::string wgPort_;
  bool failAdds_ = false, failMTU_ = false;
  int liveMTU_ = 0;
  std::vector<std::string> calls_;
};

TEST_F(ReconcileTest, NothingWhileLoggedOutOrWithTheTunnelStopped) {
  tunnelWord_ = "Stopped";
  ReconcileLocal();
  cfg_.Authenticated = false;
  tunnelWord_ = "Running";
  ReconcileLocal();
  EXPECT_TRUE(calls_.empty()) << ::testing::PrintToString(calls_);
}

TEST_F(ReconcileTest, ChangedSettingsRebuildOnceAndTheStepsRunInOrder) {
  AllRules();
  ReconcileLocal();
  EXPECT_EQ(LinesWith("firewall-affecting settings changed (built {RelayHost:false NetworkGateway:false "
                      "ACLEnforced:false VDev:false AccountID: Uplink: IPTables:false}, valid false; want "
                      "{RelayHost:false NetworkGateway:false ACLEnforced:false VDev:true AccountID:acc Uplink: "
                      "IPTables:false}), reconfiguring"),
            1);
  // The rebuild pushes the access lists itself; step 3 does not push them again. The first push of
  // the virtual devices always happens, none or not.
  EXPECT_EQ(Take(), (std::vector<std::string>{"setup", "acls", "port check", "mode", "nat 0", "dns 10.8.0.5 false",
                                               "end forwarding"}));

  ReconcileLocal();
  EXPECT_EQ(Take(), (std::vector<std::string>{"port check", "mode", "acls", "dns 10.8.0.5 false", "end forwarding"}));

  cfg_.Wireguard.Self->AccessControl = true;
  cfg_.Wireguard.Self->RelayHost = true;  // a role that forwards: forwarding stays
  ReconcileLocal();
  EXPECT_EQ(Take(), (std::vector<std::string>{"setup", "acls", "port check", "mode", "dns 10.8.0.5 false"}));
}

TEST_F(ReconcileTest, MissingRulesAreRepairedOnTheirPorts) {
  built_ = WantedFirewallSettings(cfg_);
  builtValid_ = true;
  ReconcileLocal();
  EXPECT_EQ(LinesWith("Repairing 3 missing firewall rules: [WireGuard ID TunnelID]"), 1);
  EXPECT_EQ(LinesWith("WireGuard rule missing"), 1);
  EXPECT_EQ(LinesWith("ID rule missing"), 2);  // and "TunnelID rule missing"
  const auto calls = Take();
  ASSERT_GE(calls.size(), 5u);
  // No port reported: the default listen port.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5),
            (std::vector<std::string>{"add Lumarest WG allow UDP 51820 true []", "add Lumarest ID allow TCP 51820 true []",
                                      "add Lumarest TunnelID allow UDP 51810 true []", "port check", "mode"}));

  // Both present: no repair line, the port check and the mode still run.
  ReconcileLocal();
  EXPECT_EQ(LinesWith("Repairing"), 1);
  EXPECT_TRUE(Has("port check") && Has("mode"));
  Take();

  rules_.erase("Lumarest WG");
  wgPort_ = "51900";
  failAdds_ = true;
  ReconcileLocal();
  EXPECT_EQ(LinesWith("Repairing 1 missing firewall rules: [WireGuard]"), 1);
  EXPECT_TRUE(Has("add Lumarest WG allow UDP 51900 true []"));
  EXPECT_EQ(LinesWith("Failed to add WireGuard rule: netsh says no"), 1);
  EXPECT_TRUE(Has("acls") && Has("mode"));  // the reconcile goes on
}

TEST_F(ReconcileTest, TheTunnelMTUFollowsTheConfiguration) {
  struct Case {
    std::int64_t asked;
    int live;
    std::string set;
    std::string line;
  };
  const std::vector<Case> cases = {
      {1500, 1420, "mtu lwg0 1280", "tunnel MTU on lwg0 was 1420, set to 1280"},
      {1380, 1420, "mtu lwg0 1380", "tunnel MTU on lwg0 was 1420, set to 1380"},
      {0, 1420, "mtu lwg0 1280", "tunnel MTU on lwg0 was 1420, set to 1280"},
      {1380, 1380, "", ""},
      {1400, 0, "", ""},  // unknown: left alone
  };
  for (const auto& c : cases) {
    cfg_.Wireguard.MTU = c.asked;
    liveMTU_ = c.live;
    calls_.clear();
    reconcileMTU(cfg_);
    EXPECT_EQ(calls_, c.set.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.set}) << c.asked;
    if (!c.line.empty()) {
      EXPECT_GE(LinesWith(c.line), 1) << c.line;
    }
  }
  // A snapshot taken before the user's MTU was saved does not undo it.
  models::Config stale = cfg_;
  stale.Wireguard.MTU = 0;
  cfg_.Wireguard.MTU = 1300;
  liveMTU_ = 1300;
  calls_.clear();
  reconcileMTU(stale);
  EXPECT_EQ(calls_, std::vector<std::string>{});

  failMTU_ = true;
  liveMTU_ = 1420;
  cfg_.Wireguard.MTU = 1500;
  reconcileMTU(cfg_);
  EXPECT_EQ(LinesWith("tunnel MTU on lwg0 is 1420, config asks 1280: boom"), 1);
}

TEST_F(ReconcileTest, AVirtualDeviceFollowsItsMACAndOnlyThen) {
  auto& dm = models::GetDevicesManager();
  ASSERT_TRUE(dm.SetDevices({Device("cam", "192.168.1.40", "aa:bb:cc:00:00:01"), Device("nas", "192.168.1.41", ""),
                             Device("tv", "192.168.1.42", "aa:bb:cc:00:00:03"),
                             Device("plug", "192.168.1.43", "aa:bb:cc:00:00:04")})
                  .ok());
  arp_ = {{"aa:bb:cc:00:00:01", "192.168.1.60"}, {"aa:bb:cc:00:00:04", "192.168.1.43"}, {"", "192.168.1.99"}};
  reconcileVDevDHCP();
  EXPECT_EQ(LinesWith("VDev cam DHCP change: 192.168.1.40 -> 192.168.1.60 (MAC: aa:bb:cc:00:00:01)"), 1);
  EXPECT_EQ(LinesWith("vdev nas: no MAC, skipping DHCP check"), 1);
  EXPECT_EQ(LinesWith("vdev tv: MAC aa:bb:cc:00:00:03 not in ARP cache"), 1);
  EXPECT_EQ(LinesWith("vdev plug: IP unchanged (192.168.1.43)"), 1);
  EXPECT_EQ(LinesWith("DHCP change:"), 1);
  // Stored, and what the file holds after a reload.
  ASSERT_TRUE(dm.Load().ok());
  const auto devices = dm.GetDevices();
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0].TargetIP, "192.168.1.60");
  EXPECT_EQ(devices[1].TargetIP, "192.168.1.41");
  EXPECT_EQ(devices[2].TargetIP, "192.168.1.42");
  EXPECT_EQ(Take().front(), "arp refresh");

  ASSERT_TRUE(dm.SetDevices({}).ok());
  reconcileVDevDHCP();
  EXPECT_TRUE(Take().empty());  // no devices: not even a refresh
}

TEST_F(ReconcileTest, TheGatewayGetsTheDevicesAndOneEmptyPushAfterTheLast) {
  auto& dm = models::GetDevicesManager();
  // The first push always happens: a gateway may hold what an earlier run left it.
  syncVDevNAT();
  EXPECT_EQ(Take(), (std::vector<std::string>{"nat 0"}));
  syncVDevNAT();
  EXPECT_TRUE(Take().empty());  // none then and none now: nothing pushed

  ASSERT_TRUE(dm.SetDevices({Device("cam", "192.168.1.40", "")}).ok());
  syncVDevNAT();
  EXPECT_EQ(Take(), (std::vector<std::string>{"nat 1"}));
  ASSERT_TRUE(dm.Load().ok());
  EXPECT_TRUE(dm.GetDevices().at(0).Enabled);  // enabled once pushed

  ASSERT_TRUE(dm.SetDevices({}).ok());
  syncVDevNAT();
  syncVDevNAT();
  EXPECT_EQ(Take(), (std::vector<std::string>{"nat 0"}));
}

// A request that removes or adds a device while the reconcile waits for arp.exe or the gateway
// keeps its change: the reconcile writes back only what it found, by key.
TEST_F(ReconcileTest, ChangesMadeWhileTheReconcileRunsAreKept) {
  auto& dm = models::GetDevicesManager();
  const auto cam = Device("cam", "192.168.1.40", "aa:bb:cc:00:00:01");
  const auto tv = Device("tv", "192.168.1.42", "aa:bb:cc:00:00:03");
  const auto printer = Device("printer", "192.168.1.44", "");
  struct Case {
    const char* name;
    std::function<void()> step;
  };
  const Case cases[] = {
      {"address follow", [] { reconcileVDevDHCP(); }},
      {"gateway push", [] { syncVDevNAT(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(dm.SetDevices({cam, tv}).ok());
    arp_ = {{cam.MAC, "192.168.1.60"}, {tv.MAC, "192.168.1.61"}};
    auto h = Fakes();
    const auto meanwhile = [&] {
      ASSERT_TRUE(dm.RemoveDevice(tv.SecureIP).ok());
      ASSERT_TRUE(dm.AddDevice(printer).ok());
    };
    h.ArpCacheUpdate = [&] {
      meanwhile();
      return common::Status{};
    };
    h.SyncVDevNAT = [&](const std::vector<models::VirtualDevice>&) {
      meanwhile();
      return common::Status{};
    };
    SetHooks(h);
    c.step();
    ASSERT_TRUE(dm.Load().ok());
    const auto devices = dm.GetDevices();
    std::vector<std::string> names;
    for (const auto& d : devices) names.push_back(d.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"cam", "printer"}));
    if (devices.size() == 2 && std::string(c.name) == "address follow") {
      EXPECT_EQ(devices[0].TargetIP, "192.168.1.60");  // its own move still lands
    }
    if (devices.size() == 2 && std::string(c.name) == "gateway push") {
      EXPECT_TRUE(devices[0].Enabled);
      EXPECT_FALSE(devices[1].Enabled);  // added after the push: not pushed yet
    }
  }
}

TEST_F(ReconcileTest, ForwardingEndsOnlyWithoutARole) {
  AllRules();
  built_ = WantedFirewallSettings(cfg_);
  builtValid_ = true;
  struct Case {
    bool relay, gateway, device;
    bool ended;
  };
  for (const Case c : {Case{false, false, false, true}, Case{true, false, false, false},
                       Case{false, true, false, false}, Case{false, false, true, false}}) {
    cfg_.Wireguard.Self->RelayHost = c.relay;
    cfg_.Wireguard.Self->NetworkGateway = c.gateway;
    built_ = WantedFirewallSettings(cfg_);
    ASSERT_TRUE(models::GetDevicesManager()
                    .SetDevices(c.device ? std::vector<models::VirtualDevice>{Device("cam", "192.168.1.40", "")}
                                         : std::vector<models::VirtualDevice>{})
                    .ok());
    calls_.clear();
    ReconcileLocal();
    EXPECT_EQ(Has("end forwarding"), c.ended) << c.relay << c.gateway << c.device;
  }
}

TEST(HandshakeTest, EveryPeerWithATunnelAddressGetsOneDatagramToPortOne) {
  models::Config cfg;
  cfg.Wireguard.Peers.resize(3);
  cfg.Wireguard.Peers[0].SecureIP = "10.8.0.7";
  cfg.Wireguard.Peers[2].SecureIP = "fd00::7";
  std::vector<std::string> sent;
  const int n = triggerAllHandshakes(cfg, [&](const std::string& host, int port, const std::string& bytes) {
    sent.push_back(fmt::format("{} {} {}", host, port, bytes));
    return host != "fd00::7";
  });
  EXPECT_EQ(n, 1);
  EXPECT_EQ(sent, (std::vector<std::string>{"10.8.0.7 1 ping", "fd00::7 1 ping"}));
  EXPECT_TRUE(SendDatagram("127.0.0.1", 1, "ping"));
  EXPECT_FALSE(SendDatagram("not-an-address", 1, "ping"));
}

}  // namespace
}  // namespace lumarest::daemon::upkeep
