#include "cmd/lumarest/daemon/core/sync.h"

#include <exception>
#include <mutex>
#include <optional>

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
#include "intern/wireguard/peer-cache.h"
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

// ---- one sync, step by step
namespace {

// What one sync carries from step to step. A step that ends the sync answers its result. Each step
// that reaches the WireGuard device opens a SharedDeviceRead: its per-peer lookups share one read.
struct SyncRun {
  SyncDeps d;
  models::AppStateManager& app;
  models::ConfigManager& cm;
  // The published record as a step last took it, shared rather than copied: steps only read it.
  std::shared_ptr<const models::Config> snapshot = std::make_shared<const models::Config>();
  const models::Config& cfg() const { return *snapshot; }
  common::TimePoint started{};
  std::size_t peerCount = 0;
};
using Outcome = std::optional<Status>;

// The proxy rewrites the record's endpoints for the device: that step gets a copy of its own,
// which the later steps read.
models::Config& Own(SyncRun& r) {
  auto own = std::make_shared<models::Config>(*r.snapshot);
  models::Config& ref = *own;
  r.snapshot = std::move(own);
  return ref;
}

void SaveOrWarn(models::ConfigManager& cm) {
  if (auto st = cm.Save(); !st.ok()) logging::Warnf("sync", "failed to save config: {}", st.Message());
}

void Begin(SyncRun& r) {
  logging::Tracef("sync", "{} starting", std::string(39, '='));
  r.app.SetAgent("Running");
  SetTunnelWord(r.d);
}

Outcome CheckInternet(SyncRun& r) {
  const bool online = r.d.isInternetUp();
  if (ShutdownBegun()) return ShuttingDown();
  if (online) return std::nullopt;
  r.app.SetInternet("Offline");
  tunnel::UpdateAllTrafficPause(true);
  upkeep::ReconcileLocal();
  return Error("sync - no Internet - waiting");
}

void ReloadConfig(SyncRun& r) {
  r.app.SetInternet("Online");
  if (auto st = r.cm.Load(); !st.ok()) logging::Warnf("sync", "cannot reload the configuration: {}", st.Message());
  r.snapshot = r.cm.GetConfigSnapshot();
}

Outcome CheckAuthenticated(SyncRun& r) {
  if (!r.cfg().Authenticated || r.cfg().AuthToken.empty()) {
    tunnelWanted = false;
    if (r.app.GetTunnel() == "Running") {
      logging::Debugf("sync", "Not authenticated - stopping tunnel");
      tunnel::WireguardTunnelStop();
      SetTunnelWord(r.d);
    }
    if (!loggedOutCleanupDone.exchange(true)) tunnel::CleanupBypass();
    signalOnline = false;
    return Error("sync - not authenticated - waiting");
  }
  loggedOutCleanupDone = false;
  if (r.cfg().GUID.empty()) return Error("sync - no config yet - waiting");
  return std::nullopt;
}

Outcome DownloadConfig(SyncRun& r) {
  wireguard::SharedDeviceRead shared;
  const Status downloaded = r.d.configDownload();
  if (ShutdownBegun()) return ShuttingDown();
  if (const Status& st = downloaded; !st.ok()) {
    if (IsCredentialsChanged(st)) {
      logging::Infof("sync", "Login changed during the download, reply dropped, syncing again");
      TriggerSync();
      return Status{};
    }
    logging::Errorf("sync", "configuration download failed: {}", st.Message());
    apiReachable = false;
    upkeep::ReconcileLocal();
    return Error("sync - cannot download config - waiting");
  }
  apiReachable = true;
  SaveOrWarn(r.cm);
  r.snapshot = r.cm.GetConfigSnapshot();
  datapath::SyncProxyState(r.cfg());
  if (ShutdownBegun()) return ShuttingDown();
  return std::nullopt;
}

void TunnelRunning(SyncRun& r) {
  wireguard::SharedDeviceRead shared;
  {
    std::lock_guard lock(missingMu);
    tunnelMissingSince = {};
  }
  tunnel::WGCheckAddress(r.cfg());
  r.snapshot = r.cm.GetConfigSnapshot();
}

// 12.1: whether this sync may start the tunnel.
Outcome TunnelStartWanted(SyncRun& r) {
  if (autoStartPending.load()) return std::nullopt;
  if (!tunnelWanted.load()) {
    logging::Debugf("sync", "autostart disabled - waiting for user to start tunnel");
    return Error("sync - autostart disabled - waiting for user action");
  }
  std::lock_guard lock(missingMu);
  if (tunnelMissingSince == common::TimePoint{}) tunnelMissingSince = r.d.clock->Now();
  if (r.d.clock->Now() - tunnelMissingSince < 20s) return Error("sync - tunnel missing - checking again");
  logging::Warnf("sync", "tunnel interface is gone, though nothing stopped it; starting it again");
  return std::nullopt;
}

// 12.2, 12.3
Outcome StartTunnel(SyncRun& r) {
  wireguard::SharedDeviceRead shared;
  autoStartPending = false;
  {
    // Once the shutdown has begun, a sync that outlived the stop must not start the tunnel again.
    std::lock_guard life(tunnelLifeMu);
    if (shutdownStarted.load()) return Error("sync - shutting down - tunnel not started");
    if (auto st = r.d.tunnelStart(); !st.ok()) {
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
  SetTunnelWord(r.d);
  datapath::SyncProxyState(Own(r), true);
  if (ShutdownBegun()) return ShuttingDown();
  return std::nullopt;
}

// 12.4
Outcome ReReportLanEndpoint(SyncRun& r) {
  wireguard::SharedDeviceRead shared;
  std::string lan = upkeep::CurrentLocalEndpoint();
  if (lan.empty() || lan == r.cfg().Wireguard.LocalEndpoint) return std::nullopt;
  logging::Debugf("sync", "LAN endpoint is {}, reported \"{}\"; re-reporting", lan, r.cfg().Wireguard.LocalEndpoint);
  const bool reported = r.d.configDownload().ok();
  if (ShutdownBegun()) return ShuttingDown();
  if (reported) {
    SaveOrWarn(r.cm);
    r.snapshot = r.cm.GetConfigSnapshot();
    datapath::SyncProxyState(Own(r), true);
  }
  return std::nullopt;
}

// 12.5
Outcome SetUpStartedTunnel(SyncRun& r) {
  wireguard::SharedDeviceRead shared;
  if (ShutdownBegun()) return ShuttingDown();
  tunnel::WGCheckAddress(r.cfg());
  tunnel::WGConfigUpdate(r.cfg());
  tunnel::WGRoutesUpdate(r.cfg());
  gateway::SetupRecorded(true, "start-up set-up");
  gateway::UpdateACLs(r.cfg());
  upkeep::TriggerAllHandshakes();
  signalling::ResetPeersState();
  datapath::ClearPortRollState();
  firstSyncAfterTunnelStart = true;
  return std::nullopt;
}

Outcome TunnelNotRunning(SyncRun& r) {
  if (auto out = TunnelStartWanted(r)) return out;
  if (auto out = StartTunnel(r)) return out;
  if (auto out = ReReportLanEndpoint(r)) return out;
  return SetUpStartedTunnel(r);
}

Outcome HubConnect(SyncRun& r) {
  wireguard::SharedDeviceRead shared;
  const bool selfEndpointEmpty = !r.cfg().Wireguard.Self || r.cfg().Wireguard.Self->Endpoint.empty();
  if (signalOnline.load() || !selfEndpointEmpty || r.cfg().SignalHub.empty()) return std::nullopt;
  logging::Debugf("sync", "hub doesn't have our endpoint, using signal hub_connect");
  const bool connected = upkeep::SignalHubConnect();
  if (ShutdownBegun()) return ShuttingDown();
  if (connected) {
    r.snapshot = r.cm.GetConfigSnapshot();
    datapath::ApplyProxyEndpoints(Own(r));
    tunnel::WGCheckAddress(r.cfg());
    tunnel::WGConfigUpdate(r.cfg());
  }
  return std::nullopt;
}

void NoteSignalLost(SyncRun& r) {
  if (signalOnline.load() && !r.cfg().SignalHub.empty() && !signalling::IsConnected()) {
    logging::Debugf("sync", "signal disconnected, will re-broadcast online on reconnect");
    signalOnline = false;
  }
}

void AnnounceOnline(SyncRun& r) {
  if (signalOnline.load()) return;
  signalOnline = true;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.d.clock->Now() - r.started).count();
  logging::Debugf("sync", "hub connected in {}ms (SignalHub=\"{}\")", ms, r.cfg().SignalHub);
  if (r.cfg().SignalHub.empty()) return;
  if (signalling::ConnectOnce()) {
    int peers = signalling::Ping(2s);
    if (peers > 0) logging::Debugf("signal", "Signal channel verified: {} peers connected", peers);
    signalling::BroadcastOnline();
    r.d.clock->SleepFor(500ms);
  }
  signalling::StartSignalClient();
}

Outcome RefreshRoutes(SyncRun& r) {
  wireguard::SharedDeviceRead shared;
  if (ShutdownBegun()) return ShuttingDown();
  r.snapshot = r.cm.GetConfigSnapshot();
  r.peerCount = r.cfg().Wireguard.Peers.size();
  if (!r.cfg().Routes.Enabled) return std::nullopt;
  logging::Tracef("sync", "refreshing routes");
  // Names are looked up on the copy: the lock is taken only to write the answers in.
  const auto resolved = tunnel::ResolveRouteNames(r.cfg());
  models::Config* live = r.cm.GetConfigInstance();
  {
    std::unique_lock lock(models::ConfigLock);
    tunnel::CleanupOrphanedRoutes(*live);
    tunnel::RefreshRoutes(*live, resolved);
    if (auto st = r.cm.SaveWhileLocked(); !st.ok()) logging::Warnf("sync", "failed to save config: {}", st.Message());
  }
  r.snapshot = r.cm.GetConfigSnapshot();
  return std::nullopt;
}

Outcome CheckConnections(SyncRun& r) {
  wireguard::SharedDeviceRead shared;
  if (ShutdownBegun()) return ShuttingDown();
  tunnel::WGCheckAddress(r.cfg());
  signalling::ConnectionCheck(r.snapshot, firstSyncAfterTunnelStart.exchange(false));
  if (ShutdownBegun()) return ShuttingDown();
  SaveOrWarn(r.cm);
  r.snapshot = r.cm.GetConfigSnapshot();
  datapath::ApplyProxyEndpoints(Own(r));
  datapath::SaveProxyState();
  datapath::SyncTLSTunnel(r.cfg());
  return std::nullopt;
}

Outcome UpdateRouting(SyncRun& r) {
  wireguard::SharedDeviceRead shared;
  if (ShutdownBegun()) return ShuttingDown();
  const auto portal = tunnel::CheckAllTrafficPortal(false);
  std::lock_guard lock(tunnel::allTrafficMu);
  // With the routes as they are now: a route request may have changed them since the step began.
  std::shared_ptr<const models::Config> applied = r.snapshot;
  if (auto now = r.cm.GetConfigSnapshot(); !(now->Routes == r.cfg().Routes)) {
    auto withRoutes = std::make_shared<models::Config>(r.cfg());
    withRoutes->Routes = now->Routes;
    applied = std::move(withRoutes);
  }
  const models::Config& cfg = *applied;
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
  tunnel::UpdateIPv6Blocks(std::move(applied));
  return std::nullopt;
}

Outcome SaveAndReport(SyncRun& r) {
  wireguard::SharedDeviceRead shared;
  if (ShutdownBegun()) return ShuttingDown();
  SaveOrWarn(r.cm);
  r.app.SetAgent("Running");
  SetTunnelWord(r.d);
  auto secs = std::chrono::duration<double>(r.d.clock->Now() - r.started).count();
  logging::Infof("sync", "complete - {} peers in {:.1f}s", r.peerCount, secs);
  return std::nullopt;
}

Outcome ReconcileAfterSync(SyncRun& r) {
  wireguard::SharedDeviceRead shared;
  if (ShutdownBegun()) return ShuttingDown();
  upkeep::ReconcileLocal();
  gateway::ReconcileVDevs(*r.cm.GetConfigSnapshot());
  signalling::CalcPeersOnlineState();
  NotifyUIofChange();
  return std::nullopt;
}

}  // namespace

Status SyncTask() {
  auto* cm = ConfigManager();
  if (!cm) return Error("sync - no configuration manager - waiting");
  SyncRun r{.d = CurrentDeps(), .app = AppStateManager(), .cm = *cm};

  Begin(r);                                                           // 1, 2
  if (auto out = CheckInternet(r)) return *out;                       // 3
  ReloadConfig(r);                                                    // 4
  if (auto out = CheckAuthenticated(r)) return *out;                  // 5, 6
  r.started = r.d.clock->Now();                                       // 7
  r.app.SetSync("Scanning");
  SyncWordGuard waiting;
  upkeep::PostPendingFields(r.cfg());                                 // 8
  if (auto out = DownloadConfig(r)) return *out;                      // 9
  if (r.cfg().Wireguard.Servers.empty()) return Error("sync - no hub server in config - waiting");  // 10
  if (r.d.tunnelExists()) TunnelRunning(r);                           // 11
  else if (auto out = TunnelNotRunning(r)) return *out;               // 12
  upkeep::SetRestoreRoutingFunc(signalling::RestoreExpiredTestModes); // 13
  if (auto out = HubConnect(r)) return *out;                          // 14
  NoteSignalLost(r);                                                  // 15
  AnnounceOnline(r);                                                  // 16
  if (auto out = RefreshRoutes(r)) return *out;                       // 17
  {
    // The proxy's whole read of the device, last in the check, serves the routing step's update.
    wireguard::CarryDeviceRead carry;
    if (auto out = CheckConnections(r)) return *out;                  // 18
    if (auto out = UpdateRouting(r)) return *out;                     // 19
  }
  if (auto out = SaveAndReport(r)) return *out;                       // 20-22
  if (auto out = ReconcileAfterSync(r)) return *out;                  // 23
  return {};                                                          // 24: the guard sets "Waiting"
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

LoopEnd MainLoop(common::Clock& clock, std::stop_token exit, SyncRequests& requests, bool endAfterSync) {
  // A sync that reports success without a tunnel (a login changed under it) does not end the run.
  const auto synced = [&](const Status& st) {
    if (!endAfterSync || !st.ok() || !TunnelExists()) return false;
    logging::Infof("startup", "exit mode - first sync complete, the agent ends and leaves the WireGuard tunnel up");
    return true;
  };
  if (exit.stop_requested()) return LoopEnd::kExit;
  upkeep::ApplyEnvEnrollment();
  if (exit.stop_requested()) return LoopEnd::kExit;
  if (synced(RunSyncTask())) return LoopEnd::kSyncedForExit;
  common::TimePoint deadline = clock.Now() + 15s;
  int failures = 0;
  for (;;) {
    if (requests.Wait(clock, deadline, exit) == SyncRequests::Woken::kExit) {
      logging::Infof("startup", "Shutting down gracefully");
      return LoopEnd::kExit;
    }
    const auto cfg = ConfigSnapshot();
    const Duration interval = IntervalOf(*cfg);
    const Duration wait = RegularWait(interval, cfg->SyncOffset, clock.Now());
    deadline = clock.Now() + wait;
    logging::Debugf("sync", "next regular sync in {} (interval {}, offset {:.6f})",
                    DurationText(std::chrono::round<std::chrono::milliseconds>(wait)), DurationText(interval),
                    cfg->SyncOffset);
    const Status st = RunSyncTask();
    if (synced(st)) return LoopEnd::kSyncedForExit;
    if (st.ok()) {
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
