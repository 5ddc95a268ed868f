#pragma once
// What the login, identity, command and pending-field code reaches outside the process: the
// central-service client, the clock, the environment, the registry and the host name. Tests
// replace them; an unset member means the real one.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "intern/common/clock.h"
#include "intern/netwk/http-client.h"
#include "intern/platform/registry.h"

namespace lumarest::daemon {

struct AccountDeps {
  // A fresh client per request, with the whole-request limit given.
  std::function<std::unique_ptr<netwk::HttpClient>(std::chrono::milliseconds)> newClient;
  std::shared_ptr<common::Clock> clock;
  std::function<std::optional<std::string>(const std::string&)> getEnv;
  platform::Registry* registry = nullptr;
  std::function<std::string()> hostname;
};

void SetAccountDeps(AccountDeps deps);
// A copy with every member filled.
AccountDeps CurrentAccountDeps();

// The operating system's host name, "" when it cannot be read.
std::string HostName();

}  // namespace lumarest::daemon
