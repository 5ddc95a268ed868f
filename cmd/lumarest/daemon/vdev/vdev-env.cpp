#include "cmd/lumarest/daemon/vdev/vdev-env.h"

#include <mutex>

#include "cmd/lumarest/daemon/rpc/rpc-events.h"
#include "cmd/lumarest/daemon/vdev/scan-cache.h"
#include "intern/config/paths.h"
#include "intern/models/config-manager.h"
#include "intern/platform/platform.h"
#include "intern/util/util.h"
#include "intern/wireguard/host-net-query.h"

namespace lumarest::daemonvdev {

namespace {

std::mutex envMu;
Env* TheEnv() {
  static Env* e = new Env();
  return e;
}
FollowUps* TheFollowUps() {
  static FollowUps* f = new FollowUps();
  return f;
}

using ForgetFn = std::function<void(const std::string&, const std::string&)>;
ForgetFn* TheForget() {
  static ForgetFn* f = new ForgetFn();
  return f;
}

}  // namespace

void SetForgetHostPrefs(ForgetFn fn) {
  std::lock_guard lock(envMu);
  *TheForget() = std::move(fn);
}

void SetFollowUps(FollowUps f) {
  std::lock_guard lock(envMu);
  *TheFollowUps() = std::move(f);
}

Env WithDefaults(Env e) {
  FollowUps f;
  ForgetFn forget;
  {
    std::lock_guard lock(envMu);
    f = *TheFollowUps();
    forget = *TheForget();
  }
  if (!e.clock) e.clock = common::RealClock();
  if (!e.configCopy) e.configCopy = [] { return models::GetConfigCopy(); };
  if (!e.devices) e.devices = [] { return &models::GetDevicesManager(); };
  if (!e.newClient)
    e.newClient = [](std::chrono::milliseconds t) { return netwk::CreateIPv4OnlyClientWithTimeout(t); };
  if (!e.isLocalIP) e.isLocalIP = [](const std::string& a) { return wireguard::IsLocalIP(a); };
  if (!e.adapters) e.adapters = platform::Adapters;
  if (!e.ping) e.ping = wireguard::PingFast;
  if (!e.arpCacheUpdate) e.arpCacheUpdate = wireguard::ArpCacheUpdate;
  if (!e.arpGetMAC) e.arpGetMAC = wireguard::ArpGetMAC;
  if (!e.scanPorts)
    e.scanPorts = [](const std::string& host, const std::vector<int>& ports) { return util::ScanPorts(host, ports); };
  if (!e.portDefs) e.portDefs = [] { return models::ServicePortDefs(); };
  if (!e.scanCachePath) e.scanCachePath = [] { return platform::JoinPath(config::Dirs().configDir, kScanCacheFile); };
  if (!e.emitEvent) e.emitEvent = daemonrpc::EmitEvent;
  if (!e.forgetHostPrefs) e.forgetHostPrefs = forget ? forget : ForgetFn([](const std::string&, const std::string&) {});
  auto orNothing = [](std::function<void()>& slot, const std::function<void()>& given) {
    if (!slot) slot = given ? given : [] {};
  };
  orNothing(e.rebuildFirewall, f.rebuildFirewall);
  orNothing(e.syncVDevNAT, f.syncVDevNAT);
  orNothing(e.triggerSync, f.triggerSync);
  orNothing(e.reconcileLocal, f.reconcileLocal);
  if (!e.tasks) e.tasks = &common::BackgroundTasks();
  return e;
}

Env CurrentEnv() {
  Env e;
  {
    std::lock_guard lock(envMu);
    e = *TheEnv();
  }
  return WithDefaults(std::move(e));
}

void SetEnv(Env env) {
  std::lock_guard lock(envMu);
  *TheEnv() = std::move(env);
}

void ResetEnv() { SetEnv({}); }

}  // namespace lumarest::daemonvdev
