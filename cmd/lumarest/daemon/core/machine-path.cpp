#include "cmd/lumarest/daemon/core/machine-path.h"

#include "intern/logging/logging.h"

namespace lumarest::daemon {

common::Result<bool> RepairMachinePathType(platform::Registry& registry) {
  auto key = registry.OpenKey(platform::RegHive::kLocalMachine, kMachineEnvironmentKey,
                              platform::kRegQuery | platform::kRegSet);
  if (!key) return key.error();
  auto value = (*key)->GetValue("Path");
  if (!value) return value.error();
  if (value->type != platform::RegType::kSz || value->text.find('%') == std::string::npos) return false;
  platform::RegValue expand{.type = platform::RegType::kExpandSz, .text = value->text};
  if (auto st = (*key)->SetValue("Path", expand); !st.ok()) return st.error();
  return true;
}

void repairMachinePath(platform::Registry& registry) {
  auto repaired = RepairMachinePathType(registry);
  if (!repaired) {
    logging::Warnf("startup", "machine Path check failed: {}", repaired.error().Message());
    return;
  }
  if (*repaired)
    logging::Warnf("startup",
                   "machine Path was REG_SZ with unexpanded %variables%; rewrote it as REG_EXPAND_SZ, effective after a "
                   "reboot");
}

}  // namespace lumarest::daemon
