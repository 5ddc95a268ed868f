#include "cmd/lumarest/entry.h"

#include <cstdio>

#include "cmd/lumarest/handlers/route.h"
#include "cmd/lumarest/role.h"
#include "cmd/lumarest/tunnelhost/tunnel-host.h"
#include "intern/common/result.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/app-state.h"
#include "intern/models/config-manager.h"
#include "intern/platform/platform.h"

namespace lumarest::entry {

namespace {

bool InService() {
  auto r = platform::StartedByServiceManager();
  if (!r) {
    logging::Debugf("daemon", "Failed to determine if we are running in service: {}", r.error().Message());
    return false;
  }
  return *r;
}

// The service program arrives with the service issue.
common::Status Control(const std::vector<std::string>& /*args*/) {
  return common::Error("the service program is not available in this build");
}

int RunService() {
  auto cfg = models::GetConfigManagerClient().GetConfigCopyClient();
  logging::EnableLogging(config::Dirs().agentLogFile, logging::ParseLevel(cfg.LogLevel),
                         logging::Options{.toConsole = false});
  logging::UpdateSettings(cfg.LogLevel, cfg.LogAreas);
  auto& app = models::GetAppStateManager();
  app.SetAgent("Running");
  app.SetService("Running");
  auto st = Control({});
  if (!st.ok()) logging::Errorf("daemon", "{}", st.Message());
  return st.ok() ? 0 : 1;
}

int RunCommandLine(const std::vector<std::string>& args) {
  auto elevated = platform::IsElevated();
  auto st = handlers::RouteCommand(args, elevated.ok() && *elevated);
  if (st.ok()) return 0;
  std::fprintf(stderr, "Error: %s\n", st.Message().c_str());
  std::fprintf(stderr, "Run 'lumarest help' for usage.\n");
  return 1;
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  config::InitFoldersOrExit();
  logging::SetDefaultLogFile(config::Dirs().agentLogFile);

  if (tunnelhost::HandleIfTunnelService(args)) return 0;

  // RPC value kinds are registered by the transport's codec itself, before its first use.

  bool inService = InService();
  // The first factory called decides the variant: only the agent creates a missing config.json.
  if (WantsAgentConfigVariant(args, inService)) models::GetConfigManager();
  models::GetConfigManagerClient();

  switch (ChooseRole(args, InService())) {
    case Role::kTunnelService:
      return 0;
    case Role::kService:
      return RunService();
    case Role::kCommandLine:
      return RunCommandLine(args);
  }
  return 1;
}

}  // namespace lumarest::entry
