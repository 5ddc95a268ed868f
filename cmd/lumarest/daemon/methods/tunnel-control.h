#pragma once
// "Daemon.TunnelControl", "Daemon.TunnelAutoStart", "Daemon.SetListenPort", "Daemon.GetTunnelMTU",
// "Daemon.SetTunnelMTU" and "Daemon.RunRoutesUpdate": the tunnel, its port and MTU, and a route
// refresh in the background. The core's flags and operations reach them as hooks (the core links
// this component), installed once at start-up; tests install fakes.
#include <functional>
#include <memory>
#include <string>

#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "intern/common/result.h"
#include "intern/common/task.h"

namespace lumarest::daemonmethods {

inline constexpr const char* kTunnelControlMissing = "TunnelControl: missing command";
inline constexpr const char* kAutoStartMissing = "TunnelAutoStart: missing command";
inline constexpr const char* kRoutesUpdateMissing = "RunRoutesUpdate: missing command";
inline constexpr int kDefaultTunnelMTU = 1280;

struct ControlHooks {
  // The core's sync: one complete, guarded sync (RunSyncTask); whether one runs now.
  std::function<common::Status()> runSync;
  std::function<bool()> syncRunning;
  std::function<void()> triggerSync;
  std::function<void()> notifyUI;
  std::function<void(bool)> setTunnelWanted;
  std::function<void(bool)> setAutoStartPending;
  // Unset: the WireGuard component's own.
  std::function<common::Status()> tunnelStart;
  std::function<common::Status()> tunnelStop;
  std::function<bool()> tunnelRunning;
  std::function<bool(int port)> udpPortInUse;
  std::function<int()> proxyPort;
  std::function<common::Status(const std::string& ifname, int mtu)> setInterfaceMTU;
  std::function<int(const std::string& ifname)> liveInterfaceMTU;
  // The route refresh, run under allTrafficMu.
  std::function<void()> routesUpdate;
  // Where the background work runs; unset: the process's background tasks.
  std::shared_ptr<common::TaskGroup> tasks;
};

// Start-up and tests; unset members get the real operation or do nothing.
void SetControlHooks(ControlHooks hooks);
const ControlHooks& CurrentControlHooks();
common::TaskGroup& ControlTasks();

// One sync in the background; a request while one is pending or running is absorbed.
void StartSync();
// "App.ConfigChanged" to the desktop program on a task of its own, so that the reply does not wait
// for it; requests while one is on its way are folded into one more.
void NotifyUIAfterReply();

void RegisterTunnelControlMethods(daemonrpc::MethodTable& methods);

}  // namespace lumarest::daemonmethods
