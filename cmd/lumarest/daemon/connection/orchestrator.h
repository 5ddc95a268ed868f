#pragma once
// How every peer is reached: runs the tester on it, turns the three results into one connection
// state, has the configurator put it on the device and keeps the peer's state record (back-off of
// the next direct attempt, timing of state changes). One orchestrator per run; everything it
// reaches comes in through OrchestratorDeps so that a whole run can be driven by fakes and a
// manual clock.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "cmd/lumarest/daemon/connection/tester.h"
#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/models/config.h"
#include "intern/models/peer-state.h"
#include "intern/wireguard/device.h"
#include "intern/wireguard/ipnet.h"

namespace lumarest::daemon::connection {

inline constexpr std::chrono::seconds kTestAllPeersDeadline{600};
inline constexpr std::chrono::seconds kRelayHostHandshakeAge{240};
inline constexpr std::chrono::seconds kNewRelayFirstDirectCheck{60};

// Workers for n regular peers: 16, 32, 64 or 128 by n / 4, but n itself (at least 4) when fewer.
int calculateConcurrentTests(int n);

// The NodeIDs whose TestPeerConnection runs now, whoever started it.
class TestsInFlight {
 public:
  // False when the NodeID was already there.
  bool TryAdd(const std::string& nodeID);
  void Remove(const std::string& nodeID);
  bool Contains(const std::string& nodeID) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> ids_;
};
// The one set of the process, shared by every orchestrator.
TestsInFlight& testsInFlight();

// Local when the local test passed, else Direct, Relayed, Dead.
models::ConnectionState DetermineState(const TestResult& r);

struct OrchestratorDeps {
  std::shared_ptr<common::Clock> clock;
  models::PeerStateManager* stateManager = nullptr;
  // The process-wide set unless a test brings its own.
  TestsInFlight* inFlight = nullptr;
  std::function<TestResult(const models::Peer&)> runTests;
  std::function<common::Status(const models::Peer&, models::ConnectionState, const std::vector<std::string>& routeIPs)>
      applyState;
  // Hubs and relay hosts.
  std::function<bool(const models::Peer&)> handleSpecialPeer;
  // The shared configuration record; null without a configuration manager.
  std::function<std::shared_ptr<const models::Config>()> configSnapshot;
  // The WireGuard peer cache's record of a public key; none when the cache does not know it.
  std::function<std::optional<wireguard::DevicePeer>(const std::string& publicKey)> cachedPeer;
  // The device's own record, read live; none when the device has no such peer.
  std::function<std::optional<wireguard::DevicePeer>(const std::string& publicKey)> devicePeer;
  std::function<common::Status(const std::string& publicKey, const std::vector<wireguard::IPNet>& nets)> setAllowedIPs;
  std::function<void(const std::string& guid)> resetPortRollBackoff;
  std::function<void(const std::string& guid)> disarmPortRoll;
  std::function<void(const std::string& tunnelAddress)> sendTunnelPing;
  // The service's exit: no new test starts, and a test cut short changes nothing.
  std::stop_token stop;
  common::Duration deadline = kTestAllPeersDeadline;
};

class ConnectionOrchestrator {
 public:
  // Members left empty do nothing (or find nothing).
  explicit ConnectionOrchestrator(OrchestratorDeps deps);

  // Relay hosts, then hubs, on this thread; every other peer on a pool of workers; this device
  // itself is skipped. Returns when every started test has finished; the peers must live until then.
  void TestAllPeers(const std::vector<const models::Peer*>& peers);
  void TestAllPeers(const std::vector<models::Peer>& peers);
  // At most one at a time per NodeID; the second caller returns at once.
  void TestPeerConnection(const models::Peer& peer);
  void updatePeerState(const std::string& nodeID, models::ConnectionState state, bool alive);
  bool isSelfRelayHost() const;
  std::vector<std::string> getRouteIPsForPeer(const models::Peer& peer) const;
  // Changes rec in place: previous state, time of the change, session and first relay/direct times.
  void logStateTransition(const std::string& name, const std::string& publicKey, models::ConnectionState from,
                          models::ConnectionState to, models::PeerState& rec, common::TimePoint now) const;

 private:
  void testAsRelayHost(const models::Peer& peer, const models::PeerState& start, common::TimePoint now);
  models::PeerState readRecord(const models::Peer& peer, common::TimePoint now) const;

  OrchestratorDeps d_;
  // Read once per TestAllPeers: a copy of the whole configuration per peer would make a run
  // quadratic in the number of peers.
  std::optional<bool> selfRelayHost_;
};

bool isGatewayMatch(const models::Peer& peer, const std::string& gateway);

// "15:04" of the local clock.
std::string LocalHHMM(common::TimePoint t);

}  // namespace lumarest::daemon::connection
