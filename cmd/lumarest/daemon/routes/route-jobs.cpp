#include "cmd/lumarest/daemon/routes/route-jobs.h"

#include "cmd/lumarest/daemon/routes/all-traffic-pause.h"
#include "intern/dnsrelay/dnsrelay.h"
#include "intern/logging/logging.h"
#include "intern/relay/relay-routes.h"
#include "intern/relay/stopgap.h"
#include "intern/routes/routes.h"

namespace lumarest::daemon::tunnel {

std::mutex allTrafficMu;

void UpdateAllTrafficPause(bool forcePortalCheck) { daemonroutes::AgentPause().UpdatePause(forcePortalCheck); }
void UpdateAllTrafficPauseLocked(bool forcePortalCheck) {
  daemonroutes::AgentPause().UpdatePauseLocked(forcePortalCheck);
}
void UpdateRelayRoutes(const models::Config& cfg) { relay::UpdateRelayRoutes(cfg); }
void CleanupRoutes(const models::Config& cfg) { relay::CleanupRoutes(cfg); }
void UpdateIPv6Blocks(const models::Config& cfg) { relay::UpdateIPv6Blocks(cfg); }
void CleanupIPv6Blocks() { relay::CleanupIPv6Blocks(); }
void DNSRelayEnsure(const std::string& address, bool enable) { dnsrelay::Ensure(address, enable); }
void CleanupOrphanedRoutes(models::Config& live) { (void)routes::CleanupOrphanedRoutes(live); }
void RefreshRoutes(models::Config& live) { routes::RefreshRoutes(live); }

}  // namespace lumarest::daemon::tunnel

namespace lumarest::daemonroutes {

void RegisterAllTrafficMethods(daemonrpc::MethodTable& methods) { AgentPause().RegisterMethods(methods); }

}  // namespace lumarest::daemonroutes
