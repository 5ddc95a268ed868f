#pragma once
// The desktop's own request server: "App.ConfigChanged" (the agent changed something: pull
// again) and "App.OpenWindow" (checks its argument only), on the desktop pipe. Linux: the pipe
// lives in the user's own runtime folder (mode 0700), where the agent looks for it.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "cmd/lumarest/daemon/rpc/rpc-server.h"

namespace lumarest::app {

inline constexpr const char* kInvalidCommand = "missing or invalid Command field";

// The methods; configChanged is called at once and must not block (the pull runs later).
std::shared_ptr<daemonrpc::MethodTable> AppMethods(std::function<void()> configChanged);

class RequestServer {
 public:
  explicit RequestServer(std::shared_ptr<daemonrpc::MethodTable> methods);
  ~RequestServer();
  // Serves pipePath until Stop. A name another process holds (another session's desktop) is
  // logged as "Error listening on socket: %s" and the program runs on without the server.
  void Run(const std::string& pipePath,
           const daemonrpc::RpcServer::Listen& listen = platform::ListenPipe);
  void Stop();

 private:
  daemonrpc::RpcServer server_;
};

}  // namespace lumarest::app
