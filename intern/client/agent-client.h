#pragma once
// The one request client of a process's wrappers and screens; the entry point (or a test)
// injects it, and without one the real pipe client is made on first use.
#include <memory>

#include "intern/rpcclient/client.h"

namespace lumarest::client {

void SetInjectedRPCClient(std::shared_ptr<rpcclient::ClientInterface> client);
// Shared, so that a later SetInjectedRPCClient never pulls the client from under a call.
std::shared_ptr<rpcclient::ClientInterface> InjectedRPCClient();

}  // namespace lumarest::client
