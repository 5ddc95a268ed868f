#include "cmd/lumarest/daemon/upkeep/upkeep.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/netwk/dial.h"

namespace lumarest::daemon::upkeep {

HubConnectDeps DefaultHubConnectDeps() {
  return HubConnectDeps{
      .connectOnce = [] { return signal::ConnectOnce(); },
      .sendHubConnect =
          [](const std::string& key, const std::string& guid, const std::string& host, const std::string& account) {
            return signal::SendHubConnect(key, guid, host, account);
          },
      .waitForHubReady = [](common::Duration t) { return signal::WaitForHubReady(t); },
  };
}

bool signalHubConnect(const HubConnectDeps& d) {
  auto& cm = models::GetConfigManager();
  const auto cfgSnapshot = cm.GetConfigSnapshot();
  const models::Config& cfg = *cfgSnapshot;
  if (cfg.SignalHub.empty()) return false;
  if (!d.connectOnce()) {
    logging::Debugf("hubconnect", "signal connection failed");
    return false;
  }
  if (auto st = d.sendHubConnect(cfg.Wireguard.PublicKey, cfg.GUID, cfg.NodeName, cfg.AccountID); !st.ok()) {
    logging::Warnf("signal", "send hub_connect failed: {}", st.Message());
    return false;
  }
  auto r = d.waitForHubReady(10s);
  if (!r) {
    logging::Warnf("signal", "wait for hub_ready failed: {}", r.error().Message());
    return false;
  }
  if (!r->success) {
    logging::Warnf("signal", "hub_ready success=false");
    return false;
  }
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

bool SignalHubConnect() { return signalHubConnect(DefaultHubConnectDeps()); }

int triggerAllHandshakes(const models::Config& cfg, const DatagramSender& send) {
  int opened = 0;
  for (const auto& p : cfg.Wireguard.Peers) {
    if (p.SecureIP.empty()) continue;
    if (send(p.SecureIP, 1, "ping")) ++opened;
  }
  logging::Debugf("sync", "triggered handshakes for {} peers", opened);
  return opened;
}

void TriggerAllHandshakes() {
  triggerAllHandshakes(*models::GetConfigManager().GetConfigSnapshot(), SendDatagram);
}

}  // namespace lumarest::daemon::upkeep
