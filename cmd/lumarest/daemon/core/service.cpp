#include "cmd/lumarest/daemon/core/service.h"

#include "cmd/lumarest/daemon/network/all-traffic.h"
#include "cmd/lumarest/daemon/routes/all-traffic-pause.h"
#include "intern/relay/relay-routes.h"
#include "intern/wireguard/bypass.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "cmd/lumarest/daemon/core/agent-deps.h"
#include "cmd/lumarest/daemon/core/instance-check.h"
#include "cmd/lumarest/daemon/account/device-settings.h"
#include "cmd/lumarest/daemon/account/login.h"
#include "cmd/lumarest/daemon/connection/api-endpoint.h"
#include "cmd/lumarest/daemon/core/machine-path.h"
#include "cmd/lumarest/daemon/methods/methods-sources.h"
#include "cmd/lumarest/daemon/methods/tunnel-control.h"
#include "cmd/lumarest/daemon/core/neighbours.h"
#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "cmd/lumarest/daemon/core/service-ops.h"
#include "cmd/lumarest/daemon/core/sync.h"
#include "intern/common/task.h"
#include "intern/firewall/firewall.h"
#include "intern/forwarding/forwarding.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/peer-state.h"
#include "intern/platform/file.h"
#include "intern/platform/platform.h"
#include "intern/platform/registry.h"
#include "intern/platform/service-manager.h"

namespace lumarest::daemon {

using namespace std::chrono_literals;
using common::Error;
using common::Status;

// ---- injected dependencies
namespace {
std::mutex depsMu;
std::shared_ptr<rpcclient::ClientInterface> injectedRPCClient;
models::ConfigManager* injectedConfigManager = nullptr;
models::AppStateManager* injectedAppStateManager = nullptr;
}  // namespace

void InjectDep(std::shared_ptr<rpcclient::ClientInterface> rpc, models::ConfigManager* configManager,
               models::AppStateManager* appStateManager) {
  {
    std::lock_guard lock(depsMu);
    injectedRPCClient = std::move(rpc);
    injectedConfigManager = configManager;
    injectedAppStateManager = appStateManager;
  }
  bool autoStart = configManager ? configManager->GetConfigSnapshot()->AutoStart : false;
  autoStartPending.store(autoStart);
  logging::Debugf("daemon", "autoStartPending initialized: {} (from config.AutoStart)", autoStart);
}

rpcclient::ClientInterface& RpcClient() {
  std::lock_guard lock(depsMu);
  if (!injectedRPCClient) injectedRPCClient = std::make_shared<rpcclient::RPCClient>();
  return *injectedRPCClient;
}

models::ConfigManager* ConfigManager() {
  std::lock_guard lock(depsMu);
  if (!injectedConfigManager) injectedConfigManager = &models::GetConfigManager();
  return injectedConfigManager;
}

models::AppStateManager& AppStateManager() {
  std::lock_guard lock(depsMu);
  if (!injectedAppStateManager) injectedAppStateManager = &models::GetAppStateManager();
  return *injectedAppStateManager;
}

models::Config ConfigCopy() {
  auto* cm = ConfigManager();
  return cm ? cm->GetConfigCopy() : models::Config{};
}

std::shared_ptr<const models::Config> ConfigSnapshot() {
  auto* cm = ConfigManager();
  return cm ? cm->GetConfigSnapshot() : std::make_shared<const models::Config>();
}

// ---- the running program
namespace {
std::mutex runningMu;
std::shared_ptr<Program> runningProgram;

std::mutex tunnelIDMu;
std::shared_ptr<datapath::TunnelIDServer> tunnelIDResponder;
std::shared_ptr<datapath::ProbeResults> tunnelIDResults;
}  // namespace

void SetRunningProgram(std::shared_ptr<Program> program) {
  std::lock_guard lock(runningMu);
  runningProgram = std::move(program);
}

std::shared_ptr<Program> RunningProgram() {
  std::lock_guard lock(runningMu);
  return runningProgram;
}

void TriggerSync() {
  if (auto p = RunningProgram()) p->Sync();
}

Program::Program(std::shared_ptr<common::Clock> clock) : clock_(std::move(clock)) {}

void Program::Sync() {
  std::shared_ptr<SyncRequests> q;
  {
    std::lock_guard lock(mu_);
    q = sync_;
  }
  q->TrySend();
}

void Program::Interrupted(const std::string& name) {
  std::shared_ptr<std::once_flag> once;
  {
    std::lock_guard lock(mu_);
    once = interruptOnce_;
  }
  std::call_once(*once, [&] {
    logging::Infof("startup", "Shutting down gracefully");
    logging::Debugf("startup", "shutdown - system - received signal {}", name);
  });
  {
    std::lock_guard lock(runningMu);
    if (runningProgram.get() == this) runningProgram.reset();
  }
  CloseExit();
}

void Program::CloseExit() {
  std::lock_guard lock(mu_);
  std::call_once(*stopOnce_, [&] { exit_.request_stop(); });
}

std::stop_token Program::ExitToken() const {
  std::lock_guard lock(mu_);
  return exit_.get_token();
}

std::shared_ptr<SyncRequests> Program::Requests() const {
  std::lock_guard lock(mu_);
  return sync_;
}

std::shared_ptr<common::TaskGroup> Program::Tasks() const {
  std::lock_guard lock(mu_);
  return tasks_;
}

namespace {
// A task of the running program, so that its stop joins it; without one, the process's group.
void StartProgramTask(std::string name, std::function<void(std::stop_token)> fn) {
  if (auto p = RunningProgram()) {
    if (p->Tasks()->Start(name, fn)) return;
    if (p->Tasks()->Stopping()) return;
  }
  common::BackgroundTasks().Start(std::move(name), std::move(fn));
}

// Ends waits of hook-started work once the program stops.
std::stop_token RunningExitToken() {
  if (auto p = RunningProgram()) return p->ExitToken();
  return {};
}
}  // namespace

Status CheckSingleInstance(int port) {
  if (OpenTcp4ListenerOnce(port).ok()) return {};
  return Error(fmt::format("another Lumarest agent is already running (port {} in use) - stop it with 'lumarest agent stop'",
                           port),
               common::ErrorKind::kExists);
}

namespace {
bool UnderServiceManager() {
  auto r = platform::StartedByServiceManager();
  return r.ok() && *r;
}

}  // namespace

void InstallPauseHooks() {
  daemonroutes::SetAgentPauseDeps(daemonroutes::PauseController::Deps{
      .NotifyUI = NotifyUIofChange,
      .RestoreRouting = restoreRouting,
      // The sign-in watcher tests the gateway as a signal probe tests a peer: once, 2 s.
      .TestPeer = ProbeSinglePeerOnce,
  });
}

void InstallHooks(std::stop_token exit) {
  signalling::SetHooks(signalling::Hooks{
      .OnHubSyncHook = TriggerSync,
      .ReconnectSyncHook = TriggerSync,
      .ProbePeerHook = ProbeSinglePeerFromSignal,
      .ProbePeerOnceHook = ProbeSinglePeerOnce,
      .ProxyEndpointHook = datapath::UpdateProxyPeerEndpoint,
      .ClearProxyObservationHook = datapath::ClearProxyPeerObservation,
      .TunnelPingHook = SendTunnelPing,
  });
  signalling::SetConnectionHooks(signalling::ConnectionHooks{
      .ProbeSinglePeer = ProbeSinglePeerFromSignal,
      .SignalConnected = signalling::IsConnected,
      .RequestBilateralTest =
          [](const std::string& nodeID, const std::string& testType, std::chrono::milliseconds timeout) {
            return lumarest::signal::RequestBilateralTest(nodeID, testType, timeout);
          },
      .NotifyTestSuccess = lumarest::signal::NotifyTestSuccess,
      .TunnelPing = SendTunnelPing,
      .Exit = exit,
  });
  // Gateway routes and the pause drive the one all-traffic instance.
  relay::SetRouteOps(relay::RouteOps{
      .SetMeshNetwork = [](const std::string& net) { wireguard::TheAllTraffic().Bypass().SetMeshNetwork(net); },
      .CleanupBypass = [] { tunnel::CleanupBypass(); },
      .AllTraffic = {.Report = [](bool on, const std::string& ifname, const std::vector<std::string>& dns) {
        tunnel::SetAllTraffic(on, ifname, dns);
      }},
  });
  InstallPauseHooks();
  // The tunnel, port and task requests reach the sync and its flags through these.
  daemonmethods::SetControlHooks(daemonmethods::ControlHooks{
      .runSync = RunSyncTask,
      .syncRunning = [] { return syncRunning.Get(); },
      .triggerSync = TriggerSync,
      .notifyUI = NotifyUIofChange,
      .setTunnelWanted = [](bool on) { tunnelWanted = on; },
      .setAutoStartPending = [](bool on) { autoStartPending = on; },
      .tunnelStart =
          [] {
            std::lock_guard life(tunnelLifeMu);
            if (shutdownStarted) return Status(Error(daemonrpc::kShuttingDown));
            return tunnel::WireguardTunnelStart();
          },
      .tunnelStop =
          [] {
            tunnel::WireguardTunnelStop();
            return Status();
          },
  });
  // Hubs and relay hosts are probed through the tester's dispatcher; a retest runs the orchestrator.
  signalling::SetSpecialPeerHooks(signalling::SpecialPeerHooks{
      .probeWaiters = signalling::AgentProbeWaiters,
      .tunnelPing = SendTunnelPing,
      .testAllPeers =
          [](const std::vector<const models::Peer*>& peers, std::stop_token) {
            signalling::NewConnectionOrchestrator(models::GetPeerStateManager(), signalling::ConnectivityTester{})
                ->TestAllPeers(peers);
          },
      .relayHosts =
          [] {
            std::vector<models::Peer> out;
            for (const auto* p : *signalling::RelayHosts()) out.push_back(*p);
            return out;
          },
  });
  // The gateway's NAT keeps the proxy's public port for itself.
  firewall::SetProxyPortSource(datapath::ProxyPublicPort);
  firewall::SetIPForwardingHook([](bool enable) -> common::Status {
    auto r = forwarding::IPForwardingEnable(enable);
    return r.ok() ? common::Ok() : common::Status(r.error());
  });
}

Status Program::Start() {
  logging::Infof("startup", "Lumarest {} v{} b{} starting", config::BuildNodeType, config::BuildVersion,
                 config::BuildNumber);
  logging::Debugf("startup", "logging to {}", logging::DefaultLogFile());
  logging::Debugf("startup", "{}", UnderServiceManager() ? "running as service" : "running in console");

  if (auto st = CheckSingleInstance(); !st.ok()) {
    std::fprintf(stderr, "Error: %s\n", st.Message().c_str());
    return st;
  }

  std::stop_token exit;
  std::shared_ptr<SyncRequests> requests;
  std::shared_ptr<common::TaskGroup> tasks;
  {
    std::lock_guard lock(mu_);
    stopOnce_ = std::make_shared<std::once_flag>();
    interruptOnce_ = std::make_shared<std::once_flag>();
    tasks_ = std::make_shared<common::TaskGroup>();
    tasks = tasks_;
    exit_ = std::stop_source();
    sync_ = std::make_shared<SyncRequests>();
    exit = exit_.get_token();
    requests = sync_;
  }
  shutdownStarted = false;
  keepTunnel_ = false;
  SetRunningProgram(shared_from_this());
  InstallHooks(exit);

  auto self = shared_from_this();
  tasks->Start("RunLumarestAgent", [self, exit, requests](std::stop_token) { self->RunLumarestAgent(exit, requests); });
  return {};
}

namespace {

void HandleProbeResult(const datapath::ProbeResult& r) {
  if (!r.Success) return;
  models::Config cfg = ConfigCopy();
  auto it = std::find_if(cfg.Wireguard.Peers.begin(), cfg.Wireguard.Peers.end(),
                         [&](const models::Peer& p) { return p.GUID == r.GUID; });
  if (it == cfg.Wireguard.Peers.end()) return;
  models::Peer peer = *it;
  if (r.Initiator) {
    logging::Debugf("conn", "{} - async tunnel ping confirmed (rtt={}), triggering probe", peer.Name,
                    std::chrono::duration_cast<std::chrono::milliseconds>(r.RTT).count());
    StartProgramTask("ProbeSinglePeerFromSignal", [peer](std::stop_token) { ProbeSinglePeerFromSignal(peer); });
    return;
  }
  datapath::NoteTunnelContact(models::GetPeerStateManager(), peer.NodeID, std::chrono::system_clock::now());
}

void startTunnelIDServer(common::TaskGroup& tasks, const std::string& guid) {
  if (guid.empty()) return;
  auto results = std::make_shared<datapath::ProbeResults>(datapath::kProbeResultCapacity);
  auto server = std::make_shared<datapath::TunnelIDServer>(
      datapath::kTunnelIDServerPort, guid, [](const std::string& line) { logging::Tracef("conn", "{}", line); },
      results);
  if (auto st = server->Start(); !st.ok()) {
    logging::Warnf("startup", "tunnel-id server failed: {}", st.Message());
    return;
  }
  {
    std::lock_guard lock(tunnelIDMu);
    tunnelIDResponder = server;
    tunnelIDResults = results;
  }
  // Ends when the shutdown closes the queue.
  tasks.Start("tunnel-id results", [results](std::stop_token) {
    while (auto r = results->Receive()) HandleProbeResult(*r);
  });
}

// Ends the main loop on an interrupt or termination request; the ordered shutdown is Stop's.
void StartInterruptWatcher(common::TaskGroup& tasks, std::weak_ptr<Program> program, std::stop_token exit) {
  auto listener = std::make_shared<platform::InterruptListener>();
  tasks.Start("interrupt watcher", [program, exit, listener](std::stop_token) {
    auto got = listener->Wait(exit);
    if (!got) return;
    if (auto p = program.lock()) p->Interrupted(*got);
  });
}

}  // namespace

void Program::RunLumarestAgent(std::stop_token exit, std::shared_ptr<SyncRequests> requests) {
  common::RunGuarded("RunLumarestAgent", [&] {
    // Steps run under the gate and end at a stop: Stop takes the gate once after closing exit,
    // so nothing this sequence starts comes after the shutdown that should end it.
    std::unique_lock gate(startupMu_);
    const auto stopped = [&] { return exit.stop_requested(); };
    // 1-5
    repairMachinePath(platform::SystemRegistry());
    if (stopped()) return;
    logging::Debugf("startup", "System limits check not required on Windows");
    upkeep::ReconcileIdentity();
    if (stopped()) return;
    tunnel::CleanupBypass();
    if (stopped()) return;
    logging::Debugf("startup", "waiting for network");
    gate.unlock();
    const auto waitBegan = clock_->Now();
    const bool network = tunnel::WaitForNetwork(60s, exit);
    gate.lock();
    if (stopped()) return;
    if (!network) {
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now() - waitBegan + 500ms);
      logging::Warnf("startup", "Network not ready after {} seconds, proceeding anyway", waited.count());
    }

    // 6: the routing watcher
    models::Config cfg = ConfigCopy();
    tunnel::WatchRouting(
        [] {
          std::lock_guard lock(tunnel::allTrafficMu);
          restoreRouting();
        },
        [] { tunnel::UpdateAllTrafficPause(true); });

    // 7
    const auto tasks = Tasks();
    StartInterruptWatcher(*tasks, weak_from_this(), exit);

    // 8
    config::SetWgInterface(config::DefaultWgInterface);
    logging::Infof("daemon", "WireGuard: {}", "wireguard-nt (kernel)");

    // 9-12
    daemonmethods::RegisterDaemonMethods();
    RegisterLoginMethods(*daemonrpc::DaemonMethods());
    RegisterDeviceSettingsMethods(*daemonrpc::DaemonMethods());
    datapath::InstallTLSTunnelControl(*daemonrpc::DaemonMethods());
    if (stopped()) return;
    // The servers end when the shutdown closes them, the watcher with exit.
    tasks->Start("AgentRpcServer", [](std::stop_token) { daemonrpc::AgentRpcServer(rpcclient::kAgentPipe); });
    tasks->Start("HostAPIServer", [](std::stop_token st) { signalling::HostAPIServer(st); });
    startTunnelIDServer(*tasks, cfg.GUID);
    tasks->Start("watchNetwork",
                 [clock = clock_, exit](std::stop_token stop) { upkeep::WatchNetwork(*clock, exit, stop); });

    // 13, 14
    if (stopped()) return;
    logging::Infof("startup", "Service ready");
    gate.unlock();
    if (MainLoop(*clock_, exit, *requests, exitAfterSync_.load()) == LoopEnd::kSyncedForExit) {
      keepTunnel_ = true;
      CloseExit();
    }
  });
}

Status Program::Stop() {
  logging::Debugf("daemon", "Stop() called for {} service", Name());
  {
    std::lock_guard lock(runningMu);
    if (runningProgram.get() == this) runningProgram.reset();
  }
  CloseExit();
  // A start-up step under way finishes first; the next one sees the stop.
  { std::lock_guard gate(startupMu_); }
  shutdownStarted = true;
  const auto began = clock_->Now();
  while (syncRunning.Get()) {
    logging::Debugf("daemon", "{} is stopping...", Name());
    if (clock_->Now() - began > 5s) {
      logging::Warnf("daemon", "Stop timeout reached, forcing stop");
      break;
    }
    clock_->SleepFor(1s);
  }
  GracefulShutdown(keepTunnel_.load());
  // The main loop, the servers and the watchers have been told to end: nothing of this start
  // outlives the stop (a sync past the wait gives up at its next step).
  Tasks()->Stop();
  logging::Debugf("startup", "shutdown - agent - stopped");
  logging::Infof("daemon", "Lumarest Agent stopped");
  logging::DisableLogging();
  return {};
}

void GracefulShutdown(bool keepTunnel) {
  logging::Debugf("startup", "shutdown - system - executing graceful shutdown");
  daemonrpc::GracefulShutdownRPC();
  signalling::ShutdownAPIServer();
  // The supervisor and the current connection's loops end here, joined.
  signalling::StopSignalClient();
  signalling::ShutdownConnectionTests();
  std::shared_ptr<datapath::TunnelIDServer> server;
  std::shared_ptr<datapath::ProbeResults> results;
  {
    std::lock_guard lock(tunnelIDMu);
    server = std::move(tunnelIDResponder);
    results = std::move(tunnelIDResults);
  }
  if (server) {
    server->Stop();
    server->Wait();
  }
  if (results) results->Close();
  datapath::StopProxy();
  // Alert posts end within their post limit.
  peerstate::ShutdownAlertPosts();
  upkeep::TestModesShutdown();
  gateway::FirewallShutdown(keepTunnel);
  if (keepTunnel) {
    // The proxy ended with this process: peers it carried go back to their own endpoints.
    tunnel::WGConfigUpdate(ConfigCopy());
    tunnel::StopIPv6BlockUpdates();
    logging::Infof("startup", "shutdown - WireGuard tunnel left running");
  } else {
    tunnel::CleanupRoutes(ConfigCopy());
    tunnel::CleanupIPv6Blocks();
    std::lock_guard life(tunnelLifeMu);
    tunnel::WireguardTunnelStop();
  }
  auto& app = AppStateManager();
  app.SetTunnel(TunnelExists() ? "Running" : "Stopped");
  app.SetAgent("Stopped");
}

// ---- small operations
void NotifyUIofChange() {
  auto r = RpcClient().ElevateCallApp("App.ConfigChanged", {});
  if (r) return;
  std::string msg = r.error().Message();
  std::string lower = msg;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  // The desktop program does not run.
  for (const char* quiet : {"connection refused", "cannot find the file", "no such file or directory"})
    if (lower.find(quiet) != std::string::npos) return;
  if (r.error().Is(common::ErrorKind::kNotExist) || r.error().Is(common::ErrorKind::kRefused)) return;
  logging::Debugf("daemon", "sync - {}", msg);
}

Status SetupConfigDir() {
  const std::string& dir = config::Dirs().configDir;
  if (!platform::FileExists(dir)) {
    logging::Debugf("daemon", "Creating {}", dir);
    (void)platform::CreateDirectories(dir, 0755);
  }
  auto& cm = models::GetConfigManager();
  (void)cm.GetConfigInstance();
  if (auto st = cm.Load(); !st.ok()) logging::Debugf("daemon", "cannot load the configuration: {}", st.Message());
  return {};
}

void ensurePrivateNetworkProfile() {
  if (auto st = tunnel::SetNetworkProfile(config::WgInterface(), "Private"); st.ok()) {
    logging::Debugf("daemon", "Set network profile to Private");
  } else {
    logging::Warnf("daemon", "Could not set Private network profile: {}", st.Message());
  }
}

void restoreRouting() {
  models::Config cfg = ConfigCopy();
  tunnel::SetAllTraffic(cfg.AllTrafficActive(), config::WgInterface(), cfg.AllTrafficDNSServers());
  tunnel::UpdateRelayRoutes(cfg);
}

void SendTunnelPing(const std::string& tunnelAddress) {
  std::shared_ptr<datapath::TunnelIDServer> server;
  {
    std::lock_guard lock(tunnelIDMu);
    server = tunnelIDResponder;
  }
  if (server) {
    if (auto st = server->SendPing(tunnelAddress); st.ok()) {
      logging::Debugf("conn", "tunnel ping sent to {}", tunnelAddress);
      return;
    } else {
      logging::Debugf("conn", "tunnel ping to {} failed: {}, falling back to nudge", tunnelAddress, st.Message());
    }
  }
  tunnel::NudgeWireGuard(tunnelAddress);
}

void ProbeSinglePeerFromSignal(const models::Peer& peer) {
  auto program = RunningProgram();
  std::shared_ptr<common::Clock> clock;
  if (program) clock = std::shared_ptr<common::Clock>(program, &program->Clock());
  signalling::ProbeSinglePeerFromSignal(peer, signalling::AgentSignalProbeDeps(clock, RunningExitToken()));
}

void ProbeSinglePeerOnce(const models::Peer& peer) {
  auto& states = models::GetPeerStateManager();
  const signalling::ConnectivityTester tester{.timeout = 2s, .suppressCoprobe = true};
  signalling::TestPeerConnection(tester, config::WgInterface(), peer);
  states.Save();
}

// ---- the service definition and its verbs
namespace {

std::string StatusText(Daemon& d) {
  auto q = d.QueryService(kServiceName);
  if (!q) return "Unknown";
  if (*q == "Running" || *q == "StartPending") return "Running";
  if (q->empty()) return "Unknown";
  return "Stopped";
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return s;
}

Status StartVerb() {
  auto m = platform::ConnectServiceManager();
  if (!m) return m.error();
  auto svc = (*m)->Open(kServiceName);
  if (!svc) return svc.error();
  return (*svc)->Start();
}

Status InstallVerb(const std::string& exe) {
  auto m = platform::ConnectServiceManager();
  if (!m) return m.error();
  platform::ServiceConfig c{.name = kServiceName,
                            .displayName = kServiceDisplayName,
                            .description = kServiceDescription,
                            .executable = exe,
                            .autoStart = true,
                            .restartDelay = 1s,
                            .resetPeriod = 10s};
  auto created = (*m)->Create(c);
  if (!created) return created.error();
  if (auto st = platform::InstallEventLogSource(kServiceName, kEventMessageFile); !st.ok()) {
    (void)(*created)->Delete();
    return st.Wrap("cannot register the event-log source");
  }
  return {};
}

Status UninstallVerb() {
  auto m = platform::ConnectServiceManager();
  if (!m) return m.error();
  auto svc = (*m)->Open(kServiceName);
  if (!svc) return svc.error();
  if (auto st = (*svc)->Delete(); !st.ok()) return st;
  if (auto st = platform::RemoveEventLogSource(kServiceName); !st.ok() && !st.error().Is(common::ErrorKind::kNotExist))
    return st;
  return {};
}

Status StopVerb(Daemon& d) {
  auto r = d.StopService(kServiceName);
  return r.ok() ? Status() : Status(r.error());
}

// Runs the service in this console until Ctrl+C (or a termination request) or the program's own
// end (exit mode). The program's watcher listens too, from its start-up step on: whichever sees a
// request first reports it, once.
Status RunInConsole(const std::shared_ptr<Program>& program) {
  platform::InterruptListener interrupts;
  program->SetExitAfterSync(platform::GetEnv(kExitAfterSyncEnv).value_or("") == "true");
  if (auto st = program->Start(); !st.ok()) return st;
  if (auto got = interrupts.Wait(program->ExitToken())) program->Interrupted(*got);
  return program->Stop();
}

}  // namespace

common::Result<std::string> Control(const std::vector<std::string>& args) {
  const std::string verb = args.empty() ? "run" : Lower(args[0]);
  auto exe = ExePath();
  if (!exe) logging::Fatal("daemon", "Cannot create the service: " + exe.error().Message());
  auto program = std::make_shared<Program>();
  Daemon d;

  if (verb == "run") {
    Status st;
    if (UnderServiceManager()) {
      platform::ServiceHandler handler{.start = [program] { return program->Start(); },
                                       .stop = [program] { (void)program->Stop(); }};
      st = platform::RunAsService(kServiceName, handler);
    } else {
      st = RunInConsole(program);
    }
    if (!st.ok()) return st.error();
    return std::string();
  }
  if (verb == "status") return StatusText(d);
  if (verb == "sync") {
    NotifyUIofChange();
    return std::string();
  }
  if (verb == "start" || verb == "stop" || verb == "restart" || verb == "install" || verb == "uninstall") {
    Status st;
    if (verb == "start") {
      st = StartVerb();
    } else if (verb == "stop") {
      st = StopVerb(d);
    } else if (verb == "restart") {
      if (StatusText(d) == "Running") st = StopVerb(d);
      if (st.ok()) st = StartVerb();
    } else if (verb == "install") {
      st = InstallVerb(*exe);
      if (!st.ok() && st.error().Is(common::ErrorKind::kExists))
        logging::Debugf("daemon", "Service already exists, not reinstalled");
    } else {
      st = UninstallVerb();
      if (!st.ok() && st.error().Is(common::ErrorKind::kNotExist)) {
        logging::Debugf("daemon", "Service does not exist, nothing to uninstall");
        st = Status();
      }
    }
    if (!st.ok()) logging::Warnf("daemon", "Service control '{}': {}", verb, st.Message());
    NotifyUIofChange();
    std::string status = StatusText(d);
    if (!st.ok()) return st.error().Wrap(fmt::format("service control '{}'", verb));
    return status;
  }
  std::fputs("usage: lumarest [action]\n", stdout);
  std::fputs("valid actions: start, stop, status, restart, install, uninstall\n", stdout);
  return StatusText(d);
}

}  // namespace lumarest::daemon
