#include "cmd/lumarest/daemon/account/account-deps.h"

#include <mutex>

#include "intern/platform/platform.h"

namespace lumarest::daemon {

namespace {
std::mutex depsMu;
AccountDeps& Stored() {
  static AccountDeps* d = new AccountDeps();
  return *d;
}
}  // namespace

void SetAccountDeps(AccountDeps deps) {
  std::lock_guard lock(depsMu);
  Stored() = std::move(deps);
}

AccountDeps CurrentAccountDeps() {
  AccountDeps d;
  {
    std::lock_guard lock(depsMu);
    d = Stored();
  }
  if (!d.newClient) d.newClient = [](std::chrono::milliseconds t) { return netwk::CreateIPv4OnlyClientWithTimeout(t); };
  if (!d.clock) d.clock = common::RealClock();
  if (!d.getEnv) d.getEnv = [](const std::string& name) { return platform::GetEnv(name); };
  if (!d.registry) d.registry = &platform::SystemRegistry();
  if (!d.hostname) d.hostname = HostName;
  return d;
}

std::string HostName() { return platform::HostName(); }

}  // namespace lumarest::daemon
