#pragma once
// What the service, the sync and the shutdown call in the subsystems that are not part of this
// build yet: the datapath, signalling, the LAN gateway and firewall, the tunnel and host network,
// and the agent's upkeep. Each stand-in logs its call and does nothing else; the real component
// replaces it when it lands, keeping the name and the call site. Real already: the tunnel
// operations, the Internet check, the network wait and the network profile.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "cmd/lumarest/daemon/connection/peer-tests.h"
#include "cmd/lumarest/daemon/connection/special-peers.h"
#include "cmd/lumarest/daemon/datapath/port-roll.h"
#include "cmd/lumarest/daemon/datapath/proxy-control.h"
#include "cmd/lumarest/daemon/datapath/tls-tunnel.h"
#include "cmd/lumarest/daemon/datapath/tunnel-id.h"
#include "cmd/lumarest/daemon/network/all-traffic.h"
#include "cmd/lumarest/daemon/routes/route-jobs.h"
#include "intern/accessctl/accessctl.h"
#include "cmd/lumarest/daemon/upkeep/upkeep.h"
#include "cmd/lumarest/daemon/vdev/reconcile.h"
#include "intern/common/channel.h"
#include "intern/common/result.h"
#include "intern/firewall/firewall.h"
#include "intern/models/config.h"
#include "intern/models/test-mode.h"
#include "intern/peerstate/peerstate.h"
#include "intern/signal/signal.h"

namespace lumarest::daemon {

// ---- peer signalling and connection testing
namespace signalling {

// The signal channel is built (intern/signal); its hooks are set by the service at every start.
using signal::BroadcastOnline;
using signal::ConnectOnce;
using signal::GetHooks;
using signal::Hooks;
using signal::IsConnected;
using signal::Ping;
using signal::SetHooks;
using signal::StartSignalClient;
using signal::StopSignalClient;
using peerstate::CalcPeersOnlineState;

}  // namespace signalling

// ---- LAN gateway, firewall and virtual devices
namespace gateway {

// The firewall and the access lists are built (intern/firewall, intern/accessctl).
using accessctl::UpdateACLs;
using firewall::FirewallShutdown;
using firewall::SetupRecorded;

// The virtual devices are built (cmd/lumarest/daemon/vdev).
using daemonvdev::PublishedDeviceCount;
using daemonvdev::ReconcileVDevs;

}  // namespace gateway

// ---- tunnel, routing and host network
namespace tunnel {

bool GetTunnelState();
common::Status WireguardTunnelStart();
void WireguardTunnelStop();
void WGCheckAddress(const models::Config& cfg);
void WGConfigUpdate(const models::Config& cfg);
void WGRoutesUpdate(const models::Config& cfg);
void NudgeWireGuard(const std::string& tunnelAddress);
bool IsInternetUp();
bool WaitForNetwork(std::chrono::seconds limit, std::stop_token stop = {});
common::Status SetNetworkProfile(const std::string& wgInterface, const std::string& category);

// Serialises every change of all-traffic, pause and route state.
extern std::mutex allTrafficMu;

}  // namespace tunnel

// ---- the agent's own upkeep, login, identity and pending fields
namespace upkeep {

void ReconcileIdentity();
void ApplyEnvEnrollment();
void PostPendingFields(const models::Config& cfg);
std::string CurrentLocalEndpoint();
void TestModesShutdown();
void SetRestoreRoutingFunc(models::RestoreRoutingFunc fn);

}  // namespace upkeep

}  // namespace lumarest::daemon
