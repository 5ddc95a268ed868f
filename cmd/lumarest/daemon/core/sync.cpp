#include "cmd/lumarest/daemon/core/sync.h"

#include <exception>
#include <mutex>

#include "cmd/lumarest/daemon/account/account-download.h"
#include "cmd/lumarest/daemon/core/agent-deps.h"
#include "cmd/lumarest/daemon/download/config-download.h"
#include "cmd/lumarest/daemon/core/duration-text.h"
#include "cmd/lumarest/daemon/core/neighbours.h"
#include "cmd/lumarest/daemon/rpc/rpc-events.h"
#include "cmd/lumarest/daemon/core/service.h"
#include "cmd/lumarest/daemon/core/sync-requests.h"
#include "intern/common/task.h"
#include "intern/common/stop-wait.h"
#include "intern/logging/logging.h"
#include "pkg/syncslot/syncslot.h"

namespace lumarest::daemon {

using namespace std::chrono_literals;
using common::Duration;
using common::Error;
using common::Status;

TaskRunning syncRunning;

std::atomic<bool> apiReachable{false};
std::atomic<bool> tunnelWanted{false};
std::atomic<bool> autoStartPending{false};
std::atomic<bool> loggedOutCleanupDone{false};
std::atomic<bool> signalOnline{false};
std::atomic<bool> firstSyncAfterTunnelStart{false};
std::atomic<bool> shutdownStarted{false};
std::mutex tunnelLifeMu;

bool TaskRunning::Get() const {
  std::shared_lock lock(mu_);
  return running_;
}

void TaskRunning::Set(bool running) {
  std::unique_lock lock(mu_);
  running_ = running;
}

bool TaskRunning::SetIfNotRunning() {
  std::unique_lock lock(mu_);
  if (running_) return false;
  running_ = true;
  return true;
}

// ---- the sync request queue
bool SyncRequests::TrySend() {
  std::lock_guard lock(s_->mu);
  if (s_->pending) return false;
  s_->pending = true;
  s_->cv.notify_all();
  return true;
}

// The timer is one of the clock's, so that a manual clock wakes the loop as it moves.
SyncRequests::Woken SyncRequests::Wait(common::Clock& clock, common::TimePoint deadline, std::stop_token exit) {
  auto s = s_;
  std::unique_lock lock(s->mu);
  if (exit.stop_requested()) return Woken::kExit;
  if (s->pending) {
    s->pending = false;
    return Woken::kRequest;
  }
  const auto now = clock.Now();
  if (deadline <= now) return Woken::kTimer;
  const std::uint64_t me = s->waits + 1;
  auto timer = clock.AfterFunc(deadline - now, [s, me] {
    std::lock_guard l(s->mu);
    if (s->fired < me) s->fired = me;
    s->cv.notify_all();
  });
  s->waits = me;
  s->deadline = deadline;
  common::StoppableWait(s->cv, lock, exit, [&] { return s->pending || s->fired >= me; });
  const bool fired = s->fired >= me;
  const bool request = s->pending;
  if (request) s->pending = false;
  lock.unlock();
  if (!fired) clock.Cancel(timer);
  if (exit.stop_requested()) return Woken::kExit;
  return request ? Woken::kRequest : Woken::kTimer;
}

std::uint64_t SyncRequests::Waits() const {
  std::lock_guard lock(s_->mu);
  return s_->waits;
}

common::TimePoint SyncRequests::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

// ---- the replaceable boundaries
namespace {

std::mutex depsMu;
SyncDeps& Deps() {
  static SyncDeps* d = new SyncDeps();
  return *d;
}

SyncDeps CurrentDeps() {
  std::lock_guard lock(depsMu);
  SyncDeps d = Deps();
  if (!d.configDownload) d.configDownload = [] { return RunAccountDownload(); };
  if (!d.isInternetUp) d.isInternetUp = tunnel::IsInternetUp;
  if (!d.tunnelExists) d.tunnelExists = tunnel::GetTunnelState;
  if (!d.tunnelStart) d.tunnelStart = tunnel::WireguardTunnelStart;
  if (!d.clock) d.clock = common::RealClock();
  return d;
}

std::mutex missingMu;
common::TimePoint tunnelMissingSince{};

void SetTunnelWord(const SyncDeps& d) { AppStateManager().SetTunnel(d.tunnelExists() ? "Running" : "Stopped"); }

// A sync that outlived the stop's wait leaves the proxy, the device and the stores to the
// shutdown: it looks after every long step and gives up.
bool ShutdownBegun() { return shutdownStarted.load(); }
Error ShuttingDown() { return Error("sync - shutting down - waiting"); }

// Every way out of the sync's main part leaves the sync word at "Waiting".
struct SyncWordGuard {
  ~SyncWordGuard() { AppStateManager().SetSync("Waiting"); }
};

}  // namespace

void SetSyncDeps(SyncDeps deps) {
  std::lock_guard lock(depsMu);
  Deps() = std::move(deps);
}

Status SyncConfigDownload() { return CurrentDeps().configDownload(); }

bool TunnelExists() { return CurrentDeps().tunnelExists(); }

Duration RetryDelay(int failures, Duration interval) {
  Duration delay = 3s;
  for (int i = 1; i < failures && delay < interval; ++i) delay *= 2;
  return std::min(delay, interval);
}

Duration RegularWait(Duration interval, double offset, common::TimePoint now) {
  if (offset <= 0) return interval;
  auto slot = std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::nano>(
      static_cast<double>(interval.count()) * offset));
  return syncslot::WaitOffset(slot, interval, now);
}

// ---- one sync
Status SyncTask() {
  const SyncDeps d = CurrentDeps();
  auto& app = AppStateManager();
  auto* cm = ConfigManager();
  if (!cm) return Error("sync - no configuration manager - waiting");

  // 1, 2
  logging::Tracef("sync", "{} starting", std::string(39, '='));
  app.SetAgent("Running");
  SetTunnelWord(d);

  // 3: the Internet
  const bool online = d.isInternetUp();
  if (ShutdownBegun()) return ShuttingDown();
  if (!online) {
    app.SetInternet("Offline");
    tunnel::UpdateAllTrafficPause(true);
    upkeep::ReconcileLocal();
    return Error("sync - no Internet - waiting");
  }

  // 4
  app.SetInternet("Online");
  if (auto st = cm->Load(); !st.ok()) logging::Warnf("sync", "cannot reload the configuration: {}", st.Message());
  models::Config cfg = cm->GetConfigCopy();

  // 5: authentication
  if (!cfg.Authenticated || cfg.AuthToken.empty()) {
    tunnelWanted = false;
    if (app.GetTunnel() == "Running") {
      logging::Debugf("sync", "Not authenticated - stopping tunnel");
      tunnel::WireguardTunnelStop();
      SetTunnelWord(d);
    }
    if (!loggedOutCleanupDone.exchange(true)) tunnel::CleanupBypass();
    signalOnline = false;
    return Error("sync - not authenticated - waiting");
  }

  // 6
  loggedOutCleanupDone = false;
  if (cfg.GUID.empty()) return Error("sync - no config yet - waiting");

  // 7
  const auto started = d.clock->Now();
  app.SetSync("Scanning");
  SyncWordGuard waiting;

  // 8: pending field changes
  upkeep::PostPendingFields(cfg);

  // 9: the configuration download
  const Status downloaded = d.configDownload();
  if (ShutdownBegun()) return ShuttingDown();
  if (const Status& st = downloaded; !st.ok()) {
    if (IsCredentialsChanged(st)) {
      logging::Infof("sync", "Login changed during the download, reply dropped, syncing again");
      TriggerSync();
      return {};
    }
    logging::Errorf("sync", "configuration download failed: {}", st.Message());
    apiReachable = false;
    upkeep::ReconcileLocal();
    return Error("sync - cannot download config - waiting");
  }
  apiReachable = true;
  if (auto st = cm->Save(); !st.ok()) logging::Warnf("sync", "failed to save config: {}", st.Message());
  cfg = cm->GetConfigCopy();
  datapath::SyncProxyState(cfg, false);
  if (ShutdownBegun()) return ShuttingDown();

  // 10
  if (cfg.Wireguard.Servers.empty()) return Error("sync - no hub server in config - waiting");

  if (d.tunnelExists()) {
    // 11: the tunnel runs
    {
      std::lock_guard lock(missingMu);
      tunnelMissingSince = {};
    }
    tunnel::WGCheckAddress(cfg);
    cfg = cm->GetConfigCopy();
  } else {
    // 12: the tunnel does not run
    if (!autoStartPending.load()) {
      if (!tunnelWanted.load()) {
        logging::Debugf("sync", "autostart disabled - waiting for user to start tunnel");
        return Error("sync - autostart disabled - waiting for user action");
      }
      std::lock_guard lock(missingMu);
      if (tunnelMissingSince == common::TimePoint{}) tunnelMissingSince = d.clock->Now();
      if (d.clock->Now() - tunnelMissingSince < 20s) return Error("sync - tunnel missing - checking again");
      logging::Warnf("sync", "tunnel interface is gone, though nothing stopped it; starting it again");
    }
    autoStartPending = false;
    {
      // Once the shutdown has begun, a sync that outlived the stop must not start the tunnel again.
      std::lock_guard life(tunnelLifeMu);
      if (shutdownStarted.load()) return Error("sync - shutting down - tunnel not started");
      if (auto st = d.tunnelStart(); !st.ok()) {
        logging::Errorf("sync", "tunnel start failed: {}", st.Message());
        return Error("sync - tunnel start failed - waiting");
      }
    }
    tunnelWanted = true;
    {
      std::lock_guard lock(missingMu);
      tunnelMissingSince = {};
    }
    if (ShutdownBegun()) return ShuttingDown();
    ensurePrivateNetworkProfile();
    SetTunnelWord(d);
    datapath::SyncProxyState(cfg, true);
    if (ShutdownBegun()) return ShuttingDown();

    // 12.4: the LAN endpoint
    std::string lan = upkeep::CurrentLocalEndpoint();
    if (!lan.empty() && lan != cfg.Wireguard.LocalEndpoint) {
      logging::Debugf("sync", "LAN endpoint is {}, reported \"{}\"; re-reporting", lan, cfg.Wireguard.LocalEndpoint);
      const bool reported = d.configDownload().ok();
      if (ShutdownBegun()) return ShuttingDown();
      if (reported) {
        if (auto st = cm->Save(); !st.ok()) logging::Warnf("sync", "failed to save config: {}", st.Message());
        cfg = cm->GetConfigCopy();
        datapath::SyncProxyState(cfg, true);
      }
    }

    // 12.5
    if (ShutdownBegun()) return ShuttingDown();
    tunnel::WGCheckAddress(cfg);
    tunnel::WGConfigUpdate(cfg);
    tunnel::WGRoutesUpdate(cfg);
    gateway::SetupRecorded(true, "start-up set-up");
    gateway::UpdateACLs(cfg);
    upkeep::TriggerAllHandshakes();
    signalling::ResetPeersState();
    datapath::ClearPortRollState();
    firstSyncAfterTunnelStart = true;
  }

  // 13: the test modes' expiry hook
  upkeep::SetRestoreRoutingFunc(signalling::RestoreExpiredTestModes);

  // 14: hub connect
  const bool selfEndpointEmpty = !cfg.Wireguard.Self || cfg.Wireguard.Self->Endpoint.empty();
  if (!signalOnline.load() && selfEndpointEmpty && !cfg.SignalHub.empty()) {
    logging::Debugf("sync", "hub doesn't have our endpoint, using signal hub_connect");
    const bool connected = upkeep::SignalHubConnect();
    if (ShutdownBegun()) return ShuttingDown();
    if (connected) {
      cfg = cm->GetConfigCopy();
      datapath::ApplyProxyEndpoints(cfg);
      tunnel::WGCheckAddress(cfg);
      tunnel::WGConfigUpdate(cfg);
    }
  }

  // 15
  if (signalOnline.load() && !cfg.SignalHub.empty() && !signalling::IsConnected()) {
    logging::Debugf("sync", "signal disconnected, will re-broadcast online on reconnect");
    signalOnline = false;
  }

  // 16
  if (!signalOnline.load()) {
    signalOnline = true;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d.clock->Now() - started).count();
    logging::Debugf("sync", "hub connected in {}ms (SignalHub=\"{}\")", ms, cfg.SignalHub);
    if (!cfg.SignalHub.empty()) {
      if (signalling::ConnectOnce()) {
        int peers = signalling::Ping(2s);
        if (peers > 0) logging::Debugf("signal", "Signal channel verified: {} peers connected", peers);
        signalling::BroadcastOnline();
        d.clock->SleepFor(500ms);
      }
      signalling::StartSignalClient();
    }
  }

  // 17: routes
  if (ShutdownBegun()) return ShuttingDown();
  cfg = cm->GetConfigCopy();
  const std::size_t peerCount = cfg.Wireguard.Peers.size();
  if (cfg.Routes.Enabled) {
    logging::Tracef("sync", "refreshing routes");
    // Names are looked up on the copy: the lock is taken only to write the answers in.
    const auto resolved = tunnel::ResolveRouteNames(cfg);
    models::Config* live = cm->GetConfigInstance();
    {
      std::unique_lock lock(models::ConfigLock);
      tunnel::CleanupOrphanedRoutes(*live);
      tunnel::RefreshRoutes(*live, resolved);
      if (auto st = cm->SaveWhileLocked(); !st.ok()) logging::Warnf("sync", "failed to save config: {}", st.Message());
    }
    cfg = cm->GetConfigCopy();
  }

  // 18: the connection check and the datapath
  if (ShutdownBegun()) return ShuttingDown();
  tunnel::WGCheckAddress(cfg);
  signalling::ConnectionCheck(cfg, firstSyncAfterTunnelStart.exchange(false));
  if (ShutdownBegun()) return ShuttingDown();
  if (auto st = cm->Save(); !st.ok()) logging::Warnf("sync", "failed to save config: {}", st.Message());
  cfg = cm->GetConfigCopy();
  datapath::ApplyProxyEndpoints(cfg);
  datapath::SaveProxyState();
  datapath::SyncTLSTunnel(cfg);

  // 19: under the all-traffic lock
  if (ShutdownBegun()) return ShuttingDown();
  {
    const auto portal = tunnel::CheckAllTrafficPortal(false);
    std::lock_guard lock(tunnel::allTrafficMu);
    cfg.Routes = cm->GetConfigCopy().Routes;
    tunnel::WGConfigUpdate(cfg);
    const bool relayHost = cfg.Wireguard.Self && cfg.Wireguard.Self->RelayHost;
    const bool gatewayNode = cfg.Wireguard.Self && cfg.Wireguard.Self->NetworkGateway;
    const bool vdevs = gateway::PublishedDeviceCount() > 0;
    if (relayHost || gatewayNode || vdevs) {
      logging::Debugf("sync", "IP forwarding: enabling (RelayHost={}, NetworkGateway={}, VDevs={})", relayHost,
                      gatewayNode, vdevs);
      gateway::IPForwardingEnable(true);
    }
    tunnel::DNSRelayEnsure(cfg.Wireguard.SecureIP, false);
    tunnel::WGRoutesUpdate(cfg);
    tunnel::UpdateAllTrafficPauseLocked(false, portal);
    tunnel::UpdateRelayRoutes(cfg);
    tunnel::UpdateIPv6Blocks(cfg);
  }

  // 20
  if (ShutdownBegun()) return ShuttingDown();
  if (auto st = cm->Save(); !st.ok()) logging::Warnf("sync", "failed to save config: {}", st.Message());

  // 21, 22
  app.SetAgent("Running");
  SetTunnelWord(d);
  auto secs = std::chrono::duration<double>(d.clock->Now() - started).count();
  logging::Infof("sync", "complete - {} peers in {:.1f}s", peerCount, secs);

  // 23
  if (ShutdownBegun()) return ShuttingDown();
  upkeep::ReconcileLocal();
  gateway::ReconcileVDevs(cm->GetConfigCopy());
  signalling::CalcPeersOnlineState();
  NotifyUIofChange();

  // 24: the guard sets "Waiting"
  return {};
}

Status RunSyncTask() {
  if (!syncRunning.SetIfNotRunning()) {
    logging::Tracef("sync", "already running, skipping");
    return {};
  }
  Status result;
  try {
    result = SyncTask();
  } catch (const std::exception& e) {
    logging::Errorf("sync", "PANIC RECOVERED in RunSyncTask: {}", e.what());
    logging::Errorf("sync", "Stack trace: {}", common::StackTrace());
    syncRunning.Set(false);
    return {};
  } catch (...) {
    logging::Errorf("sync", "PANIC RECOVERED in RunSyncTask: {}", "unknown exception");
    logging::Errorf("sync", "Stack trace: {}", common::StackTrace());
    syncRunning.Set(false);
    return {};
  }
  if (!result.ok()) logging::Debugf("sync", "sync incomplete: {}", result.Message());
  daemonrpc::EmitEvent(daemonrpc::kEventSyncComplete);
  syncRunning.Set(false);
  return result;
}

// ---- the main loop
namespace {
constexpr Duration kDefaultInterval = 60s;

Duration IntervalOf(const models::Config& cfg) {
  // Only a hand-edited file holds an interval under a second: such a loop would never pause.
  if (cfg.SyncInterval < 1) return kDefaultInterval;
  return std::chrono::seconds(cfg.SyncInterval);
}
}  // namespace

void MainLoop(common::Clock& clock, std::stop_token exit, SyncRequests& requests) {
  upkeep::ApplyEnvEnrollment();
  (void)RunSyncTask();
  common::TimePoint deadline = clock.Now() + 15s;
  int failures = 0;
  for (;;) {
    if (requests.Wait(clock, deadline, exit) == SyncRequests::Woken::kExit) {
      logging::Infof("startup", "Shutting down gracefully");
      return;
    }
    const models::Config cfg = ConfigCopy();
    const Duration interval = IntervalOf(cfg);
    const Duration wait = RegularWait(interval, cfg.SyncOffset, clock.Now());
    deadline = clock.Now() + wait;
    logging::Debugf("sync", "next regular sync in {} (interval {}, offset {:.6f})",
                    DurationText(std::chrono::round<std::chrono::milliseconds>(wait)), DurationText(interval),
                    cfg.SyncOffset);
    if (RunSyncTask().ok()) {
      failures = 0;
      continue;
    }
    ++failures;
    const Duration delay = RetryDelay(failures, interval);
    deadline = clock.Now() + delay;
    logging::Debugf("sync", "incomplete, retrying in {} (failure {})", DurationText(delay), failures);
  }
}

}  // namespace lumarest::daemon
