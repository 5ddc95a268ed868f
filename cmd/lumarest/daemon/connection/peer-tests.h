#pragma once
// The per-peer connection test as the sync and the signal channel call it, until the orchestrator
// takes over: each peer tested on its own, the outcome stored and applied.
#include <chrono>
#include <functional>
#include <string>

#include "intern/models/config.h"

namespace lumarest::daemon::signalling {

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
};
void SetConnectionHooks(ConnectionHooks hooks);

// Tests one peer and stores its state (Local > Direct > Relayed > Dead), then applies it to the
// device. A peer without a GUID is left as it is.
void TestPeerConnection(const ConnectivityTester& tester, const std::string& wgInterface, const models::Peer& peer);
// Every online peer (hubs aside), one at a time; the states are saved.
void ConnectionCheck(const models::Config& cfg);
// Ends the probe dispatcher and its handlers.
void ShutdownConnectionTests();

}  // namespace lumarest::daemon::signalling
