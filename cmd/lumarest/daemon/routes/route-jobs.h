#pragma once
// What the service, the sync and the shutdown call for gateway routes, the all-traffic pause, the
// IPv6 stop-gap and the DNS relay. Each forwards to its component.
#include <mutex>
#include <memory>
#include <optional>
#include <string>

#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "intern/models/config.h"
#include "intern/routes/routes.h"
#include "intern/wireguard/host-net-portal.h"

namespace lumarest::daemon::tunnel {

void UpdateAllTrafficPause(bool forcePortalCheck);
// The portal check for a pause update about to be made under the all-traffic lock; taken before it.
std::optional<wireguard::PortalResult> CheckAllTrafficPortal(bool forcePortalCheck);
void UpdateAllTrafficPauseLocked(bool forcePortalCheck, const std::optional<wireguard::PortalResult>& checked);
void UpdateRelayRoutes(const models::Config& cfg);
void CleanupRoutes(const models::Config& cfg);
// Asks for an update of the IPv6 blocks, made on a task of its own (lookups and probes never run
// under the caller's locks); the clean-up at shutdown ends that task first.
void UpdateIPv6Blocks(const models::Config& cfg);
// A sync hands over the record it applied, shared.
void UpdateIPv6Blocks(std::shared_ptr<const models::Config> cfg);
void CleanupIPv6Blocks();
// Ends the background update and leaves the blocks in place (the tunnel outlives the agent).
void StopIPv6BlockUpdates();
void DNSRelayEnsure(const std::string& address, bool enable);
// The name lookups of a refresh, made on a copy without any lock.
routes::Resolved ResolveRouteNames(const models::Config& copy);
// Caller holds the configuration lock and saves.
void CleanupOrphanedRoutes(models::Config& live);
void RefreshRoutes(models::Config& live, const routes::Resolved& resolved);

// Serialises every change of all-traffic, pause and route state.
extern std::mutex allTrafficMu;

}  // namespace lumarest::daemon::tunnel

namespace lumarest::daemonroutes {

// Registers "Daemon.PauseAllTraffic" and "Daemon.GetAllTraffic" of the agent's pause.
void RegisterAllTrafficMethods(daemonrpc::MethodTable& methods);

}  // namespace lumarest::daemonroutes
