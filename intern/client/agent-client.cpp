#include "intern/client/agent-client.h"

#include <mutex>

namespace lumarest::client {

namespace {
std::mutex clientMu;
std::shared_ptr<rpcclient::ClientInterface> injected;
}  // namespace

void SetInjectedRPCClient(std::shared_ptr<rpcclient::ClientInterface> c) {
  std::lock_guard lock(clientMu);
  injected = std::move(c);
}

std::shared_ptr<rpcclient::ClientInterface> InjectedRPCClient() {
  std::lock_guard lock(clientMu);
  if (!injected) injected = std::make_shared<rpcclient::RPCClient>();
  return injected;
}

}  // namespace lumarest::client
