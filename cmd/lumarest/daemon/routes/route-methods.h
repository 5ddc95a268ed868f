#pragma once
// The route requests of the command line and the desktop: validated and stored under the
// configuration lock, answered at once, made live on an owned task under the all-traffic lock.
#include <functional>
#include <string>
#include <vector>

#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "intern/common/result.h"
#include "intern/common/task.h"
#include "intern/models/config.h"

namespace lumarest::daemonroutes {

struct RouteMethodDeps {
  // The live change of one gateway (ApplyRouteChange when empty).
  std::function<common::Status(models::Config& cfg, const std::string& gateway, const std::vector<std::string>& added,
                               const std::vector<std::string>& removed)>
      applyRouteChange;
  // The refresh of every gateway after a whole-record update: host routes, IPv6 blocks and
  // all-traffic (the agent's own when empty).
  std::function<void(const models::Config& cfg)> afterRefresh;
  // The device's allowed networks of a peer (the WireGuard device when empty).
  std::function<common::Result<std::vector<std::string>>(const std::string& publicKey)> deviceAllowed;
  std::function<common::Status(const std::string& publicKey, const std::vector<std::string>& nets)> setAllowed;
  // Where the apply tasks run (the process's background group when null).
  common::TaskGroup* tasks = nullptr;
};

// "Daemon.UpdateRoutes", "Daemon.AddRoute", "Daemon.RemoveRoute", "Daemon.EnableRoute",
// "Daemon.DisableRoute" and "Daemon.GetRoutes".
void RegisterRouteMethods(daemonrpc::MethodTable& methods, RouteMethodDeps deps = {});

}  // namespace lumarest::daemonroutes
