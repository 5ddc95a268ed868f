#pragma once
// What the service, the sync and the shutdown call for gateway routes, the all-traffic pause, the
// IPv6 stop-gap and the DNS relay. Each forwards to its component.
#include <mutex>
#include <string>

#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "intern/models/config.h"

namespace lumarest::daemon::tunnel {

void UpdateAllTrafficPause(bool forcePortalCheck);
void UpdateAllTrafficPauseLocked(bool forcePortalCheck);
void UpdateRelayRoutes(const models::Config& cfg);
void CleanupRoutes(const models::Config& cfg);
// Asks for an update of the IPv6 blocks, made on a task of its own (lookups and probes never run
// under the caller's locks); the clean-up at shutdown ends that task first.
void UpdateIPv6Blocks(const models::Config& cfg);
void CleanupIPv6Blocks();
void DNSRelayEnsure(const std::string& address, bool enable);
// Caller holds the configuration lock and saves.
void CleanupOrphanedRoutes(models::Config& live);
void RefreshRoutes(models::Config& live);

// Serialises every change of all-traffic, pause and route state.
extern std::mutex allTrafficMu;

}  // namespace lumarest::daemon::tunnel

namespace lumarest::daemonroutes {

// Registers "Daemon.PauseAllTraffic" and "Daemon.GetAllTraffic" of the agent's pause.
void RegisterAllTrafficMethods(daemonrpc::MethodTable& methods);

}  // namespace lumarest::daemonroutes
