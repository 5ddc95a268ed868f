#pragma once
// "Daemon.RunAgentTask" (a sync or a retest in the background) and "Daemon.GetRelayStatus" (the
// last probe of each relay host). A sync is open to local callers: the desktop program asks for one
// after a route change, and a pending one absorbs repeats. A retest resets every peer's back-off
// and port rolling, so it needs an elevated caller. The relay list names hosts and addresses, never
// a secret.
#include <functional>
#include <string>

#include "cmd/lumarest/daemon/rpc/rpc-server.h"

namespace lumarest::daemonmethods {

inline constexpr const char* kMissingTask = "RunAgentTask: missing command";
inline constexpr const char* kFilterTooLong = "RunAgentTask: filter too long";
inline constexpr std::size_t kMaxFilterBytes = 4096;

struct TaskMethodDeps {
  // Why the mesh is not up; empty while the tunnel runs.
  std::function<std::string()> meshReason;
  // Starts a retest in the background and returns at once.
  std::function<void(const std::string& filter)> startRetest;
  // Starts a sync in the background and returns at once.
  std::function<void()> startSync;
  // The JSON text of the recent relay probes.
  std::function<std::string()> relayStatus;
};

// Empty while the tunnel runs; else "tunnel stopped" when signed in, or how to sign in.
std::string MeshReason();
// One retest at a time on the process's background tasks; a request while one runs is dropped.
void StartRetest(const std::string& filter);

// What is left empty gets the agent's own.
void RegisterTaskMethods(daemonrpc::MethodTable& methods, TaskMethodDeps deps = {});

}  // namespace lumarest::daemonmethods
