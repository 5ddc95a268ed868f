#include "cmd/lumarest/entry.h"

#include <cstdio>

#include "cmd/lumarest/daemon/core/service-ops.h"
#include "cmd/lumarest/daemon/core/service.h"
#include "cmd/lumarest/handlers/route.h"
#include "cmd/lumarest/role.h"
#include "cmd/lumarest/startup-pages.h"
#include "cmd/lumarest/tunnelhost/tunnel-host.h"
#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/app-state.h"
#include "intern/models/config-manager.h"
#include "intern/models/peer-state.h"
#include "intern/platform/platform.h"
#include "intern/platform/service-manager.h"
#include "intern/registry/registry.h"
#include "intern/rpcclient/client.h"
#include "intern/rpcclient/register-types.h"
#include "intern/wireguard/tunnel.h"

namespace lumarest::entry {

namespace {

// A service is started without arguments, and its dispatcher answers for sure (a test of the
// session and window station does not hold under every service manager). A command the service
// runs as its child ("agent restart") is in the service's session and environment, yet no service.
bool InService(const std::vector<std::string>& args) {
  if (!args.empty()) return false;
  auto r = platform::ConnectToServiceManager(daemon::kServiceName);
  if (!r) {
    logging::Debugf("daemon", "Failed to determine if we are running in service: {}", r.error().Message());
    return false;
  }
  return *r;
}

// The WireGuard component reaches the service manager through the agent's Daemon.
class TunnelServiceControl final : public wireguard::ServiceControl {
 public:
  common::Result<std::string> QueryService(const std::string& name) override { return daemon_.QueryService(name); }
  common::Status ControlService(const std::string& name, std::uint32_t control, std::uint32_t state) override {
    return daemon_.ControlService(name, static_cast<int>(control), static_cast<int>(state));
  }
  common::Status RemoveService(const std::string& name) override { return daemon_.RemoveService(name); }

 private:
  daemon::Daemon daemon_;
};

void Inject() {
  auto& cfg = models::GetConfigManager();
  auto& app = models::GetAppStateManager();
  daemon::InjectDep(std::make_shared<rpcclient::RPCClient>(), &cfg, &app);
  static TunnelServiceControl services;
  wireguard::InjectDeps(&cfg, &app, &services);
}

int RunService() {
  auto cfg = models::GetConfigManagerClient().GetConfigCopyClient();
  logging::EnableLogging(config::Dirs().agentLogFile, logging::ParseLevel(cfg.LogLevel),
                         logging::Options{.toConsole = false});
  logging::UpdateSettings(cfg.LogLevel, cfg.LogAreas);
  auto& app = models::GetAppStateManager();
  app.SetAgent("Running");
  app.SetService("Running");
  auto st = daemon::Control({});
  if (!st.ok()) logging::Errorf("daemon", "{}", st.error().Message());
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

namespace {
int RunRole(const std::vector<std::string>& args) {
  config::InitFoldersOrExit();
  logging::SetDefaultLogFile(config::Dirs().agentLogFile);

  if (tunnelhost::HandleIfTunnelService(args)) return 0;

  rpcclient::RegisterTypes();

  bool inService = InService(args);
  const Role role = ChooseRole(args, inService);
  if (role == Role::kCommandLine) logging::DiscardLogging();
  // A new installation's configuration takes the identifier the registry kept.
  registry::InstallStoredReader();
  // The first factory called decides the variant: only the agent creates a missing config.json.
  if (WantsAgentConfigVariant(args, inService)) {
    models::GetConfigManager();
  } else {
    // config.json is the administrators' alone: an ordinary user's command line asks the agent.
    models::SetClientConfigFetcher([]() -> common::Result<std::string> {
      rpcclient::RPCClient client;
      auto reply = client.ElevateCallAgentWithTimeout("Daemon.GetConfig", {}, std::chrono::seconds(5));
      if (!reply) return reply.error();
      auto* text = rpcclient::Get<std::string>(*reply, "config");
      if (!text) return common::Error("invalid config response from daemon");
      return *text;
    });
  }
  models::GetConfigManagerClient();
  Inject();
  // The agent (as a service or in the foreground) has made its first sync by then; what only
  // start-up used need not stay resident while it runs.
  if (role != Role::kTunnelService && WantsAgentConfigVariant(args, inService))
    common::RealClock()->AfterFunc(std::chrono::seconds(10), ReleaseStartupPages);

  switch (role) {
    case Role::kTunnelService:
      return 0;
    case Role::kService:
      return RunService();
    case Role::kCommandLine:
      return RunCommandLine(args);
  }
  return 1;
}
}  // namespace

int Run(const std::vector<std::string>& args) {
  const int rc = RunRole(args);
  // Nothing of ours runs past main, and no save asked for is lost.
  models::FinishBackgroundWork();
  return rc;
}

}  // namespace lumarest::entry
