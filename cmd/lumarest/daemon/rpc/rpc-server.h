#pragma once
// The agent's request server: methods named "Daemon." and the method name, served on a pipe,
// by worker tasks that take one connection or one request after another (a call starts no thread).
//
// Threat note. Any local user may connect (the desktop program runs as one), never a remote
// one. The server must be the first instance of its name (it refuses to start behind a process
// that took the name), and clients connect at identification level, so that whoever serves a
// name cannot act as its callers. What a caller may send is untrusted: request frames above 1 MiB
// are refused unread, malformed frames close the connection, requests nested too deep or of too
// many values (rpcclient::kMaxRequestValues) are answered with an error before they are decoded,
// unknown methods and undecodable or unregistered value kinds are answered with an error, and a
// crashing method ends only its own request. Every method learns who called (token through the pipe on Windows, SO_PEERCRED
// on Linux); methods registered kElevated refuse callers without administrative rights.
// Bounded: connections (all callers, and per caller identity), requests in flight (per caller
// identity and all together), the bytes of requests being read and served, and how long a connection may sit silent or stall a read or a write. At a cap the
// longest-idle connection (no call running) is dropped to make room, so a flood of silent
// connections cannot lock others out; a request over its caller's cap is answered with an error.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/common/task.h"
#include "intern/platform/pipe.h"
#include "intern/rpcclient/value.h"

namespace lumarest::daemonrpc {

using rpcclient::Map;

// Who may call a method. Methods that change security-relevant state and that only the elevated
// command line calls are kElevated; the desktop program's methods stay open to local users.
enum class Access { kOpen, kElevated };

// What a request frame of n bytes costs in the server's budget.
inline constexpr std::size_t kRequestCharge = 4;

inline constexpr const char* kNeedsElevation = "access denied: this request needs an elevated caller";

// The decoded arguments and the caller; the reply map, or an error whose text alone reaches the
// caller.
using Handler = std::function<common::Result<Map>(const Map& args, const platform::PipeCaller& caller)>;

class MethodTable {
 public:
  struct Entry {
    Handler handler;
    Access access = Access::kOpen;
  };
  // A later registration of the same name replaces the earlier one.
  void Register(const std::string& name, Handler handler, Access access = Access::kOpen);
  std::optional<Entry> Find(const std::string& name) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> methods_;
};

// The agent's methods, filled by the components that own them.
std::shared_ptr<MethodTable> DaemonMethods();

inline constexpr const char* kTooManyRequests = "too many requests in flight from this caller";
inline constexpr const char* kServerBusy = "too many requests in flight";
inline constexpr const char* kShuttingDown = "the agent is shutting down";

struct ServerLimits {
  int maxConnections = 128;
  int maxConnectionsPerCaller = 32;
  int maxRequestsPerCaller = 32;
  // All callers together. Long polls (methods that wait for an event) are counted apart, under a
  // small cap of their own, so that they neither crowd out calls nor are crowded out.
  int maxRequests = 64;
  int maxLongPolls = 8;
  std::vector<std::string> longPolls = {"Daemon.WaitForEvent"};
  // A longer request frame is refused unread and its connection closed.
  std::size_t maxRequestBytes = 1u << 20;
  // One budget for every request frame being read, decoded or served at once, across callers.
  // A frame is charged kRequestCharge times its length (its text, then its decoded arguments);
  // one caller may hold at most half, so that another is always served.
  std::size_t requestBudgetBytes = 32u << 20;
  // A connection with no call running is dropped when no whole request arrives within this; a
  // write of an answer that the client does not take within it drops the connection too.
  common::Duration readDeadline = std::chrono::seconds(10);
};

// Starts one server task; false when no thread could be made. Tests replace it to make starting
// fail.
using TaskStarter = std::function<bool(common::TaskGroup&, std::string, std::function<void(std::stop_token)>)>;

class RpcServer {
 public:
  explicit RpcServer(std::shared_ptr<const MethodTable> methods,
                     std::shared_ptr<common::Clock> clock = common::RealClock(), ServerLimits limits = {},
                     TaskStarter starter = {});
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // The accept loop; returns once Shutdown was asked, closing the listener. Connections already
  // accepted are served to their end.
  void Serve(std::unique_ptr<platform::PipeListener> listener);

  using Listen = std::function<common::Result<std::unique_ptr<platform::PipeListener>>(const std::string&)>;
  // Takes the pipe name and serves it. While another process holds the name, logs who holds it
  // and tries again after NextListenRetry. Fails on any other listen error, or with kClosed when
  // Shutdown came first.
  common::Status ListenAndServe(const std::string& pipePath, const Listen& listen = platform::ListenPipe);
  // Stops accepting; does not wait for running calls.
  void Shutdown();
  // Shutdown, then drops connections as soon as no call runs on them and joins every connection
  // and request task: nothing of the server runs afterwards.
  void Stop();
  // Tests: waits until no connection is being served.
  bool WaitIdle(std::chrono::milliseconds timeout) const;
  // The connections open now (the bound the server keeps), not counting those it closed.
  std::size_t Connections() const;
  // The request budget: charged now, and the most charged at once since the start.
  std::size_t BudgetInUse() const;
  std::size_t BudgetPeak() const;
  // Threads serving connections and requests now.
  std::size_t Workers() const;

  // Accept failures back off 5 ms, doubling, at most 1 s.
  static common::Duration NextBackoff(common::Duration current);

  // The state that connection and request tasks share with the server.
  struct Shared;

 private:
  std::shared_ptr<const MethodTable> methods_;
  std::shared_ptr<common::Clock> clock_;
  std::shared_ptr<Shared> shared_;
  common::TaskGroup connTasks_;
  common::TaskGroup requestTasks_;
  std::mutex rpcShutdownMu_;
  bool rpcShutdown_ = false;
  platform::PipeListener* listener_ = nullptr;
  std::stop_source stop_;
};

// Serves the agent's methods on pipePath until GracefulShutdownRPC. While another process holds
// the name, logs who it is and tries again (1 s, doubling to 30 s); any other failure to listen
// ends the process with status 1.
void AgentRpcServer(const std::string& pipePath);
// Stops the agent's server and joins its tasks; a waiting "Daemon.WaitForEvent" answers at once.
void GracefulShutdownRPC();

// The wait before the next attempt to take a pipe name that another process holds.
common::Duration NextListenRetry(common::Duration current);

}  // namespace lumarest::daemonrpc
