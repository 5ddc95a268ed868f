#include "cmd/lumarest/daemon/account/account-download.h"

#include <atomic>
#include <memory>

#include "cmd/lumarest/daemon/account/identity.h"
#include "cmd/lumarest/daemon/account/login.h"
#include "cmd/lumarest/daemon/account/pending-fields.h"
#include "cmd/lumarest/daemon/datapath/proxy-control.h"
#include "cmd/lumarest/daemon/datapath/tls-tunnel.h"
#include "cmd/lumarest/daemon/account/server-commands.h"
#include "cmd/lumarest/daemon/remote/remote-cli.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/wireguard/device-ops.h"
#include "intern/wireguard/host-net.h"

namespace lumarest::daemon {

namespace {

DownloadDeps Build(DownloadDeps base, std::shared_ptr<std::atomic<bool>> newDevice) {
  const bool ownCLI = bool(base.executeRemoteCLI), ownCommands = bool(base.applyCommands),
             ownErrorReply = bool(base.errorReply), ownValidate = bool(base.validateConfigServer),
             ownPending = bool(base.pendingSaved), ownClear = bool(base.clearPendingFields),
             ownOutbound = bool(base.outboundAddress), ownLocalEndpoint = bool(base.localEndpoint),
             ownTLS = bool(base.tlsServing), ownProxyPort = bool(base.proxyPort);
  DownloadDeps d = WithDefaults(std::move(base));
  if (!ownCLI) d.executeRemoteCLI = [](const std::string& commandLine) { remote::executeRemoteCLI(commandLine); };
  if (!ownOutbound) d.outboundAddress = OutboundAddressText;
  if (!ownLocalEndpoint) d.localEndpoint = AgentLocalEndpoint;
  if (!ownTLS) d.tlsServing = datapath::TLSServing;
  if (!ownProxyPort) d.proxyPort = datapath::ProxyPortUnlocked;
  models::ConfigManager* m = d.config;
  CommandHooks hooks{.hostname = d.hostname,
                     .executeRemoteCLI = d.executeRemoteCLI,
                     .registerAsNewDevice = [m](models::Config& live) { return RegisterAsNewDevice(*m, live); },
                     .onNewDevice = [newDevice] { newDevice->store(true); }};
  if (!ownCommands)
    d.applyCommands = [m, hooks](models::Config& cfg, const Json& reply) {
      return ApplyCommands(*m, cfg, reply, hooks);
    };
  if (!ownErrorReply)
    d.errorReply = [m, hooks](models::Config& cfg, const Json& reply, const std::string& error) {
      return ErrorReply(*m, cfg, reply, error, hooks);
    };
  if (!ownValidate) d.validateConfigServer = ValidateConfigServer;
  if (!ownPending)
    d.pendingSaved = [] {
      PendingSnapshot snapshot = PendingSaved();
      return std::function<void(models::Config&)>(
          [snapshot](models::Config& cfg) { ReapplyPendingFields(cfg, snapshot); });
    };
  if (!ownClear) d.clearPendingFields = ClearPendingFields;
  return d;
}

}  // namespace

std::string OutboundAddressText() {
  auto addr = wireguard::GetAddressOutbound();
  return addr ? addr->String() : std::string();
}

std::string AgentLocalEndpoint() {
  return CurrentLocalEndpoint(OutboundAddressText(), datapath::ProxyPort(), [] {
    auto ep = wireguard::GetLocalEndpoint(config::WgInterface());
    return ep ? *ep : std::string();
  });
}

DownloadDeps AccountDownloadDeps(DownloadDeps base) {
  return Build(std::move(base), std::make_shared<std::atomic<bool>>(false));
}

common::Status RunAccountDownload(DownloadDeps base) {
  auto newDevice = std::make_shared<std::atomic<bool>>(false);
  DownloadDeps d = Build(std::move(base), newDevice);
  auto reconnect = d.reconnectSignal;
  common::Status st = ConfigDownload(d);
  if (newDevice->load()) {
    RemoveDeviceData(config::Dirs().configDir);
    reconnect();
  }
  return st;
}

}  // namespace lumarest::daemon
