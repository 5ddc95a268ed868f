#pragma once
// The screens' requests to the agent: one request each, the reply turned into typed values with
// a safe fallback. Fetchers never print.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "intern/common/result.h"
#include "intern/models/app-state.h"
#include "intern/models/config.h"
#include "intern/models/exchange-records.h"
#include "intern/models/peer-state.h"
#include "intern/rpcclient/client.h"

namespace lumarest::screens {

// The request client of the screens: the process's injected client (client/agent-client.h).
void SetClient(std::shared_ptr<rpcclient::ClientInterface> client);
rpcclient::ClientInterface& Client();

// The status words and whether the agent answered with them.
std::pair<models::AppState, bool> GetAppState();

struct AllTrafficInfo {
  std::string state;
  std::string gateway;
};
AllTrafficInfo GetAllTraffic();

common::Result<models::Config> GetConfigFromDaemon();
std::vector<models::Peer> GetCurrentPeers();
std::vector<models::Peer> GetCurrentServers();
std::map<std::string, models::PeerState> GetPeersStateMap();

// One entry of the proxy as "Daemon.GetCloakEndpoints" lists it.
struct ProxyEntry {
  int localPort = 0;
  std::string endpoint, guid, name;
  bool cloaked = false, registered = false;
  std::string lastSeen, observed, observedAge;
};
struct CloakInfo {
  std::map<std::string, std::string> endpoints;  // loopback port -> the peer's real endpoint
  std::map<std::string, bool> cloaked;
  std::vector<ProxyEntry> peerInfo;
  int proxyPort = 0;
  // Whether the reply carried the part at all: a proxy with no peers sends an empty one, an agent
  // without a running proxy none.
  bool hasEndpoints = false, hasPeerInfo = false;
};
CloakInfo GetCloakInfo();
// The reply of "Daemon.GetCloakEndpoints" read into the record; parts that do not decode count
// as not carried.
CloakInfo ParseCloakInfo(const rpcclient::Map& reply);

struct IDChecks {
  std::vector<models::IDCheckResult> rows;
  std::string reason;
  bool answered = false;  // false: the request failed or the reply held no list
};
IDChecks RunIDChecks();
struct ProbeChecks {
  std::vector<models::IDProbeResult> rows;
  std::string reason;
};
common::Result<ProbeChecks> RunProbeChecks();

// The agent's configuration, else the command line's own copy.
models::Config GetConfigForDisplay();

}  // namespace lumarest::screens
