#pragma once
// The agent core's injected dependencies; the process-wide ones stand in until InjectDep ran.
#include "intern/models/app-state.h"
#include "intern/models/config-manager.h"
#include "intern/rpcclient/client.h"

namespace lumarest::daemon {

rpcclient::ClientInterface& RpcClient();
// None only in a process that has no configuration manager.
models::ConfigManager* ConfigManager();
models::AppStateManager& AppStateManager();
models::Config ConfigCopy();
// The published copy, shared: for readers of a few fields, which need no deep copy of every peer.
std::shared_ptr<const models::Config> ConfigSnapshot();

}  // namespace lumarest::daemon
