#include "intern/firewall/firewall.h"

#include <fmt/format.h>

#include <chrono>

#include "intern/accessctl/accessctl.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/platform/platform.h"
#include "intern/windivfw/ipv4.h"
#include "intern/wireguard/device.h"
#include "intern/wireguard/host-net.h"

namespace lumarest::firewall {

namespace {

constexpr const char* kArea = "firewall";
using namespace std::chrono_literals;

// netsh answers in well under a second; a hung one must not hold a sync for ever.
constexpr auto kNetshTimeout = 30s;

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The process error as the messages show it.
std::string RunError(const common::Result<platform::ToolResult>& r) {
  if (!r) return r.error().Message();
  if (r->exitCode != 0) return fmt::format("exit status {}", r->exitCode);
  return "";
}

bool Succeeded(const common::Result<platform::ToolResult>& r) { return r && r->exitCode == 0; }

std::uint16_t PortNumber(const std::string& text) {
  if (text.empty() || text.size() > 5) return 0;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535 ? static_cast<std::uint16_t>(v) : 0;
}

struct Hooks {
  std::mutex mu;
  std::function<common::Status(bool)> ipForwarding;
  std::function<int()> proxyPort;
};
Hooks& H() {
  static Hooks h;
  return h;
}

// The gateway's rules before it starts: hubs, relay hosts and the peers the list allows, then
// "drop-all"; nothing forwarded that is not allowed.
void PushAccessLists(const std::shared_ptr<windivfw::Gateway>& gw, const std::optional<models::Config>& cfg) {
  if (cfg && cfg->Wireguard.Self) {
    models::Config enforced = *cfg;
    enforced.Wireguard.Self->AccessControl = true;
    accessctl::UpdateACLs(enforced);
    return;
  }
  gw->UpdateNetworkACL(std::vector<std::string>{});
  if (auto st = gw->UpdateACL(accessctl::DeviceRules({})); !st.ok())
    logging::Warnf(kArea, "Failed to update device ACL rules (network set already updated): {}", st.Message());
}

}  // namespace

Settings SettingsOf(const models::Config& cfg) {
  Settings s;
  if (const auto& self = cfg.Wireguard.Self) {
    s.RelayHost = self->RelayHost;
    s.NetworkGateway = self->NetworkGateway;
    s.ACLEnforced = self->AccessControl;
  }
  s.AccountID = cfg.AccountID;
  return s;
}

Firewall::Firewall(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.run) deps_.run = platform::RunTool;
  if (!deps_.netshPath) deps_.netshPath = [] { return platform::JoinPath(config::Dirs().system32Dir, "netsh.exe"); };
  if (!deps_.config) deps_.config = [] { return models::GetConfigManager().GetConfigCopy(); };
  if (!deps_.devices) deps_.devices = [] { return models::GetDevicesManager().GetDevices(); };
  if (!deps_.listenPort)
    deps_.listenPort = [](const std::string& ifname) -> common::Result<int> {
      auto client = wireguard::OpenDeviceClient();
      if (!client) return common::Error("no device client", common::ErrorKind::kNotExist);
      auto dev = client->GetInterface(ifname);
      if (!dev) return dev.error();
      return dev->ListenPort;
    };
  if (!deps_.outboundAddress) deps_.outboundAddress = wireguard::GetAddressOutbound;
  if (!deps_.proxyPort)
    deps_.proxyPort = [] {
      std::lock_guard lock(H().mu);
      return H().proxyPort ? H().proxyPort() : 0;
    };
  if (!deps_.ipForwarding)
    deps_.ipForwarding = [](bool enable) -> common::Status {
      std::function<common::Status(bool)> hook;
      {
        std::lock_guard lock(H().mu);
        hook = H().ipForwarding;
      }
      if (!hook) return common::Error("IP forwarding is not available in this build", common::ErrorKind::kNotExist);
      return hook(enable);
    };
}

Firewall::~Firewall() {
  std::shared_ptr<windivfw::Gateway> gw;
  {
    std::lock_guard lock(gwMu_);
    gw = std::move(gateway_);
  }
  if (gw) gw->Stop();
}

std::pair<Settings, bool> Firewall::Built() const {
  std::lock_guard lock(mu_);
  return {builtSettings_, rulesBuilt_};
}

common::Status Firewall::SetupRecorded(bool up, const std::function<common::Status(bool)>& step) {
  const Settings settings = SettingsOf(deps_.config());
  if (shuttingDown_.load()) up = false;
  common::Status err = step(up);
  if (up && shuttingDown_.load()) {
    err = step(false);
    up = false;
  }
  std::lock_guard lock(mu_);
  builtSettings_ = settings;
  rulesBuilt_ = err.ok() && up;
  return err;
}

common::Status Firewall::SetupFirewall(bool up) {
  return SetupRecorded(up, [this](bool u) { return u ? ConfigureFirewall(deps_.config(), false) : RemoveAllRules(); });
}

common::Status Firewall::SetupFirewallStartup(bool up) {
  return SetupRecorded(up, [this](bool u) { return u ? ConfigureFirewall(deps_.config(), true) : RemoveAllRules(); });
}

common::Status Firewall::Shutdown(bool keepRules) {
  shuttingDown_.store(true);
  auto st = keepRules ? common::Ok() : SetupFirewall(false);
  // The gateway's loops are owned: they end with the service.
  std::shared_ptr<windivfw::Gateway> gw;
  {
    std::lock_guard lock(gwMu_);
    gw = std::move(gateway_);
    modeNAT_ = modeACL_ = false;
  }
  if (gw) {
    accessctl::SetWinDivertInstance(nullptr);
    windivfw::SetProcessGateway(nullptr);
    gw->Stop();
  }
  return st;
}

// ---- netsh

common::Result<platform::ToolResult> Firewall::Netsh(const std::vector<std::string>& args, bool combine) {
  return deps_.run(deps_.netshPath(), args, {.timeout = kNetshTimeout, .combineOutput = combine});
}

common::Status Firewall::AddNetshRule(const std::string& name, const std::string& action, const std::string& protocol,
                                      const std::string& localPort, bool enable, const std::string& remoteIP) {
  std::vector<std::string> args = {"advfirewall",         "firewall",        "add",
                                   "rule",                "name=" + name,    "dir=in",
                                   "action=" + action,    "protocol=" + protocol, "profile=any"};
  if (!localPort.empty()) args.push_back("localport=" + localPort);
  if (!remoteIP.empty() && remoteIP != "any") args.push_back("remoteip=" + remoteIP);
  args.push_back(std::string("enable=") + (enable ? "yes" : "no"));
  auto r = Netsh(args, true);
  const std::string out = r ? r->out : "";
  if (Succeeded(r) || Contains(out, "already exists")) {
    logging::Debugf(kArea, "Added rule: {}", name);
    return common::Ok();
  }
  return common::Error(fmt::format("failed to add rule '{}': {} - {}", name, RunError(r), out));
}

void Firewall::DeleteNetshRule(const std::string& name) {
  auto r = Netsh({"advfirewall", "firewall", "delete", "rule", "name=" + name}, true);
  if (r && !Contains(r->out, "No rules")) logging::Debugf(kArea, "Deleted rule: {}", name);
}

bool Firewall::HasNetshRule(const std::string& name) {
  auto r = Netsh({"advfirewall", "firewall", "show", "rule", "name=" + name}, false);
  return Succeeded(r) && !Contains(r->out, "No rules");
}

common::Status Firewall::RemoveAllRules() {
  auto r = Netsh({"advfirewall", "firewall", "show", "rule", "name=all"}, false);
  if (!Succeeded(r)) {
    logging::Debugf(kArea, "Could not list firewall rules: {}", RunError(r));
    return common::Ok();
  }
  std::vector<std::string> names;
  std::string_view text = r->out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    constexpr std::string_view kLabel = "Rule Name:";
    if (line.rfind(kLabel, 0) != 0) continue;
    std::string name = Trim(std::string_view(line).substr(kLabel.size()));
    if (name.rfind("Lumarest", 0) == 0) names.push_back(std::move(name));
  }
  int deleted = 0;
  for (const auto& name : names) {
    auto d = Netsh({"advfirewall", "firewall", "delete", "rule", "name=" + name}, true);
    if (Succeeded(d)) {
      logging::Debugf(kArea, "Deleted rule: {}", name);
      ++deleted;
    }
  }
  if (deleted > 0) logging::Infof(kArea, "Deleted {} Lumarest firewall rules", deleted);
  return common::Ok();
}

std::vector<std::string> Firewall::MissingRules() {
  std::vector<std::string> missing;
  for (const auto& [shortName, name] : {std::pair{"WireGuard", kRuleWG}, {"ID", kRuleID}, {"TunnelID", kRuleTunnelID}})
    if (!HasNetshRule(name)) missing.emplace_back(shortName);
  return missing;
}

common::Status Firewall::AddRules(const std::vector<std::string>& shortNames) {
  common::Status first;
  for (const auto& s : shortNames) {
    common::Status st;
    if (s == "WireGuard") st = AddNetshRule(kRuleWG, "allow", "UDP", GetWireGuardPort(), true);
    else if (s == "ID") st = AddNetshRule(kRuleID, "allow", "TCP", kHostIDPort, true);
    else if (s == "TunnelID") st = AddNetshRule(kRuleTunnelID, "allow", "UDP", kTunnelIDPort, true);
    else st = common::Error(fmt::format("unknown firewall rule {}", s), common::ErrorKind::kInvalid);
    if (!st.ok() && first.ok()) first = st;
  }
  return first;
}

// ---- the WireGuard listen port

std::string Firewall::ListenPortOf(const std::string& ifname, bool logFound) {
  auto port = deps_.listenPort(ifname);
  if (!port) {
    logging::Debugf(kArea, "Could not get WireGuard device {}: {}", ifname, port.error().Message());
    return "";
  }
  if (*port == 0) {
    logging::Debug(kArea, "WireGuard device has no listen port (auto not yet assigned?)");
    return "";
  }
  std::string text = std::to_string(*port);
  if (logFound) logging::Debugf(kArea, "Got WireGuard port from API: {}", text);
  return text;
}

std::string Firewall::GetActualPortNetstat(const std::string& ifname) { return ListenPortOf(ifname, true); }

std::string Firewall::GetActualWireGuardPort() { return ListenPortOf(config::WgInterface(), false); }

std::string Firewall::GetWireGuardPort() {
  std::string port = GetActualPortNetstat(config::WgInterface());
  std::lock_guard lock(mu_);
  if (!port.empty()) {
    lastKnownWgPort_ = port;
    return port;
  }
  if (!lastKnownWgPort_.empty()) return lastKnownWgPort_;
  return std::to_string(kDefaultWgListenPort);
}

common::Status Firewall::CheckAndUpdateWireGuardPort() {
  const std::string port = GetWireGuardPort();
  std::string old;
  {
    std::lock_guard lock(mu_);
    if (wgRulePort_.empty()) {
      wgRulePort_ = port;
      return common::Ok();
    }
    if (wgRulePort_ == port) return common::Ok();
    old = wgRulePort_;
  }
  logging::Infof(kArea, "WireGuard port changed from {} to {}, updating rule", old, port);
  DeleteNetshRule(kRuleWG);
  if (auto st = AddNetshRule(kRuleWG, "allow", "UDP", port, true); !st.ok()) return st;
  std::lock_guard lock(mu_);
  wgRulePort_ = port;
  return common::Ok();
}

// ---- the set-up

common::Status Firewall::ConfigureFirewall(const models::Config& cfg, bool removeFirst) {
  const std::string port = GetWireGuardPort();
  {
    std::lock_guard lock(mu_);
    wgRulePort_ = port;
  }
  if (removeFirst) {
    logging::Debug(kArea, "Removing any existing Lumarest* rules");
    for (const char* name : {kRuleWG, kRuleID, kRuleTunnelID, "Lumarest WireGuard", "Lumarest ICMP", "Lumarest ACL Allow"})
      DeleteNetshRule(name);
  }
  if (auto st = AddNetshRule(kRuleWG, "allow", "UDP", port, true); !st.ok()) {
    logging::Errorf(kArea, "Failed to add WireGuard rule: {}", st.Message());
    return st;
  }
  if (auto st = AddNetshRule(kRuleID, "allow", "TCP", kHostIDPort, true); !st.ok()) {
    logging::Errorf(kArea, "Failed to add ID rule: {}", st.Message());
    return st;
  }
  if (auto st = AddNetshRule(kRuleTunnelID, "allow", "UDP", kTunnelIDPort, true); !st.ok()) {
    logging::Errorf(kArea, "Failed to add Tunnel ID rule: {}", st.Message());
    return st;
  }
  logging::Debug(kArea, "Firewall rules configured (WG + ID + TunnelID)");

  const auto devices = deps_.devices();
  const bool hasDevices = !devices.empty();
  const auto& self = cfg.Wireguard.Self;
  if ((self && (self->RelayHost || self->NetworkGateway)) || hasDevices) {
    if (auto st = deps_.ipForwarding(true); !st.ok())
      logging::Warnf(kArea, "Failed to enable IP forwarding: {}", st.Message());
  }

  const auto [nat, acl] = WinDivertModeFor(cfg);
  if (!nat && !acl) {
    (void)EnableWinDivert(cfg.Wireguard.Network, false, false);
    return common::Ok();
  }
  logging::Debugf(kArea, "Setting up WinDivert (NAT={}, ACL={})", nat, acl);
  if (auto st = EnableWinDivert(cfg.Wireguard.Network, nat, acl); !st.ok()) {
    logging::Errorf(kArea, "Failed to enable WinDivert: {}", st.Message());
    // A gateway that is wanted and missing leaves the set-up undone, so the next reconcile
    // tries again.
    return st;
  }
  if (hasDevices)
    if (auto st = SyncVDevNAT(devices); !st.ok()) logging::Warnf(kArea, "Failed to sync VDev NAT: {}", st.Message());
  return common::Ok();
}

std::pair<bool, bool> Firewall::WinDivertModeFor(const models::Config& cfg) const {
  const bool hasDevices = !deps_.devices().empty();
  const auto& self = cfg.Wireguard.Self;
  if (!self) return {hasDevices, false};
  return {hasDevices || self->NetworkGateway, self->AccessControl};
}

common::Status Firewall::EnableWinDivert(const std::string& network, bool nat, bool acl) {
  if (!nat && !acl) {
    std::lock_guard lock(gwMu_);
    if (gateway_) {
      gateway_->SetMode(false, false);
      modeNAT_ = modeACL_ = false;
    }
    return common::Ok();
  }
  // Read before the gateway lock: the outbound address and the configuration.
  const auto outbound = deps_.outboundAddress();
  const std::string publicIP = outbound ? outbound->String() : "";
  std::optional<models::Config> cfg;
  if (acl) cfg = deps_.config();

  std::shared_ptr<windivfw::Gateway> old;
  {
    std::lock_guard lock(gwMu_);
    if (gateway_) {
      const auto& c = gateway_->config();
      const bool moved = (!publicIP.empty() && c.PublicIP != publicIP) || c.PrivateSubnet != network ||
                         gateway_->InterfacesChanged();
      if (!moved) {
        if (nat == modeNAT_ && acl == modeACL_) {
          logging::Debugf(kArea, "WinDivert already in requested mode (NAT={}, ACL={})", nat, acl);
          return common::Ok();
        }
        // Rules first: a gateway that starts filtering must never pass everyone meanwhile.
        if (acl && !modeACL_) PushAccessLists(gateway_, cfg);
        gateway_->SetMode(nat, acl);
        if (acl && !modeACL_) PushAccessLists(gateway_, cfg);
        modeNAT_ = nat;
        modeACL_ = acl;
        return common::Ok();
      }
      logging::Infof(kArea, "WinDivert: public IP, overlay network or VPN interface changed; building a new gateway");
      old = std::move(gateway_);
      modeNAT_ = modeACL_ = false;
      accessctl::SetWinDivertInstance(nullptr);
      windivfw::SetProcessGateway(nullptr);
      old->Stop();
    }
    if (shuttingDown_.load()) return common::Ok();
    if (publicIP.empty()) return common::Error("failed to get public IP");
    if (!windivfw::ParseIPv4(publicIP) && !wireguard::IPAddr::Parse(publicIP))
      return common::Error("failed to parse public IP");
    if (auto n = windivfw::ParseNetwork(network); !n.net)
      return common::Error(fmt::format("invalid WireGuard network: {}", n.error), common::ErrorKind::kInvalid);

    windivfw::Config c;
    c.PublicIP = publicIP;
    c.PrivateSubnet = network;
    c.StartPort = 40000;
    c.EndPort = 49151;
    c.WGPort = PortNumber(GetActualWireGuardPort());
    const int proxy = deps_.proxyPort();
    c.ProxyPort = proxy >= 1 && proxy <= 65535 ? static_cast<std::uint16_t>(proxy) : 0;
    c.IDPort = 51820;
    c.TunnelIDPort = 51810;
    c.AllowPing = true;
    c.Verbose = false;
    c.Mode = {nat, acl};
    auto made = windivfw::Gateway::New(c, deps_.gateway);
    if (!made) return made.error().Wrap("WinDivert creation failed");
    std::shared_ptr<windivfw::Gateway> gw = std::move(*made);
    accessctl::SetWinDivertInstance(accessctl::WrapGateway(gw));
    if (acl) PushAccessLists(gw, cfg);
    if (auto st = gw->Start(); !st.ok()) {
      accessctl::SetWinDivertInstance(nullptr);
      return st.Wrap("WinDivert start failed");
    }
    gateway_ = gw;
    windivfw::SetProcessGateway(gw);
    modeNAT_ = nat;
    modeACL_ = acl;
  }
  logging::Debugf(kArea, "WinDivert started (NAT={}, ACL={})", nat, acl);
  return common::Ok();
}

void Firewall::ReconcileWinDivertMode(const models::Config& cfg) {
  const auto [nat, acl] = WinDivertModeFor(cfg);
  if (auto st = EnableWinDivert(cfg.Wireguard.Network, nat, acl); !st.ok())
    logging::Errorf(kArea, "WinDivert mode reconcile failed: {}", st.Message());
}

common::Status Firewall::SyncVDevNAT(const std::vector<models::VirtualDevice>& devices) {
  auto gw = Gateway();
  if (!gw) {
    logging::Debug(kArea, "VDev NAT sync: WinDivert not running");
    return common::Ok();
  }
  std::vector<windivfw::VDevEntry> entries;
  entries.reserve(devices.size());
  for (const auto& d : devices) entries.push_back({d.SecureIP, d.TargetIP});
  gw->UpdateVDev(entries);
  logging::Debugf(kArea, "VDev NAT synced: {} devices", devices.size());
  return common::Ok();
}

bool Firewall::IsMasqueradeActive() const {
  std::lock_guard lock(gwMu_);
  return gateway_ && modeNAT_;
}

std::shared_ptr<windivfw::Gateway> Firewall::Gateway() const {
  std::lock_guard lock(gwMu_);
  return gateway_;
}

// ---- the process's firewall

Firewall& Default() {
  static Firewall fw;
  return fw;
}

void SetIPForwardingHook(std::function<common::Status(bool)> hook) {
  std::lock_guard lock(H().mu);
  H().ipForwarding = std::move(hook);
}

void SetProxyPortSource(std::function<int()> source) {
  std::lock_guard lock(H().mu);
  H().proxyPort = std::move(source);
}

void SetupRecorded(bool up, const std::string& step) {
  auto& fw = Default();
  const auto st = step == "start-up set-up" ? fw.SetupFirewallStartup(up) : fw.SetupFirewall(up);
  if (!st.ok()) logging::Errorf(kArea, "Firewall {} failed: {}", step, st.Message());
}

void FirewallShutdown(bool keepRules) {
  if (auto st = Default().Shutdown(keepRules); !st.ok()) logging::Errorf(kArea, "Firewall shutdown failed: {}", st.Message());
}

}  // namespace lumarest::firewall
