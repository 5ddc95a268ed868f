// The agent's overall state: "Daemon.GetAgentState", "GetAppState", "GetConfig",
// "GetLocalEndpoint" and "Version". None of them sends the bearer token, the WireGuard private
// key or a preshared key.
#include <exception>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "cmd/lumarest/daemon/methods/methods-device.h"
#include "cmd/lumarest/daemon/methods/methods-sources.h"
#include "intern/config/paths.h"
#include "intern/models/app-state.h"
#include "intern/models/config-manager.h"
#include "intern/models/json-record.h"
#include "intern/models/peer-state.h"
#include "intern/rpcclient/secrets.h"
#include "intern/wireguard/peer-cache.h"
#include "intern/wireguard/tunnel.h"

namespace lumarest::daemonmethods {

using rpcclient::Map;

namespace {

// The token, the private key and every webhook's key: all that the field tables mark secret.
// The reply's own encoding withholds them again; a JSON text must be stripped before it is made.
models::Config ShareableConfig(models::Config cfg) {
  rpcclient::ClearSecrets(cfg);
  return cfg;
}

// The configuration's parts of the answer, made once per published configuration: the largest
// part of the answer and the one that changes least, so its answer text is kept with it.
struct SharedConfigParts {
  std::shared_ptr<const models::Config> source;
  rpcclient::Value config;  // source without its secrets
  rpcclient::Value peers;   // its peers
};

SharedConfigParts ConfigParts() {
  static std::mutex mu;
  static SharedConfigParts* kept = new SharedConfigParts();  // outlives every request task
  auto snapshot = models::GetConfigSnapshot();
  std::lock_guard lock(mu);
  if (kept->source != snapshot) {
    auto shareable = std::make_shared<const models::Config>(ShareableConfig(*snapshot));
    kept->config = rpcclient::SharedValue(shareable);
    kept->peers = rpcclient::SharedValue(
        std::shared_ptr<const std::vector<models::Peer>>(shareable, &shareable->Wireguard.Peers));
    kept->source = std::move(snapshot);
  }
  return *kept;
}

// The peer states' part, kept while the store is unchanged, with its answer text as above.
rpcclient::Value PeerStatesPart() {
  static std::mutex mu;
  static auto* kept = new std::pair<std::shared_ptr<const std::map<std::string, models::PeerState>>,
                                    rpcclient::Value>();  // outlives every request task
  auto snapshot = models::GetPeerStateManager().SharedSnapshot();
  std::lock_guard lock(mu);
  if (kept->first != snapshot) {
    kept->second = rpcclient::SharedValue(snapshot);
    kept->first = std::move(snapshot);
  }
  return kept->second;
}

common::Result<Map> GetAgentState(const Map&, const platform::PipeCaller&) {
  const Sources& src = CurrentSources();
  const SharedConfigParts parts = ConfigParts();
  const models::Config& cfg = *parts.source;
  const auto wg = wireguard::GetWgPeersCache();
  Map reply;
  reply["Authenticated"] = cfg.Authenticated;
  // Present because the desktop program looks for it; the token itself stays in the agent.
  reply["AuthToken"] = std::string();
  reply["AppState"] = models::GetAppStateManager().GetState();
  MarkAliveOnWireGuard(cfg.Wireguard.Peers, wg);
  reply["Peers"] = parts.peers;
  AllTrafficState at = src.allTraffic(cfg);
  reply["Config"] = parts.config;
  // PeerView never copies a preshared key.
  reply["WgPeers"] = DevicePeerViews(wg);
  reply["PeersStatus"] = PeerStatesPart();
  reply["AllTraffic"] = at.state;
  reply["AllTrafficGateway"] = at.gateway;
  reply["AllTrafficSignIn"] = src.signInPage();
  return reply;
}

common::Result<Map> GetAppState(const Map&, const platform::PipeCaller&) {
  auto& app = models::GetAppStateManager();
  app.SetAgent("Running");  // an agent that answers is running
  app.SetTunnel(wireguard::GetTunnelStatus());
  return Map{{"AppState", app.GetState()}};
}

common::Result<Map> GetConfig(const Map&, const platform::PipeCaller&) {
  try {
    return Map{{"config", models::json::ToText(ShareableConfig(models::GetConfigCopy()), -1)}};
  } catch (const std::exception& e) {
    return common::Error(std::string("error marshalling config: ") + e.what());
  }
}

common::Result<Map> GetLocalEndpoint(const Map&, const platform::PipeCaller&) {
  const Sources& src = CurrentSources();
  models::Config cfg = models::GetConfigCopy();
  Map reply;
  auto device = ReadDevice(config::WgInterface());
  std::string endpoint, error;
  if (!device) {
    error = device.error().Message();
  } else if (auto addr = src.outboundAddress(); !addr) {
    error = addr.error().Message();
  } else {
    endpoint = *addr + ":" + std::to_string(device->ListenPort);
  }
  reply["Endpoint"] = endpoint;
  reply["Error"] = error;
  reply["PublicPort"] = static_cast<std::int64_t>(src.proxyPort());
  reply["AutoAssigned"] = cfg.Wireguard.ListenPort.empty();
  if (cfg.Wireguard.Self) {
    reply["Observed"] = cfg.Wireguard.Self->Endpoint;
    reply["Pinned"] = !cfg.Wireguard.Self->PublicEndpoint.empty();
  }
  return reply;
}

common::Result<Map> Version(const Map&, const platform::PipeCaller&) {
  return Map{{"Version", config::BuildVersion},
             {"Build", config::BuildNumber},
             {"NodeType", config::BuildNodeType},
             {"AccountID", models::GetConfigSnapshot()->AccountID}};
}

}  // namespace

void RegisterStateMethods(daemonrpc::MethodTable& methods) {
  client::RegisterViewKinds();
  methods.Register("Daemon.GetAgentState", GetAgentState);
  methods.Register("Daemon.GetAppState", GetAppState);
  methods.Register("Daemon.GetConfig", GetConfig);
  methods.Register("Daemon.GetLocalEndpoint", GetLocalEndpoint);
  methods.Register("Daemon.Version", Version);
}

}  // namespace lumarest::daemonmethods
