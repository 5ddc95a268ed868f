#pragma once
// The agent's status methods ("Daemon.GetAgentState" and the peer, proxy and WireGuard views),
// and the facts they read from components that plug in at start. The WireGuard device and its
// peer cache are read through the WireGuard component itself (methods-device.h; tests fake its
// device-control client). Any other source left unset answers as if its component were idle: no
// proxy, no all-traffic route in use.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "intern/client/views.h"
#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/models/config.h"
#include "intern/wireguard/device.h"

namespace lumarest::daemonmethods {

// The proxy's tables while it runs, each already JSON text.
struct ProxyTables {
  std::string endpoints;  // {"<local port>": "ip:port"}
  std::string cloaked;    // {"<local port>": true}
  std::string peerInfo;   // [PeerStatus...]
};

struct AllTrafficState {
  std::string state;    // "", "home", "paused", "portal", "on", "unreachable"
  std::string gateway;  // the gateway peer's name, or the route's gateway text
};

struct Sources {
  // The host's outbound source address (for the local endpoint); unset: the WireGuard
  // component's answer.
  std::function<common::Result<std::string>()> outboundAddress;
  std::function<int()> proxyPort;
  std::function<std::optional<ProxyTables>()> proxyTables;
  std::function<AllTrafficState(const models::Config&)> allTraffic;
  std::function<std::string()> signInPage;
  std::shared_ptr<common::Clock> clock;
};

// Start-up and tests; unset members fall back to the idle answers.
void SetSources(Sources sources);
const Sources& CurrentSources();

// The configured peers, after refreshing their WireGuard-alive flags in the peer-state store.
std::vector<models::Peer> CalcCurrentPeers();
// The refresh alone, from peers and a device-peer cache the caller has read already.
void MarkAliveOnWireGuard(const std::vector<models::Peer>& peers,
                          const std::map<std::string, wireguard::DevicePeer>& wg);

// Registers every method of this component on the agent's table (DaemonMethods); the service
// calls it once before it starts the request server.
void RegisterDaemonMethods();
// Registers the methods of this component on a table.
void RegisterStateMethods(daemonrpc::MethodTable& methods);
void RegisterViewMethods(daemonrpc::MethodTable& methods);

}  // namespace lumarest::daemonmethods
