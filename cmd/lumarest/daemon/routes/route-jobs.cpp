#include "cmd/lumarest/daemon/routes/route-jobs.h"

#include <memory>
#include <optional>
#include <utility>

#include "cmd/lumarest/daemon/routes/all-traffic-pause.h"
#include "intern/common/task.h"
#include "intern/dnsrelay/dnsrelay.h"
#include "intern/logging/logging.h"
#include "intern/relay/relay-routes.h"
#include "intern/relay/stopgap.h"
#include "intern/routes/routes.h"

namespace lumarest::daemon::tunnel {

std::mutex allTrafficMu;

namespace {

// The stop-gap looks names up and probes them: its callers hold the all-traffic lock, so the work
// goes to a task of its own. Requests that arrive while one runs fold into one more update with the
// newest configuration. The task ends once nothing is pending, so an idle agent keeps no thread for
// it; the next request starts another.
class BlocksWorker {
 public:
  void Request(std::shared_ptr<const models::Config> cfg) {
    std::lock_guard lock(mu_);
    pending_ = std::move(cfg);
    if (!started_) {
      started_ = true;
      quit_ = std::make_shared<bool>(false);
      if (!tasks_->Start("IPv6 blocks", [this, quit = quit_](std::stop_token) { Run(quit); }))
        logging::Debugf("routes", "IPv6 blocks: not updated, the agent is stopping");
    }
  }
  // Ends the task and drops an update not yet made; a later request starts a new one.
  void Stop() {
    std::unique_ptr<common::TaskGroup> tasks;
    {
      std::lock_guard lock(mu_);
      tasks = std::exchange(tasks_, std::make_unique<common::TaskGroup>());
      started_ = false;
      pending_.reset();
      if (quit_) *quit_ = true;
    }
    tasks->Stop();
  }

 private:
  void Run(const std::shared_ptr<bool>& quit) {
    std::unique_lock lock(mu_);
    while (!*quit && pending_) {
      auto cfg = std::move(pending_);
      lock.unlock();
      relay::UpdateIPv6Blocks(*cfg);
      lock.lock();
    }
    // A stopped task's flag is Stop's; a new task may already own it.
    if (!*quit) started_ = false;
  }

  std::mutex mu_;
  std::shared_ptr<const models::Config> pending_;
  bool started_ = false;
  std::shared_ptr<bool> quit_;
  std::unique_ptr<common::TaskGroup> tasks_ = std::make_unique<common::TaskGroup>();
};

BlocksWorker& Blocks() {
  static BlocksWorker* w = new BlocksWorker();
  return *w;
}

}  // namespace

void UpdateAllTrafficPause(bool forcePortalCheck) { daemonroutes::AgentPause().UpdatePause(forcePortalCheck); }
std::optional<wireguard::PortalResult> CheckAllTrafficPortal(bool forcePortalCheck) {
  return daemonroutes::AgentPause().CheckPortal(forcePortalCheck);
}
void UpdateAllTrafficPauseLocked(bool forcePortalCheck, const std::optional<wireguard::PortalResult>& checked) {
  daemonroutes::AgentPause().UpdatePauseLocked(forcePortalCheck, checked);
}
void UpdateRelayRoutes(const models::Config& cfg) { relay::UpdateRelayRoutes(cfg); }
void CleanupRoutes(const models::Config& cfg) { relay::CleanupRoutes(cfg); }
void UpdateIPv6Blocks(const models::Config& cfg) { Blocks().Request(std::make_shared<const models::Config>(cfg)); }
void UpdateIPv6Blocks(std::shared_ptr<const models::Config> cfg) { Blocks().Request(std::move(cfg)); }
void StopIPv6BlockUpdates() { Blocks().Stop(); }
void CleanupIPv6Blocks() {
  Blocks().Stop();
  relay::CleanupIPv6Blocks();
}
void DNSRelayEnsure(const std::string& address, bool enable) { dnsrelay::Ensure(address, enable); }
void CleanupOrphanedRoutes(models::Config& live) { (void)routes::CleanupOrphanedRoutes(live); }
routes::Resolved ResolveRouteNames(const models::Config& copy) { return routes::ResolveRouteNames(copy.Routes); }
void RefreshRoutes(models::Config& live, const routes::Resolved& resolved) { routes::RefreshRoutes(live, resolved); }

}  // namespace lumarest::daemon::tunnel

namespace lumarest::daemonroutes {

void RegisterAllTrafficMethods(daemonrpc::MethodTable& methods) { AgentPause().RegisterMethods(methods); }

}  // namespace lumarest::daemonroutes
