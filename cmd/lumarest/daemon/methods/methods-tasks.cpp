#include "cmd/lumarest/daemon/methods/methods-tasks.h"

#include <atomic>

#include "cmd/lumarest/daemon/connection/special-peers.h"
#include "cmd/lumarest/daemon/methods/tunnel-control.h"
#include "intern/common/clock.h"
#include "intern/common/task.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/wireguard/tunnel.h"

namespace lumarest::daemonmethods {

using rpcclient::Map;

namespace {
std::atomic<bool> retestRunning{false};
}  // namespace

std::string MeshReason() {
  if (wireguard::GetTunnelStatus() == "Running") return "";
  if (models::GetConfigSnapshot()->Authenticated) return "tunnel stopped";
  return "not authenticated - run: lumarest login";
}

void StartRetest(const std::string& filter) {
  if (retestRunning.exchange(true)) {
    logging::Debugf("daemon", "a retest is already running, request dropped");
    return;
  }
  const bool started = common::BackgroundTasks().Start("retest", [filter](std::stop_token stop) {
    daemon::signalling::RunRetestTask(filter, stop);
    retestRunning.store(false);
  });
  if (!started) retestRunning.store(false);
}

void RegisterTaskMethods(daemonrpc::MethodTable& methods, TaskMethodDeps deps) {
  if (!deps.meshReason) deps.meshReason = MeshReason;
  if (!deps.startRetest) deps.startRetest = StartRetest;
  if (!deps.startSync) deps.startSync = StartSync;
  if (!deps.relayStatus)
    deps.relayStatus = [] { return daemon::signalling::RelayStatusJSON(common::RealClock()->Now()); };

  methods.Register("Daemon.RunAgentTask",
                   [deps](const Map& args, const platform::PipeCaller& caller) -> common::Result<Map> {
                     const std::string* task = rpcclient::Get<std::string>(args, "Task");
                     if (!task) return common::Error(kMissingTask);
                     if (*task == "sync") {
                       deps.startSync();
                       return Map{};
                     }
                     if (*task != "retest") return Map{};
                     if (!caller.elevated)
                       return common::Error(daemonrpc::kNeedsElevation, common::ErrorKind::kDenied);
                     if (auto reason = deps.meshReason(); !reason.empty()) return common::Error(reason);
                     const std::string* filter = rpcclient::Get<std::string>(args, "Filter");
                     if (filter && filter->size() > kMaxFilterBytes) return common::Error(kFilterTooLong);
                     deps.startRetest(filter ? *filter : std::string());
                     return Map{};
                   });
  methods.Register("Daemon.GetRelayStatus", [deps](const Map&, const platform::PipeCaller&) -> common::Result<Map> {
    return Map{{"Relays", deps.relayStatus()}};
  });
}

}  // namespace lumarest::daemonmethods
