#include "cmd/lumarest/screens/fetchers.h"

#include <nlohmann/json.hpp>


#include "intern/client/agent-client.h"
#include "intern/client/views.h"
#include "intern/common/bounded-json.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/rpcclient/codec.h"

namespace lumarest::screens {

using rpcclient::Map;

namespace {
std::string KindText(const Map& reply, const std::string& key) {
  auto it = reply.find(key);
  if (it == reply.end()) return "<nil>";
  auto kind = rpcclient::KindOf(it->second);
  return kind ? *kind : "unknown";
}

common::Result<Map> Call(const std::string& method) {
  client::RegisterViewKinds();
  return Client().ElevateCallAgent(method, {});
}

std::string TextOr(const Map& m, const std::string& key) {
  auto* v = rpcclient::Get<std::string>(m, key);
  return v ? *v : std::string();
}
}  // namespace

void SetClient(std::shared_ptr<rpcclient::ClientInterface> c) { client::SetInjectedRPCClient(std::move(c)); }

rpcclient::ClientInterface& Client() { return *client::InjectedRPCClient(); }

std::pair<models::AppState, bool> GetAppState() {
  auto reply = Call("Daemon.GetAppState");
  if (!reply) {
    logging::Debugf("cli", "GetAppState RPC error: {}", reply.error().Message());
    return {models::AppState{"", "", "", "", "", ""}, false};
  }
  auto* st = rpcclient::Get<models::AppState>(*reply, "AppState");
  if (!st) {
    logging::Debugf("cli", "Error: could not get app state");
    return {models::AppState{"", "", "", "", "", ""}, false};
  }
  return {*st, true};
}

AllTrafficInfo GetAllTraffic() {
  auto reply = Call("Daemon.GetAllTraffic");
  if (!reply) return {};
  return {TextOr(*reply, "State"), TextOr(*reply, "Gateway")};
}

common::Result<models::Config> GetConfigFromDaemon() {
  auto reply = Call("Daemon.GetConfig");
  if (!reply) return reply.error();
  auto* text = rpcclient::Get<std::string>(*reply, "config");
  if (!text) return common::Error("invalid config response from daemon");
  models::Config cfg;
  if (auto st = models::DecodeConfig(*text, cfg); !st.ok())
    return common::Error("failed to unmarshal config: " + st.Message());
  return cfg;
}

std::vector<models::Peer> GetCurrentPeers() {
  auto reply = Call("Daemon.GetCurrentPeers");
  if (!reply) return {};
  auto* peers = rpcclient::Get<std::vector<models::Peer>>(*reply, "Peers");
  return peers ? *peers : std::vector<models::Peer>{};
}

std::vector<models::Peer> GetCurrentServers() {
  auto reply = Call("Daemon.GetCurrentServers");
  if (!reply) {
    logging::Debugf("cli", "GetCurrentServers RPC error: {}", reply.error().Message());
    return {};
  }
  auto* servers = rpcclient::Get<std::vector<models::Peer>>(*reply, "Servers");
  if (!servers) {
    logging::Debugf("cli", "GetCurrentServers type assertion failed, got type: {}", KindText(*reply, "Servers"));
    return {};
  }
  return *servers;
}

std::map<std::string, models::PeerState> GetPeersStateMap() {
  auto reply = Call("Daemon.GetPeersStateMap");
  if (!reply) return {};
  auto* m = rpcclient::Get<std::map<std::string, models::PeerState>>(*reply, "PeerStateMap");
  return m ? *m : std::map<std::string, models::PeerState>{};
}

namespace {
template <typename T>
bool DecodeJsonText(const Map& reply, const std::string& key, T& out) {
  auto* text = rpcclient::Get<std::string>(reply, key);
  if (!text) return false;
  auto parsed = common::ParseJson(*text, {.maxBytes = common::kMaxPipeFrameJson});
  if (!parsed) return false;
  try {
    out = parsed->get<T>();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string Str(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool Flag(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}
}  // namespace

CloakInfo GetCloakInfo() {
  auto reply = Call("Daemon.GetCloakEndpoints");
  if (!reply) return {};
  return ParseCloakInfo(*reply);
}

CloakInfo ParseCloakInfo(const Map& reply) {
  CloakInfo info;
  nlohmann::json endpoints;
  if (DecodeJsonText(reply, "Endpoints", endpoints) && (endpoints.is_object() || endpoints.is_null())) {
    info.hasEndpoints = true;
    if (!DecodeJsonText(reply, "Endpoints", info.endpoints)) info.endpoints.clear();
  }
  if (!DecodeJsonText(reply, "Cloaked", info.cloaked)) info.cloaked.clear();
  nlohmann::json list;
  if (DecodeJsonText(reply, "PeerInfo", list) && (list.is_array() || list.is_null())) {
    info.hasPeerInfo = true;
    for (const auto& e : list) {
      if (!e.is_object()) continue;
      ProxyEntry p;
      if (auto it = e.find("localPort"); it != e.end() && it->is_number_integer()) p.localPort = it->get<int>();
      p.endpoint = Str(e, "endpoint");
      p.guid = Str(e, "guid");
      p.name = Str(e, "name");
      p.cloaked = Flag(e, "cloaked");
      p.registered = Flag(e, "registered");
      p.lastSeen = Str(e, "lastSeen");
      p.observed = Str(e, "observed");
      p.observedAge = Str(e, "observedAge");
      info.peerInfo.push_back(std::move(p));
    }
  }
  if (auto* port = rpcclient::Get<std::int64_t>(reply, "ProxyPort")) info.proxyPort = static_cast<int>(*port);
  return info;
}

IDChecks RunIDChecks() {
  client::RegisterViewKinds();
  auto reply = Client().ElevateCallAgentWithTimeout("Daemon.RunIDChecks", {}, std::chrono::seconds(10));
  if (!reply) return {};
  auto* rows = rpcclient::Get<std::vector<models::IDCheckResult>>(*reply, "IDChecks");
  if (!rows) return {};
  return {*rows, TextOr(*reply, "Reason"), true};
}

common::Result<ProbeChecks> RunProbeChecks() {
  client::RegisterViewKinds();
  auto reply = Client().ElevateCallAgentWithTimeout("Daemon.RunProbeChecks", {}, std::chrono::seconds(30));
  if (!reply) return common::Error("RPC error: " + reply.error().Message());
  auto* rows = rpcclient::Get<std::vector<models::IDProbeResult>>(*reply, "ProbeChecks");
  if (!rows) return common::Error("type assertion failed (got " + KindText(*reply, "ProbeChecks") + ")");
  return ProbeChecks{*rows, TextOr(*reply, "Reason")};
}

models::Config GetConfigForDisplay() {
  auto cfg = GetConfigFromDaemon();
  if (cfg) return std::move(*cfg);
  return models::GetConfigManagerClient().GetConfigCopyClient();
}

}  // namespace lumarest::screens
