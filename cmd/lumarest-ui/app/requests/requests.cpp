#include "cmd/lumarest-ui/app/requests/requests.h"

#include "intern/logging/logging.h"

namespace lumarest::app {

std::shared_ptr<daemonrpc::MethodTable> AppMethods(std::function<void()> configChanged) {
  auto t = std::make_shared<daemonrpc::MethodTable>();
  // Answered at once: the agent calls this at the end of every sync, login and logout and must
  // not wait for the pull.
  t->Register("App.ConfigChanged", [configChanged](const rpcclient::Map&, const platform::PipeCaller&)
                                       -> common::Result<rpcclient::Map> {
    if (configChanged) configChanged();
    return rpcclient::Map{};
  });
  t->Register("App.OpenWindow", [](const rpcclient::Map& args, const platform::PipeCaller&)
                                    -> common::Result<rpcclient::Map> {
    if (!rpcclient::Get<std::string>(args, "Command")) return common::Error(kInvalidCommand);
    return rpcclient::Map{};
  });
  return t;
}

RequestServer::RequestServer(std::shared_ptr<daemonrpc::MethodTable> methods)
    : server_(std::move(methods), common::RealClock(),
              daemonrpc::ServerLimits{.maxConnections = 16, .maxConnectionsPerCaller = 8, .maxRequestsPerCaller = 8}) {}

RequestServer::~RequestServer() { Stop(); }

void RequestServer::Run(const std::string& pipePath, const daemonrpc::RpcServer::Listen& listen) {
  auto listener = listen(pipePath);
  if (!listener) {
    logging::Errorf("ui", "Error listening on socket: {}", listener.error().Message());
    return;
  }
  server_.Serve(std::move(*listener));
}

void RequestServer::Stop() { server_.Stop(); }

}  // namespace lumarest::app
