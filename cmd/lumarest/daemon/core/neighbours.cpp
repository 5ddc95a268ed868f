#include "cmd/lumarest/daemon/core/neighbours.h"

#include "cmd/lumarest/daemon/account/account-download.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/wireguard/device-ops.h"
#include "intern/wireguard/host-net-query.h"
#include "intern/wireguard/routes.h"
#include "intern/wireguard/tunnel.h"

namespace lumarest::daemon {

namespace {
void Called(std::string_view area, std::string_view what) { logging::Debugf(area, "{} (not in this build)", what); }
}  // namespace

namespace signalling {

void ResetPeersState() { Called("conn", "ResetPeersState"); }
void RestoreExpiredTestModes(const std::map<std::string, models::TestModeRoutingState>&) {
  Called("conn", "restoreExpiredTestModes");
}
void CalcPeersOnlineState() { Called("conn", "CalcPeersOnlineState"); }

}  // namespace signalling

namespace gateway {

void SetupRecorded(bool, const std::string& step) { Called("firewall", "firewall " + step); }
void FirewallShutdown() { Called("firewall", "firewall shutdown"); }
void UpdateACLs(const models::Config&) { Called("acl", "UpdateACLs"); }
void IPForwardingEnable(bool) { Called("netwk", "IPForwardingEnable"); }
void ReconcileVDevs(const models::Config&) { Called("daemon", "reconcileVDevs"); }
std::size_t PublishedDeviceCount() { return 0; }

}  // namespace gateway

namespace tunnel {

bool GetTunnelState() { return wireguard::GetTunnelState(); }
common::Status WireguardTunnelStart() { return wireguard::WireguardTunnelStart(); }
void WireguardTunnelStop() {
  if (auto st = wireguard::WireguardTunnelStop(); !st.ok())
    logging::Errorf("wireguard", "WireguardTunnelStop: {}", st.Message());
}
void WGCheckAddress(const models::Config& cfg) {
  if (auto st = wireguard::WGCheckAddress(cfg); !st.ok())
    logging::Errorf("wireguard", "WGCheckAddress: {}", st.Message());
}
void WGConfigUpdate(const models::Config& cfg) {
  if (auto st = wireguard::WGConfigUpdate(cfg); !st.ok())
    logging::Errorf("wireguard", "WGConfigUpdate: {}", st.Message());
}
void WGRoutesUpdate(const models::Config& cfg) { wireguard::WGRoutesUpdate(cfg); }
void NudgeWireGuard(const std::string& tunnelAddress) { wireguard::NudgeWireGuard(tunnelAddress); }
bool IsInternetUp() { return wireguard::IsInternetUp(); }
bool WaitForNetwork(std::chrono::seconds limit) { return wireguard::WaitForNetwork(static_cast<int>(limit.count())); }
common::Status SetNetworkProfile(const std::string& wgInterface, const std::string& category) {
  return wireguard::SetNetworkProfile(wgInterface, category == "Public");
}

}  // namespace tunnel

namespace upkeep {

void WatchNetwork(std::stop_token) { Called("netwk", "watchNetwork"); }
void ReconcileLocal() { Called("daemon", "reconcileLocal"); }
void TriggerAllHandshakes() { Called("wireguard", "triggerAllHandshakes"); }
bool SignalHubConnect() {
  using namespace std::chrono_literals;
  auto cfg = models::GetConfigManager().GetConfigCopy();
  if (cfg.SignalHub.empty()) return false;
  if (!signal::ConnectOnce()) {
    logging::Debugf("hubconnect", "signal connection failed");
    return false;
  }
  if (auto st = signal::SendHubConnect(cfg.Wireguard.PublicKey, cfg.GUID, cfg.NodeName, cfg.AccountID); !st.ok()) {
    logging::Warnf("signal", "send hub_connect failed: {}", st.Message());
    return false;
  }
  auto r = signal::WaitForHubReady(10s);
  if (!r) {
    logging::Warnf("signal", "wait for hub_ready failed: {}", r.error().Message());
    return false;
  }
  if (!r->success) {
    logging::Warnf("signal", "hub_ready success=false");
    return false;
  }
  auto& cm = models::GetConfigManager();
  models::Config* live = cm.GetConfigInstance();
  common::Status saved;
  {
    std::unique_lock lock(models::ConfigLock);
    if (!r->nodeID.empty()) live->NodeID = r->nodeID;
    if (!r->secureIP.empty()) live->Wireguard.SecureIP = r->secureIP;
    if (!r->hubEndpoint.empty() && !r->hubPublicKey.empty() && !r->hubSecureIP.empty()) {
      if (live->Wireguard.Servers.empty()) live->Wireguard.Servers.emplace_back();
      auto& hub = live->Wireguard.Servers.front();
      hub.SecureIP = r->hubSecureIP;
      hub.Endpoint = r->hubEndpoint;
      hub.PublicKey = r->hubPublicKey;
      if (hub.AllowedIPs.empty()) hub.AllowedIPs = r->hubSecureIP + "/32";
    }
    if (!r->network.empty()) live->Wireguard.Network = r->network;
    saved = cm.SaveWhileLocked();
  }
  if (!saved.ok()) logging::Warnf("signal", "save after hub_connect failed: {}", saved.Message());
  logging::Debugf("signal", "signal hub_connect succeeded");
  return true;
}
std::string CurrentLocalEndpoint() { return AgentLocalEndpoint(); }
void TestModesShutdown() { models::GlobalTestModeManager().Shutdown(); }
void SetRestoreRoutingFunc(models::RestoreRoutingFunc fn) { models::GlobalTestModeManager().SetRestoreRoutingFunc(std::move(fn)); }

}  // namespace upkeep

}  // namespace lumarest::daemon
