#pragma once
// Hubs ("Server" peers) and relay hosts are probed, not tested: alive or not, and the allowed
// addresses that follow from it. Also the on-demand retest and the resets around it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "cmd/lumarest/daemon/connection/connection-config.h"
#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/models/config.h"
#include "intern/models/peer-state.h"
#include "intern/models/test-mode.h"
#include "pkg/connproxy/probe-waiters.h"

namespace lumarest::connproxy {
class Proxy;
}

namespace lumarest::daemon::signalling {

// False for a peer that is neither a relay host nor a "Server", and when applying its settings fails.
bool HandleSpecialPeer(const models::Peer& peer);

// Back-off reset, port-roll reset and a test of every peer matching the filter ("" = all).
void RunRetestTask(const std::string& filter);
// The same on a background task: a stop ends it between two peers.
void RunRetestTask(const std::string& filter, std::stop_token stop);
void ResetPeersBackoff(const std::string& filter);
// After the sync started the tunnel: every peer back to its own address, every record to be
// tested from scratch.
void ResetPeersState();
// The test-mode manager's restore hook: the peers of expired test modes go back on relay.
void RestoreExpiredTestModes(const std::map<std::string, models::TestModeRoutingState>& expired);

// ---- relay probes

struct RelayProbe {
  std::string Name;
  std::string Endpoint;
  bool OK = false;
  std::int64_t RTTms = 0;
  common::TimePoint FailingSince{};
  common::TimePoint Checked{};
};

void recordRelayProbe(const models::Peer& peer, const std::string& endpoint, bool ok, common::Duration rtt,
                      common::TimePoint at);
// Records checked within the window before now, by name.
std::vector<RelayProbe> currentRelayProbes(common::TimePoint now, common::Duration window);
// The last probe of that relay host failed at or after t.
bool relayProbeFailedSince(const std::string& nodeID, common::TimePoint t);
// The JSON list of the probes of the last 300 s; "null" when there are none.
std::string RelayStatusJSON(common::TimePoint now);
// RFC 3339 in the local zone with the fraction digits needed; the zero time is year 1 in UTC.
std::string LocalTimeText(common::TimePoint t);

// ---- what the hub and relay-host handling reaches

// The proxy's candidate addresses of a peer as one list: the preferred one first, not repeated after.
std::vector<std::string> FlatPeerCandidates(const connproxy::Proxy& proxy, const std::string& guid);

// The running proxy, as the probes and the path repair use it.
class SpecialProxy {
 public:
  virtual ~SpecialProxy() = default;
  virtual std::vector<std::string> GetPeerCandidates(const std::string& guid) = 0;
  virtual std::string GetEndpointByGUID(const std::string& guid) = 0;
  virtual common::Status SendProbe(const std::string& address, const connproxy::Nonce& nonce,
                                   const std::string& guid) = 0;
  // Unanswered handshake initiations and when the first was seen.
  virtual std::pair<int, common::TimePoint> HandshakeStall(const std::string& guid) = 0;
  // Moves the public socket to a new port.
  virtual common::Result<int> RePort() = 0;
  // Reopens the public socket on the same local address.
  virtual common::Status Rebind() = 0;
};

struct SpecialPeerEnv {
  std::shared_ptr<common::Clock> clock;
  // The shared configuration record; null: no configuration manager.
  std::function<std::shared_ptr<const models::Config>()> configSnapshot;
  models::PeerStateManager* peerStates = nullptr;
  // Null while no proxy runs.
  std::function<std::shared_ptr<SpecialProxy>()> proxy;
  // The probe dispatcher's waiters, the dispatcher started; null: no probe can be awaited.
  std::function<std::shared_ptr<connproxy::ProbeWaiters>()> probeWaiters;
  // The WireGuard peer cache's last handshake; the zero time when none is known.
  std::function<common::TimePoint(const std::string& publicKey)> lastHandshake;
  // The tunnel-identity check through the tunnel (2 s).
  std::function<bool(const models::Peer&)> tunnelIdentity;
  std::function<common::Status(const models::Peer&, const std::string& endpoint,
                               const std::vector<connection::Network>& allowed)>
      applyConfiguration;
  std::function<std::vector<std::string>(const models::Peer&)> routeIPsForGateway;
  // The relay hosts of the connection check.
  std::function<std::vector<models::Peer>()> relayHosts;
  std::function<bool()> signalConnected;
  std::function<common::TimePoint()> signalConnectedSince;
  std::function<void(const std::string& tunnelAddress)> tunnelPing;
  // The device's allowed addresses of one peer (restore of expired test modes).
  std::function<common::Status(const std::string& publicKey, const std::vector<wireguard::IPNet>& nets)>
      setAllowedIPs;
  // Changes the live configuration under ConfigLock and saves it.
  std::function<void(const std::function<void(models::Config&)>&)> modifyConfig;
  // The tests of a retest (the orchestrator's TestAllPeers); the peers stay valid until it returns.
  std::function<void(const std::vector<const models::Peer*>&, std::stop_token)> testAllPeers;
  std::chrono::milliseconds probeWait{5000};
};

// The agent's pieces that live above this component; what is left empty keeps its default
// (no probe waiters: no probe is awaited; no tunnel ping).
struct SpecialPeerHooks {
  std::function<std::shared_ptr<connproxy::ProbeWaiters>()> probeWaiters;
  std::function<void(const std::string& tunnelAddress)> tunnelPing;
  std::function<void(const std::vector<const models::Peer*>&, std::stop_token)> testAllPeers;
  std::function<std::vector<models::Peer>()> relayHosts;
};
void SetSpecialPeerHooks(SpecialPeerHooks hooks);

// Tests: the whole environment (null: back to the agent's own).
void SetSpecialPeerEnvForTest(std::shared_ptr<SpecialPeerEnv> env);
void ResetRelayProbesForTest();

// Internals, exposed for the retest and the tests.
std::shared_ptr<const SpecialPeerEnv> CurrentSpecialPeerEnv();
void probeSpecialPeer(const models::Peer& peer);
bool portRollAllowed(const std::string& guid, const std::string& name);
void nudgeAllPeers();
// Comma-separated words, lower-cased and trimmed, empty ones dropped.
std::vector<std::string> FilterWords(const std::string& filter);

}  // namespace lumarest::daemon::signalling
