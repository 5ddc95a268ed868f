#include "cmd/lumarest/handlers/task-commands.h"

#include <cstdio>
#include <mutex>

#include "cmd/lumarest/daemon/core/service.h"
#include "cmd/lumarest/daemon/core/sync.h"
#include "cmd/lumarest/screens/fetchers.h"
#include "intern/client/tasks.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/util/util.h"

namespace lumarest::handlers {

using namespace std::chrono_literals;

namespace {

std::mutex depsMu;
TaskDeps taskDeps;

TaskDeps Deps() {
  std::lock_guard lock(depsMu);
  TaskDeps d = taskDeps;
  if (!d.clock) d.clock = common::RealClock();
  if (!d.localSync) d.localSync = daemon::RunSyncTask;
  if (!d.singleInstance) d.singleInstance = [] { return daemon::CheckSingleInstance(); };
  if (!d.canSyncHere)
    d.canSyncHere = [] { return models::GetConfigManager().GetVariant() == models::ConfigManager::Variant::kAgent; };
  return d;
}

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

void SetTaskDeps(TaskDeps deps) {
  std::lock_guard lock(depsMu);
  taskDeps = std::move(deps);
}

common::Status HandleSync(const std::vector<std::string>&) {
  auto st = client::RunAgentSync();
  if (st.ok()) return {};
  // Only where no agent serves the pipe: beside a busy one two processes would write the same
  // configuration and tunnel.
  const bool noAgent = st.error().Is(common::ErrorKind::kNotExist) || st.error().Is(common::ErrorKind::kRefused);
  if (!noAgent) return st.error().Wrap("sync not started");
  const TaskDeps d = Deps();
  // The agent's configuration manager is made only for the whole word (see role.cpp).
  if (!d.canSyncHere()) return st.error();
  if (auto inst = d.singleInstance(); !inst.ok()) return inst.error();
  if (auto local = d.localSync(); !local.ok()) logging::Debugf("cli", "sync in this process: {}", local.Message());
  return {};
}

common::Status HandleRetest(const std::vector<std::string>& args) {
  std::string filter;
  for (const auto& w : args) filter += (filter.empty() ? "" : ",") + w;
  if (auto st = client::RunAgentRetest(filter); !st.ok()) return common::Error("retest not started: " + st.Message());
  if (filter.empty()) {
    Print("Resetting all peer backoff and triggering connection retest...\n");
  } else {
    Print("Resetting backoff for peers matching '" + filter + "' and triggering retest...\n");
  }
  Print("Connection retest initiated\n");
  return {};
}

common::Result<std::string> TunnelStatus() {
  auto [app, answered] = screens::GetAppState();
  if (answered && !app.Tunnel.empty()) return app.Tunnel;
  return common::Error(
      "the Lumarest agent is not responding. Check 'lumarest agent status', or 'lumarest wg' to read the interface "
      "directly");
}

common::Result<std::string> WaitTunnelState(const std::string& want) {
  const TaskDeps d = Deps();
  const auto deadline = d.clock->Now() + 10s;
  for (;;) {
    auto word = TunnelStatus();
    if (!word) return word;
    if (*word == want || d.clock->Now() >= deadline) return word;
    d.clock->SleepFor(250ms);
  }
}

common::Status HandleTunnel(const std::vector<std::string>& args) {
  const std::string verb = args.empty() ? "" : Lower(args[0]);
  if (verb.empty() || verb == "status") {
    auto word = TunnelStatus();
    if (!word) return word.error();
    Print("Tunnel: " + *word + "\n");
    return {};
  }
  if (verb == "autostart") {
    if (args.size() < 2) {
      auto& mgr = models::GetConfigManagerClient();
      (void)mgr.Load();  // a failed reload keeps the record read at start
      Print("Autostart: " + util::EnabledWords.at(mgr.GetConfigCopyClient().AutoStart) + "\n");
      return {};
    }
    auto on = util::YesNoToBool(args[1]);
    if (!on) return common::Error("'tunnels autostart' requires: yes/no or on/off");
    auto now = client::TunnelAutoStart(*on);
    if (!now) return now.error();
    Print("Autostart: " + util::EnabledWords.at(*now) + "\n");
    return {};
  }
  auto on = util::YesNoToBool(verb);
  if (!on) return common::Error("'tunnels' requires: status, start/stop, or autostart [yes|no]");
  Print(*on ? "Starting tunnel...\n" : "Stopping tunnel...\n");
  // A refused operation fails here rather than after the whole wait.
  if (auto st = client::TunnelControlChecked(*on ? "start" : "stop"); !st.ok())
    return common::Error("tunnels: " + st.Message(), st.error().Kind());
  auto word = WaitTunnelState(*on ? "Running" : "Stopped");
  if (!word) return word.error();
  Print("Tunnel: " + *word + "\n");
  return {};
}

common::Status HandleScan(const std::vector<std::string>&) {
  return common::Error("this command is not supported on this version");
}

}  // namespace lumarest::handlers
