#pragma once
// The agent as a Windows service: the service definition and its verbs, the service program
// with its start and stop, the start-up sequence and the ordered shutdown.
#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "cmd/lumarest/daemon/core/sync-requests.h"
#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/common/task.h"
#include "intern/models/app-state.h"
#include "intern/models/config-manager.h"
#include "intern/models/config.h"
#include "intern/rpcclient/client.h"

namespace lumarest::daemon {

inline constexpr const char* kServiceName = "Lumarest";
inline constexpr const char* kServiceDisplayName = "Lumarest WireGuard Agent";
inline constexpr const char* kServiceDescription = "Lumarest WireGuard Agent";
inline constexpr int kHostIDServerPort = 51820;
// Set to "true" for an agent run in the console that is to end after its first sync.
inline constexpr const char* kExitAfterSyncEnv = "LUMAREST_EXIT_AFTER_SYNC";
inline constexpr const char* kEventMessageFile = R"(%SystemRoot%\System32\EventCreate.exe)";

// Stores the agent core's dependencies, then arms autoStartPending from the configuration.
void InjectDep(std::shared_ptr<rpcclient::ClientInterface> rpc, models::ConfigManager* configManager,
               models::AppStateManager* appStateManager);

// The service verbs: none or "run", "start", "stop", "restart", "install", "uninstall", "status",
// "sync". Answers the service's status text ("Running", "Stopped", "Unknown") where the verb has
// one. A failed service operation is returned as the error.
common::Result<std::string> Control(const std::vector<std::string>& args);

class Program : public std::enable_shared_from_this<Program> {
 public:
  explicit Program(std::shared_ptr<common::Clock> clock = common::RealClock());

  std::string Name() const { return kServiceName; }
  // Returns at once; the start-up sequence and the main loop run in a task of their own.
  common::Status Start();
  // Ends the main loop, waits up to 5 s for a running sync, then shuts down in order.
  common::Status Stop();
  // A sync request without waiting; a pending one absorbs it.
  void Sync();
  // Console exit mode: the run ends after its first sync with the tunnel up, and the stop
  // leaves the tunnel, its routes and its firewall rules in place.
  void SetExitAfterSync(bool on) { exitAfterSync_ = on; }
  bool LeavesTunnelUp() const { return keepTunnel_.load(); }
  // An interrupt or termination request: logged once per start, whoever saw it first, then the stop signal.
  void Interrupted(const std::string& name);

  // Closes the stop signal once per start.
  void CloseExit();
  std::stop_token ExitToken() const;
  std::shared_ptr<SyncRequests> Requests() const;
  common::Clock& Clock() { return *clock_; }
  // The tasks of the current start (main loop, servers, watchers, probes); Stop ends and joins them.
  std::shared_ptr<common::TaskGroup> Tasks() const;

 private:
  void RunLumarestAgent(std::stop_token exit, std::shared_ptr<SyncRequests> requests);

  std::shared_ptr<common::Clock> clock_;
  mutable std::mutex mu_;
  // Held by the start-up sequence while it starts things; see RunLumarestAgent.
  std::mutex startupMu_;
  std::stop_source exit_;
  std::shared_ptr<SyncRequests> sync_ = std::make_shared<SyncRequests>();
  std::shared_ptr<std::once_flag> stopOnce_ = std::make_shared<std::once_flag>();
  std::shared_ptr<std::once_flag> interruptOnce_ = std::make_shared<std::once_flag>();
  std::atomic<bool> exitAfterSync_{false};
  std::atomic<bool> keepTunnel_{false};
  std::shared_ptr<common::TaskGroup> tasks_ = std::make_shared<common::TaskGroup>();
};

// A sync request to the running program; nothing when none runs.
void TriggerSync();
// Tells the desktop program that the configuration changed; a desktop program that does not
// run is no error.
void NotifyUIofChange();
// Creates the data folder when missing and loads the agent's configuration. Never fails.
common::Status SetupConfigDir();
void ensurePrivateNetworkProfile();
// Caller holds allTrafficMu.
void restoreRouting();
void SendTunnelPing(const std::string& tunnelAddress);
void ProbeSinglePeerFromSignal(const models::Peer& peer);
void ProbeSinglePeerOnce(const models::Peer& peer);
// keepTunnel: the tunnel, its routes and its firewall rules outlive the agent.
void GracefulShutdown(bool keepTunnel = false);
// The hooks Start installs into the components (signal, connection tests, routes, the pause
// controller, the firewall) before the start-up sequence runs; the pause controller's part alone.
void InstallHooks(std::stop_token exit);
void InstallPauseHooks();

// The instance check: the error when TCP port 51820 cannot be opened on 0.0.0.0.
common::Status CheckSingleInstance(int port = kHostIDServerPort);

// Tests: the program that TriggerSync reaches.
void SetRunningProgram(std::shared_ptr<Program> program);
std::shared_ptr<Program> RunningProgram();

}  // namespace lumarest::daemon
