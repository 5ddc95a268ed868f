#include "cmd/lumarest/daemon/methods/tunnel-control.h"

#include <atomic>
#include <charconv>
#include <optional>
#include <vector>
#include <mutex>

#include "cmd/lumarest/daemon/datapath/proxy-control.h"
#include "cmd/lumarest/daemon/routes/route-jobs.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/wireguard/host-net-query.h"
#include "intern/wireguard/routes.h"
#include "intern/wireguard/tunnel.h"

namespace lumarest::daemonmethods {

using rpcclient::Map;

namespace {

constexpr const char* kArea = "daemon";

std::mutex hooksMu;
std::shared_ptr<const ControlHooks> hooks;

ControlHooks WithDefaults(ControlHooks h) {
  if (!h.runSync) h.runSync = [] { return common::Status(); };
  if (!h.syncRunning) h.syncRunning = [] { return false; };
  if (!h.triggerSync) h.triggerSync = [] {};
  if (!h.notifyUI) h.notifyUI = [] {};
  if (!h.setTunnelWanted) h.setTunnelWanted = [](bool) {};
  if (!h.setAutoStartPending) h.setAutoStartPending = [](bool) {};
  if (!h.tunnelStart) h.tunnelStart = wireguard::WireguardTunnelStart;
  if (!h.tunnelStop) h.tunnelStop = wireguard::WireguardTunnelStop;
  if (!h.tunnelRunning) h.tunnelRunning = [] { return wireguard::GetTunnelStatus() == "Running"; };
  if (!h.udpPortInUse) h.udpPortInUse = [](int port) { return wireguard::IsPortInUse("udp", port); };
  if (!h.proxyPort) h.proxyPort = daemon::datapath::ProxyPort;
  if (!h.setInterfaceMTU) h.setInterfaceMTU = wireguard::SetInterfaceMTU;
  if (!h.liveInterfaceMTU) h.liveInterfaceMTU = wireguard::LiveInterfaceMTU;
  if (!h.routesUpdate) h.routesUpdate = [] { wireguard::WGRoutesUpdate(*models::GetConfigSnapshot()); };
  return h;
}

std::shared_ptr<const ControlHooks> Hooks() {
  std::lock_guard lock(hooksMu);
  if (!hooks) hooks = std::make_shared<const ControlHooks>(WithDefaults({}));
  return hooks;
}

std::atomic<bool> syncPending{false};

std::mutex notifyMu;
bool notifyRunning = false;
bool notifyAgain = false;

// A decimal port 1..65535 (no sign, no blanks), else nothing.
std::optional<int> ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > 65535) return std::nullopt;
  return v;
}

common::Result<Map> TunnelControl(const Map& args) {
  const std::string* command = rpcclient::Get<std::string>(args, "Command");
  logging::Debugf(kArea, "TunnelControl: {}", command ? *command : std::string());
  if (!command) {
    logging::Debugf(kArea, "{}", kTunnelControlMissing);
    return common::Error(kTunnelControlMissing);
  }
  auto h = Hooks();
  common::Status st;
  if (*command == "start") {
    h->setAutoStartPending(true);
    st = h->tunnelStart();
    if (st.ok()) h->setTunnelWanted(true);
  } else {
    h->setTunnelWanted(false);
    st = h->tunnelStop();
  }
  NotifyUIAfterReply();
  if (!st.ok()) return st.error();
  return Map{};
}

common::Result<Map> TunnelAutoStart(const Map& args) {
  const bool* value = rpcclient::Get<bool>(args, "Value");
  logging::Debugf(kArea, "Setting AutoStart: {}", value ? *value : false);
  if (!value) {
    logging::Debugf(kArea, "{}", kAutoStartMissing);
    return common::Error(kAutoStartMissing);
  }
  bool stored = false;
  common::Status saved;
  {
    models::ConfigManager& m = models::GetConfigManager();
    models::Config* live = m.GetConfigInstance();
    std::unique_lock lock(models::ConfigLock);
    live->AutoStart = *value;
    saved = m.SaveWhileLocked();
    stored = live->AutoStart;
  }
  NotifyUIAfterReply();
  // The value acts only through config.json at the next start, so a lost save is the caller's to know.
  if (!saved.ok()) return common::Error("TunnelAutoStart: failed to save: " + saved.Message());
  return Map{{"AutoStart", stored}};
}

common::Result<Map> SetListenPort(const Map& args) {
  const std::string* given = rpcclient::Get<std::string>(args, "ListenPort");
  if (!given) return common::Error("error setting listen port: invalid parameter type");
  const std::string text = *given == "auto" ? std::string() : *given;
  auto h = Hooks();
  if (!text.empty()) {
    auto port = ParsePort(text);
    if (!port) return common::Error("error setting listen port: invalid port '" + text + "'");
    if (*port != h->proxyPort() && h->udpPortInUse(*port))
      return common::Error("error setting listen port: UDP port " + std::to_string(*port) + " is already in use");
  }
  bool changed = false;
  {
    models::ConfigManager& m = models::GetConfigManager();
    models::Config* live = m.GetConfigInstance();
    std::unique_lock lock(models::ConfigLock);
    changed = live->Wireguard.ListenPort != text;
    if (changed) {
      live->Wireguard.ListenPort = text;
      if (auto st = m.SaveWhileLocked(); !st.ok())
        logging::Errorf(kArea, "listen port: saving the configuration: {}", st.Message());
    }
  }
  if (changed && h->tunnelRunning()) {
    logging::Infof(kArea, "listen port changed, restarting tunnel");
    (void)h->tunnelStop();
    h->setAutoStartPending(true);
    h->triggerSync();
  }
  return Map{{"ListenPort", text}, {"Changed", changed}};
}

common::Result<Map> GetTunnelMTU(const Map&) {
  const auto cfgSnapshot = models::GetConfigSnapshot();
  const models::Config& cfg = *cfgSnapshot;
  const std::string ifname = config::WgInterface();
  return Map{{"Configured", std::int64_t(cfg.Wireguard.MTU)},
             {"Default", std::int64_t(kDefaultTunnelMTU)},
             {"Effective", std::int64_t(models::EffectiveTunnelMTU(cfg.Wireguard.MTU))},
             {"Interface", ifname},
             {"Live", std::int64_t(Hooks()->liveInterfaceMTU(ifname))}};
}

common::Result<Map> SetTunnelMTU(const Map& args) {
  const std::string* given = rpcclient::Get<std::string>(args, "MTU");
  if (!given) return common::Error("error setting mtu: invalid parameter type");
  auto parsed = models::ParseTunnelMTU(*given);
  if (!parsed) return parsed.error().Wrap("error setting mtu");
  const int mtu = *parsed;
  bool changed = false;
  {
    models::ConfigManager& m = models::GetConfigManager();
    models::Config* live = m.GetConfigInstance();
    std::unique_lock lock(models::ConfigLock);
    changed = live->Wireguard.MTU != mtu;
    if (changed) {
      live->Wireguard.MTU = mtu;
      if (auto st = m.SaveWhileLocked(); !st.ok()) return st.error().Wrap("error saving mtu");
    }
  }
  const int effective = models::EffectiveTunnelMTU(mtu);
  const std::string ifname = config::WgInterface();
  auto h = Hooks();
  bool applied = false;
  if (h->tunnelRunning()) {
    if (auto st = h->setInterfaceMTU(ifname, effective); st.ok()) {
      logging::Infof(kArea, "tunnel MTU {} applied to {}", effective, ifname);
      applied = true;
    } else {
      logging::Errorf(kArea, "tunnel MTU {} not applied to {}: {}", effective, ifname, st.Message());
    }
  }
  return Map{{"Configured", std::int64_t(mtu)},
             {"Effective", std::int64_t(effective)},
             {"Changed", changed},
             {"Applied", applied},
             {"Interface", ifname}};
}

common::Result<Map> RunRoutesUpdate(const Map& args) {
  const std::string* task = rpcclient::Get<std::string>(args, "Task");
  if (!task) return common::Error(kRoutesUpdateMissing);
  logging::Debugf(kArea, "RunRoutesUpdate: {}", *task);
  if (*task != "updateroutes") return Map{};
  auto h = Hooks();
  if (!ControlTasks().Start("routes update", [h](std::stop_token) {
        std::lock_guard lock(daemon::tunnel::allTrafficMu);
        h->routesUpdate();
      }))
    logging::Debugf(kArea, "RunRoutesUpdate: not started, the agent is stopping");
  return Map{};
}

}  // namespace

void SetControlHooks(ControlHooks h) {
  auto made = std::make_shared<const ControlHooks>(WithDefaults(std::move(h)));
  std::lock_guard lock(hooksMu);
  hooks = std::move(made);
}

const ControlHooks& CurrentControlHooks() {
  // Kept for the process's life: a reference handed out stays valid after a later Set.
  static std::vector<std::shared_ptr<const ControlHooks>> keep;
  auto h = Hooks();
  std::lock_guard lock(hooksMu);
  if (keep.empty() || keep.back() != h) keep.push_back(h);
  return *h;
}

common::TaskGroup& ControlTasks() {
  auto h = Hooks();
  return h->tasks ? *h->tasks : common::BackgroundTasks();
}

void StartSync() {
  if (syncPending.exchange(true)) {
    logging::Tracef("sync", "a sync is already on its way, request absorbed");
    return;
  }
  auto h = Hooks();
  // Cleared only once the sync has ended: a request during it would find the sync's own guard.
  if (!ControlTasks().Start("sync on request", [h](std::stop_token) {
        struct Clear {
          ~Clear() { syncPending.store(false); }
        } clear;
        (void)h->runSync();
      }))
    syncPending.store(false);
}

void NotifyUIAfterReply() {
  {
    std::lock_guard lock(notifyMu);
    if (notifyRunning) {
      notifyAgain = true;
      return;
    }
    notifyRunning = true;
  }
  auto h = Hooks();
  const bool started = ControlTasks().Start("notify ui", [h](std::stop_token) {
    struct Clear {
      ~Clear() {
        std::lock_guard lock(notifyMu);
        notifyRunning = false;
        notifyAgain = false;
      }
    } clear;
    for (;;) {
      h->notifyUI();
      std::lock_guard lock(notifyMu);
      if (!notifyAgain) return;
      notifyAgain = false;
    }
  });
  if (!started) {
    std::lock_guard lock(notifyMu);
    notifyRunning = false;
    notifyAgain = false;
  }
}

void RegisterTunnelControlMethods(daemonrpc::MethodTable& methods) {
  using Access = daemonrpc::Access;
  auto open = [&methods](const char* name, common::Result<Map> (*fn)(const Map&), Access access = Access::kOpen) {
    methods.Register(
        name, [fn](const Map& args, const platform::PipeCaller&) { return fn(args); }, access);
  };
  open("Daemon.TunnelControl", TunnelControl);
  open("Daemon.TunnelAutoStart", TunnelAutoStart);
  open("Daemon.SetListenPort", SetListenPort);
  open("Daemon.GetTunnelMTU", GetTunnelMTU);
  open("Daemon.SetTunnelMTU", SetTunnelMTU);
  // No caller in either program.
  open("Daemon.RunRoutesUpdate", RunRoutesUpdate, Access::kElevated);
}

}  // namespace lumarest::daemonmethods
