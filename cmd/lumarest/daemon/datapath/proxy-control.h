#pragma once
// The agent's control of its one UDP proxy: started while the tunnel runs, WireGuard moved to an
// internal port behind it, peers registered at every sync and WireGuard pointed at their loopback
// ports, re-ported when handshakes stall, stopped with WireGuard's port given back. The proxy's
// saved port hints (proxy-state.json) live here too.
//
// Every operation runs under proxyMu, which is taken before any lock of the proxy and before
// ConfigLock, never inside either.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/models/config.h"
#include "intern/platform/udp.h"
#include "pkg/connproxy/proxy.h"

namespace lumarest::daemon::datapath {

// What the proxy control calls in components that plug in at start (the TLS tunnel control and
// the all-traffic bypass); an unset member does nothing.
struct ControlHooks {
  std::function<void(const models::Config&)> syncTLSTunnel;
  std::function<void()> stopTLSTunnel;
  // Stops the legs without joining them; the answer joins (see RetireTLSTunnel).
  std::function<std::function<void()>()> retireTLSTunnel;
  std::function<void(const std::vector<std::string>&)> bypassDest;
  platform::SocketControl bypassDialControl;
  std::function<bool()> isBypassActive;
};
void SetControlHooks(ControlHooks hooks);
// Changes some hooks and keeps the others, for components that plug in one after another.
void UpdateControlHooks(const std::function<void(ControlHooks&)>& change);

// Ensures or stops the proxy for the configuration (a proxy whose read loop or timer died is
// rebuilt); with full, also applies the endpoints (into cfg), saves the state and syncs the TLS
// legs. Names are looked up before proxyMu is taken.
void SyncProxyState(models::Config& cfg, bool full);
// Without the endpoints: the record is only read.
void SyncProxyState(const models::Config& cfg);
// Registers the hub and the online peers and rewrites their endpoints in cfg to loopback ones.
void ApplyProxyEndpoints(models::Config& cfg);
// The endpoint WireGuard must use for a peer the hub just announced.
std::string UpdateProxyPeerEndpoint(const models::Peer& peer);
void ClearProxyPeerObservation(const std::string& guid);
// Moves the public socket to a new port; "proxy not running" without a proxy.
common::Result<int> RePortProxy();
// Stops the TLS legs and the proxy after saving its state; WireGuard gets its port back.
void StopProxy();

// proxy-state.json: saved from the running proxy, loaded as port hints when one starts.
void SaveProxyState();

std::shared_ptr<connproxy::Proxy> GetProxy();
int ProxyPort();
// The same without proxyMu, for holders of the configuration lock (which comes after proxyMu).
int ProxyPortUnlocked();
// The public port as last handed to the packet gateway; kept after the proxy stops.
int ProxyPublicPort();
// The hub's real endpoint last registered with the proxy ("ip:port").
std::string HubProxyEndpoint();
std::shared_ptr<connproxy::ProbeChannel> GetProxyProbeResults();
// Keyed by loopback port in decimal; none while no proxy runs.
std::optional<std::map<std::string, std::string>> GetProxyEndpoints();
std::optional<std::map<std::string, bool>> GetProxyCloaked();
std::vector<connproxy::PeerStatus> GetProxyPeerInfo();
// The three tables above as JSON texts, for the status requests; none while no proxy runs.
struct ProxyTablesJSON {
  std::string endpoints;  // {"<loopback port>": "ip:port"}
  std::string cloaked;    // {"<loopback port>": true}
  std::string peerInfo;   // [PeerStatus...]
};
std::optional<ProxyTablesJSON> GetProxyTablesJSON();

// A peer's candidate endpoints, best first.
std::vector<std::string> BuildPeerCandidates(const models::Config& cfg, const models::Peer& peer);
// The address (with or without a port) lies in the overlay network or in a gateway route's
// resolved addresses, so that sending to it would go through the tunnel.
bool IsTunnelRouted(const models::Config& cfg, std::string_view address);

// Tests: proxies get this clock and listen function; Reset stops a running proxy without saving
// and forgets every piece of state, the probe channel included.
struct ProxyTestSeams {
  std::shared_ptr<common::Clock> clock;
  connproxy::Proxy::ListenFunc listen;
  std::shared_ptr<connproxy::Transform> transform;
};
void SetProxyTestSeams(ProxyTestSeams seams);
void ResetProxyControlForTest();

}  // namespace lumarest::daemon::datapath
