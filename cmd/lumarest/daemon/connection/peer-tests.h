#pragma once
// The connection tests as the agent runs them: the orchestrator and the per-sync check wired to
// the proxy, the WireGuard device, the peer-state store and the signal channel.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "cmd/lumarest/daemon/connection/connection-check.h"
#include "cmd/lumarest/daemon/connection/orchestrator.h"
#include "intern/common/clock.h"
#include "intern/models/config.h"
#include "intern/models/peer-state.h"
#include "pkg/connproxy/probe-waiters.h"

namespace lumarest::daemon::signalling {

// The tester's options.
struct ConnectivityTester {
  std::chrono::milliseconds timeout{2000};
  bool suppressCoprobe = false;
};

// What the agent plugs in: the counter-test after an inbound probe, the signal channel's test
// calls and tunnel pings. Empty members: the channel counts as down, no counter-test, no ping.
struct ConnectionHooks {
  std::function<void(const models::Peer&)> ProbeSinglePeer;
  std::function<bool()> SignalConnected;
  std::function<bool(const std::string& nodeID, const std::string& testType, std::chrono::milliseconds timeout)>
      RequestBilateralTest;
  std::function<bool(const std::string& nodeID, const std::string& testType)> NotifyTestSuccess;
  std::function<void(const std::string& tunnelAddress)> TunnelPing;
  // The service's exit: running tests end their waits and start nothing new.
  std::stop_token Exit;
};
void SetConnectionHooks(ConnectionHooks hooks);

// An orchestrator over the store with the agent's tester, configurator and device.
std::unique_ptr<connection::ConnectionOrchestrator> NewConnectionOrchestrator(models::PeerStateManager& store,
                                                                              const ConnectivityTester& options = {});

// One test of one peer on the process's store (not saved).
void TestPeerConnection(const ConnectivityTester& tester, const std::string& wgInterface, const models::Peer& peer);
// The sync's check on a shared record (not null); the caller reads and clears its first-sync flag.
void ConnectionCheck(const std::shared_ptr<const models::Config>& cfg, bool firstSyncAfterTunnelStart);
// The relay hosts of the last check, as one whole list.
connection::PeerList RelayHosts();
// Ends running tests' waits and the probe dispatcher with its handlers.
void ShutdownConnectionTests();
// The probe dispatcher's waiters (the dispatcher started on first use); null when none runs.
std::shared_ptr<connproxy::ProbeWaiters> AgentProbeWaiters();
// The running proxy as the tester sees it; null when none runs.
std::shared_ptr<connection::TesterProxy> AgentTesterProxy();

// A test of a peer that the signal channel announced, saved; while it is not Direct, up to three
// more, 10 s apart, each with the peer's current record (none left: stop).
struct SignalProbeDeps {
  std::shared_ptr<common::Clock> clock;
  std::stop_token stop;
  std::function<void(const models::Peer&)> test;
  std::function<void()> save;
  std::function<bool(const std::string& nodeID)> isDirect;
  std::function<std::optional<models::Peer>(const std::string& nodeID)> currentPeer;
};
inline constexpr std::chrono::seconds kSignalProbeRetrySpacing{10};
inline constexpr int kSignalProbeRetries = 3;
void ProbeSinglePeerFromSignal(const models::Peer& peer, const SignalProbeDeps& deps);
// The agent's deps on the process's store and configuration, with the given clock and exit.
SignalProbeDeps AgentSignalProbeDeps(std::shared_ptr<common::Clock> clock, std::stop_token exit);

}  // namespace lumarest::daemon::signalling
