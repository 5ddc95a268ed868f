#pragma once
// The machine's search path: a value stored as REG_SZ while it holds %variables% is never
// expanded by Windows, so the tools it names are not found.
#include "intern/common/result.h"
#include "intern/platform/registry.h"

namespace lumarest::daemon {

inline constexpr const char* kMachineEnvironmentKey = R"(SYSTEM\CurrentControlSet\Control\Session Manager\Environment)";

// Rewrites "Path" as REG_EXPAND_SZ when it is REG_SZ holding "%". True when it rewrote it (the
// error is then the write's).
common::Result<bool> RepairMachinePathType(platform::Registry& registry);

// The start-up step: repairs and logs the outcome.
void repairMachinePath(platform::Registry& registry);

}  // namespace lumarest::daemon
