#include <fmt/format.h>

#include <set>

#include "cmd/lumarest/daemon/core/agent-deps.h"
#include "cmd/lumarest/daemon/core/neighbours.h"
#include "cmd/lumarest/daemon/routes/route-jobs.h"
#include "cmd/lumarest/daemon/upkeep/upkeep.h"
#include "intern/config/paths.h"
#include "intern/firewall/firewall.h"
#include "intern/forwarding/forwarding.h"
#include "intern/logging/logging.h"
#include "intern/models/app-state.h"
#include "intern/wireguard/host-net-query.h"
#include "intern/wireguard/tunnel.h"

namespace lumarest::daemon::upkeep {

namespace {

constexpr int kDefaultWgListenPort = 51820;
constexpr int kHostIDServerPort = 51820;
constexpr int kTunnelIDServerPort = 51810;

std::mutex hooksMu;
Hooks* TheHooks() {
  static Hooks* h = new Hooks(DefaultHooks());
  return h;
}
Hooks CurrentHooks() {
  std::lock_guard lock(hooksMu);
  return *TheHooks();
}

// Held for the whole of each local reconcile.
std::mutex reconcileMu;
// Whether the last push of virtual devices to the packet gateway held any.
// True at start, so that the first push always happens (it clears what a previous run left).
std::atomic<bool> natHadDevices{true};

std::string Word(bool b) { return b ? "true" : "false"; }

models::DevicesManager* Devices(const Hooks& h) { return h.devices ? h.devices() : nullptr; }

}  // namespace

std::string FirewallSettings::String() const {
  return fmt::format("{{RelayHost:{} NetworkGateway:{} ACLEnforced:{} VDev:{} AccountID:{} Uplink:{} IPTables:{}}}",
                     Word(RelayHost), Word(NetworkGateway), Word(ACLEnforced), Word(VDev), AccountID, Uplink,
                     Word(IPTables));
}

FirewallSettings WantedFirewallSettings(const models::Config& cfg) {
  FirewallSettings s;
  if (cfg.Wireguard.Self) {
    s.RelayHost = cfg.Wireguard.Self->RelayHost;
    s.NetworkGateway = cfg.Wireguard.Self->NetworkGateway;
    s.ACLEnforced = cfg.Wireguard.Self->AccessControl;
  }
  s.VDev = true;
  s.AccountID = cfg.AccountID;
  return s;
}

bool ForwardingWanted(const models::Config& cfg, std::size_t deviceCount) {
  const auto& self = cfg.Wireguard.Self;
  return (self && (self->RelayHost || self->NetworkGateway)) || deviceCount > 0;
}

Hooks DefaultHooks() {
  Hooks h;
  // The firewall records fewer fields: the others are fixed for this agent.
  auto toUpkeep = [](const firewall::Settings& f) {
    FirewallSettings s;
    s.RelayHost = f.RelayHost;
    s.NetworkGateway = f.NetworkGateway;
    s.ACLEnforced = f.ACLEnforced;
    s.VDev = true;
    s.AccountID = f.AccountID;
    return s;
  };
  h.SettingsOf = [toUpkeep](const models::Config& cfg) { return toUpkeep(firewall::SettingsOf(cfg)); };
  h.Built = [toUpkeep] {
    auto [s, built] = firewall::Default().Built();
    return std::make_pair(toUpkeep(s), built);
  };
  h.setupRecorded = [] { gateway::SetupRecorded(true, "set-up"); };
  h.HasNetshRule = [](const std::string& rule) { return firewall::Default().HasNetshRule(rule); };
  h.AddNetshRule = [](const std::string& name, const std::string& action, const std::string& protocol,
                      const std::string& localPort, bool enable, const std::string& remote) {
    return firewall::Default().AddNetshRule(name, action, protocol, localPort, enable, remote);
  };
  h.GetWireGuardPort = [] { return firewall::Default().GetWireGuardPort(); };
  h.CheckAndUpdateWireGuardPort = [] { return firewall::Default().CheckAndUpdateWireGuardPort(); };
  h.ReconcileWinDivertMode = [](const models::Config& cfg) { firewall::Default().ReconcileWinDivertMode(cfg); };
  h.SyncVDevNAT = [](const std::vector<models::VirtualDevice>& devices) {
    return firewall::Default().SyncVDevNAT(devices);
  };
  h.UpdateACLs = [](const models::Config& cfg) { gateway::UpdateACLs(cfg); };

  h.devices = [] { return &models::GetDevicesManager(); };
  h.ArpCacheUpdate = [] { return wireguard::ArpCacheUpdate(); };
  h.ArpGetIp = [](const std::string& mac) { return wireguard::ArpGetIp(mac); };
  h.DNSRelayEnsure = [](const std::string& address, bool enable) { tunnel::DNSRelayEnsure(address, enable); };
  h.LiveInterfaceMTU = [](const std::string& ifname) { return wireguard::LiveInterfaceMTU(ifname); };
  h.SetInterfaceMTU = [](const std::string& ifname, int mtu) { return wireguard::SetInterfaceMTU(ifname, mtu); };
  h.tunnelName = [] { return config::WgInterface(); };
  h.EndForwarding = [] { forwarding::EndForwarding(); };
  h.config = [] { return ConfigSnapshot(); };
  h.tunnelWord = [] { return AppStateManager().GetTunnel(); };
  return h;
}

void SetHooks(Hooks hooks) {
  std::lock_guard lock(hooksMu);
  *TheHooks() = std::move(hooks);
}

void ResetHooks() { SetHooks(DefaultHooks()); }

void ResetNatHadDevicesForTest() { natHadDevices = true; }

bool checkFirewallConfigChanged(const models::Config& cfg) {
  const Hooks h = CurrentHooks();
  if (!h.SettingsOf || !h.Built) return false;
  const FirewallSettings want = h.SettingsOf(cfg);
  const auto [built, valid] = h.Built();
  if (valid && built == want) return false;
  logging::Infof("firewall", "firewall-affecting settings changed (built {}, valid {}; want {}), reconfiguring",
                 built.String(), Word(valid), want.String());
  rebuildFirewall();
  return true;
}

void rebuildFirewall() {
  const Hooks h = CurrentHooks();
  if (h.setupRecorded) h.setupRecorded();
  ApplyFirewallSettings();
}

void ApplyFirewallSettings() {
  const Hooks h = CurrentHooks();
  if (h.UpdateACLs && h.config) h.UpdateACLs(*h.config());
}

void CheckAndRepairFirewall() {
  const Hooks h = CurrentHooks();
  const auto snapshot = h.config ? h.config() : std::make_shared<const models::Config>();
  const models::Config& cfg = *snapshot;
  if (h.HasNetshRule && h.AddNetshRule) {
    struct Rule {
      const char* word;
      const char* name;
      const char* missing;
    };
    // The tunnel-ID rule is repaired too: without it a peer's tunnel-ID probes go unanswered.
    static constexpr Rule kRules[] = {{"WireGuard", "Lumarest WG", "WireGuard rule missing"},
                                      {"ID", "Lumarest ID", "ID rule missing"},
                                      {"TunnelID", "Lumarest TunnelID", "TunnelID rule missing"}};
    std::vector<const Rule*> repair;
    for (const auto& r : kRules) {
      if (h.HasNetshRule(r.name)) continue;
      logging::Debugf("firewall", "{}", r.missing);
      repair.push_back(&r);
    }
    if (!repair.empty()) {
      std::string words;
      for (const auto* r : repair) words += (words.empty() ? "" : " ") + std::string(r->word);
      logging::Infof("firewall", "Repairing {} missing firewall rules: [{}]", repair.size(), words);
      std::string wgPort = h.GetWireGuardPort ? h.GetWireGuardPort() : std::string();
      if (wgPort.empty()) wgPort = std::to_string(kDefaultWgListenPort);
      for (const auto* r : repair) {
        const std::string word = r->word;
        if (word == "ID") {
          if (auto st = h.AddNetshRule(r->name, "allow", "TCP", std::to_string(kHostIDServerPort), true, ""); !st.ok())
            logging::Errorf("firewall", "Failed to add ID rule: {}", st.Message());
        } else if (word == "WireGuard") {
          if (auto st = h.AddNetshRule(r->name, "allow", "UDP", wgPort, true, ""); !st.ok())
            logging::Errorf("firewall", "Failed to add WireGuard rule: {}", st.Message());
        } else {
          if (auto st = h.AddNetshRule(r->name, "allow", "UDP", std::to_string(kTunnelIDServerPort), true, "");
              !st.ok())
            logging::Errorf("firewall", "Failed to add Tunnel ID rule: {}", st.Message());
        }
      }
    }
  }
  if (h.CheckAndUpdateWireGuardPort)
    if (auto st = h.CheckAndUpdateWireGuardPort(); !st.ok())
      logging::Errorf("firewall", "Failed to update WireGuard port: {}", st.Message());
  if (h.ReconcileWinDivertMode) h.ReconcileWinDivertMode(cfg);
}

void reconcileVDevDHCP() {
  const Hooks h = CurrentHooks();
  auto* dm = Devices(h);
  if (!dm) return;
  const auto devices = dm->GetDevices();
  if (devices.empty()) return;
  logging::Tracef("sync", "reconcileVDevDHCP: checking {} vdevs for DHCP changes", devices.size());
  // The ARP table is read without the store's lock; the moves found are applied by key after.
  if (h.ArpCacheUpdate) (void)h.ArpCacheUpdate();
  struct Move {
    std::string secureIP, mac, ip;
  };
  std::vector<Move> moves;
  for (const auto& d : devices) {
    if (d.MAC.empty()) {
      logging::Tracef("sync", "vdev {}: no MAC, skipping DHCP check", d.Name);
      continue;
    }
    const std::string ip = h.ArpGetIp ? h.ArpGetIp(d.MAC) : std::string();
    if (ip.empty()) {
      logging::Tracef("sync", "vdev {}: MAC {} not in ARP cache", d.Name, d.MAC);
      continue;
    }
    if (ip == d.TargetIP) {
      logging::Tracef("sync", "vdev {}: IP unchanged ({})", d.Name, ip);
      continue;
    }
    logging::Infof("sync", "VDev {} DHCP change: {} -> {} (MAC: {})", d.Name, d.TargetIP, ip, d.MAC);
    moves.push_back({d.SecureIP, d.MAC, ip});
  }
  if (moves.empty()) return;
  logging::Debugf("sync", "reconcileVDevDHCP: saving updated vdev config");
  const auto st = dm->Modify([&](std::vector<models::VirtualDevice>& list) {
    bool changed = false;
    for (const auto& m : moves)
      for (auto& d : list)
        if (d.SecureIP == m.secureIP && d.MAC == m.mac && d.TargetIP != m.ip) {
          d.TargetIP = m.ip;
          changed = true;
        }
    return changed;
  });
  if (!st.ok()) logging::Errorf("sync", "reconcileVDevDHCP: cannot save the virtual devices: {}", st.Message());
}

void syncVDevNAT() {
  const Hooks h = CurrentHooks();
  auto* dm = Devices(h);
  if (!dm) return;
  const auto devices = dm->GetDevices();
  if (devices.empty() && !natHadDevices.load()) return;
  if (h.SyncVDevNAT) {
    if (auto st = h.SyncVDevNAT(devices); !st.ok()) {
      logging::Errorf("sync", "failed to sync VDev NAT: {}", st.Message());
      return;
    }
  }
  natHadDevices = !devices.empty();
  // The pushed devices become enabled; one removed or added since the push is left as it is.
  std::set<std::string> pushed;
  for (const auto& d : devices)
    if (!d.Enabled) pushed.insert(d.SecureIP);
  if (pushed.empty()) return;
  const auto st = dm->Modify([&](std::vector<models::VirtualDevice>& list) {
    bool changed = false;
    for (auto& d : list)
      if (!d.Enabled && pushed.count(d.SecureIP)) {
        d.Enabled = true;
        changed = true;
      }
    return changed;
  });
  if (!st.ok()) logging::Errorf("sync", "syncVDevNAT: cannot save the virtual devices: {}", st.Message());
}

void reconcileMTU(const models::Config& cfg) {
  const Hooks h = CurrentHooks();
  if (!h.LiveInterfaceMTU || !h.SetInterfaceMTU || !h.tunnelName) return;
  const std::string ifname = h.tunnelName();
  const int live = h.LiveInterfaceMTU(ifname);
  if (live == 0) return;
  // The reconcile's snapshot can predate an MTU set by request (saved, then applied at once): decide
  // on the newest configuration, so that a stale copy never undoes the user's value.
  const auto newest = [&] { return models::EffectiveTunnelMTU(h.config ? h.config()->Wireguard.MTU : cfg.Wireguard.MTU); };
  const int want = newest();
  if (want == live) return;
  if (auto st = h.SetInterfaceMTU(ifname, want); !st.ok()) {
    logging::Warnf("daemon", "tunnel MTU on {} is {}, config asks {}: {}", ifname, live, want, st.Message());
    return;
  }
  logging::Infof("daemon", "tunnel MTU on {} was {}, set to {}", ifname, live, want);
  // A request that saved while this was being set may have applied its value before this one.
  if (const int now = newest(); now != want && h.SetInterfaceMTU(ifname, now).ok())
    logging::Infof("daemon", "tunnel MTU on {} set to {}, changed meanwhile", ifname, now);
}

void ReconcileLocal() {
  const Hooks h = CurrentHooks();
  if (!h.config) return;
  const auto snapshot = h.config();
  const models::Config& cfg = *snapshot;
  if (!cfg.Authenticated || !h.tunnelWord || h.tunnelWord() != "Running") return;
  std::lock_guard lock(reconcileMu);
  const bool rebuilt = checkFirewallConfigChanged(cfg);
  CheckAndRepairFirewall();
  if (!rebuilt && h.UpdateACLs) h.UpdateACLs(cfg);
  reconcileVDevDHCP();
  syncVDevNAT();
  if (cfg.Wireguard.Self && h.DNSRelayEnsure) h.DNSRelayEnsure(cfg.Wireguard.SecureIP, false);
  reconcileMTU(cfg);
  // Forwarding ends with the role that needed it.
  if (h.EndForwarding) {
    auto* dm = Devices(h);
    if (!ForwardingWanted(cfg, dm ? dm->GetDevices().size() : 0)) h.EndForwarding();
  }
}

}  // namespace lumarest::daemon::upkeep
