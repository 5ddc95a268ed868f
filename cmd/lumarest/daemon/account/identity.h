#pragma once
// The device identity: one identifier held in the registry (it outlives a reinstallation) and in
// config.json. They are reconciled at every start; a data folder that belongs to another identity
// makes this installation a new device under the same account.
#include <string>

#include "intern/common/result.h"
#include "intern/models/config-manager.h"
#include "intern/models/config.h"

namespace lumarest::daemon {

enum class IdentityAction { kSeed, kKeep, kApply };
const char* IdentityActionName(IdentityAction a);  // "seed", "keep", "apply"

// registryGUID is Stored()'s answer: "" when absent or invalid.
IdentityAction ChooseIdentityAction(const std::string& registryGUID, const std::string& configGUID, bool guidStored);

// Under ConfigLock; true when a new identity was applied (the caller then cleans the data folder).
bool ReconcileIdentityConfig();
// The start-up step: the reconcile, then the cleaning when the identity changed.
void ReconcileIdentity();

// Caller holds ConfigLock (write) on manager's live record.
common::Status RegisterAsNewDevice(models::ConfigManager& manager, models::Config& live);
void ApplyNewIdentity(models::Config& live, const std::string& guid);
models::Config NewDeviceConfig(const models::Config& old, const std::string& guid, const std::string& hostname);

// Deletes the folder's entries except the kept files and the agent's logs, then trims
// config-edge.json.
void RemoveDeviceData(const std::string& folder);
bool KeptDataFile(const std::string& name);
void TrimEdgeConfig(const std::string& path);

inline constexpr const char* kCorruptConfigSuffix = ".corrupt";

}  // namespace lumarest::daemon
