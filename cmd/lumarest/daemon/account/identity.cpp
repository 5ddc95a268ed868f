#include "cmd/lumarest/daemon/account/identity.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "cmd/lumarest/daemon/account/account-deps.h"
#include "cmd/lumarest/daemon/core/agent-deps.h"
#include "cmd/lumarest/daemon/download/config-apply.h"
#include "cmd/lumarest/daemon/account/data-folder.h"
#include "cmd/lumarest/daemon/core/neighbours.h"
#include "cmd/lumarest/daemon/account/pending-fields.h"
#include "cmd/lumarest/daemon/core/sync.h"
#include "intern/atomic/atomic.h"
#include "intern/common/bounded-json.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/peer-state.h"
#include "intern/platform/file.h"
#include "intern/platform/platform.h"
#include "intern/registry/registry.h"
#include "intern/uuid/uuid.h"

namespace lumarest::daemon {

namespace {

constexpr const char* kArea = "daemon";
constexpr const char* kEdgeConfig = "config-edge.json";

std::string Folded(std::string s) {
#ifdef _WIN32
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
#endif
  return s;
}

// A config.json that does not decode is the user's data: before the defaults are saved over it,
// it is kept beside as config.json.corrupt (the one copy a later one replaces). False when it
// could not be kept: nothing may be saved then.
bool KeepUnreadableConfigAside() {
  const std::string& path = config::Dirs().configFile;
  if (!platform::FileExists(path)) return true;
  auto text = platform::ReadWholeFile(path);
  if (!text) {
    logging::Warnf(kArea, "cannot read {}: {}; not saving the device identity over it", path, text.error().Message());
    return false;
  }
  models::Config probe;
  if (models::DecodeConfig(*text, probe).ok()) return true;
  auto [fixed, changed] = models::CheckConfigFile(*text);
  if (changed && models::DecodeConfig(fixed, probe).ok()) return true;
  const std::string aside = path + kCorruptConfigSuffix;
  if (auto st = atomic::WriteFile(aside, *text, 0600); !st.ok()) {
    logging::Errorf(kArea, "{} cannot be read and cannot be kept as {}: {}; not saving over it", path, aside,
                    st.Message());
    return false;
  }
  logging::Warnf(kArea, "{} could not be read; kept it as {} and saved the defaults", path, aside);
  return true;
}

bool IsAgentLog(const std::string& name) {
  const std::string log = Folded(platform::BaseName(config::Dirs().agentLogFile));
  const std::string n = Folded(name);
  if (n == log) return true;
  const auto dot = log.rfind('.');
  const std::string stem = log.substr(0, dot), ext = dot == std::string::npos ? "" : log.substr(dot);
  if (!n.starts_with(stem + "-")) return false;
  return (!ext.empty() && n.ends_with(ext)) || n.ends_with(ext + ".gz");
}

}  // namespace

const char* IdentityActionName(IdentityAction a) {
  switch (a) {
    case IdentityAction::kSeed:
      return "seed";
    case IdentityAction::kKeep:
      return "keep";
    case IdentityAction::kApply:
      return "apply";
  }
  return "seed";
}

IdentityAction ChooseIdentityAction(const std::string& registryGUID, const std::string& configGUID, bool guidStored) {
  if (registryGUID.empty()) return IdentityAction::kSeed;
  if (registryGUID == uuid::Normalize(configGUID)) return IdentityAction::kKeep;
  return guidStored ? IdentityAction::kApply : IdentityAction::kSeed;
}

bool ReconcileIdentityConfig() {
  models::ConfigManager* m = ConfigManager();
  if (!m) return false;
  platform::Registry& reg = *CurrentAccountDeps().registry;
  models::Config* live = m->GetConfigInstance();
  std::unique_lock lock(models::ConfigLock);
  const std::string stored = registry::Stored(reg);
  const IdentityAction action = ChooseIdentityAction(stored, live->GUID, live->GUIDStored);
  logging::Debugf(kArea, "device identity: {}", IdentityActionName(action));
  const auto save = [&] {
    if (KeepUnreadableConfigAside()) (void)m->SaveWhileLocked();
  };
  switch (action) {
    case IdentityAction::kKeep:
      if (live->GUIDStored) return false;
      live->GUIDStored = true;
      save();
      return false;
    case IdentityAction::kSeed:
      if (live->GUID.empty()) return false;
      if (auto st = registry::Store(live->GUID, reg); !st.ok()) {
        logging::Warnf(kArea, "cannot store the device identity: {}", st.Message());
        return false;
      }
      live->GUIDStored = true;
      save();
      return false;
    case IdentityAction::kApply:
      logging::Warnf(kArea, "the stored device identity changed: registering as a new device");
      ApplyNewIdentity(*live, stored);
      save();
      return true;
  }
  return false;
}

void ReconcileIdentity() {
  if (!ReconcileIdentityConfig()) return;
  // A peer-state save still queued from before the reset would write the file back after the clean.
  models::GetPeerStateManager().Flush();
  RemoveDeviceData(config::Dirs().configDir);
}

common::Status RegisterAsNewDevice(models::ConfigManager& manager, models::Config& live) {
  const std::string guid = uuid::New();
  if (guid.empty()) return common::Error("cannot store the new device identity: no random identifier");
  if (auto st = registry::Store(guid, *CurrentAccountDeps().registry); !st.ok())
    return common::Error("cannot store the new device identity: " + st.Message(), st.error().Kind());
  ApplyNewIdentity(live, guid);
  return manager.SaveWhileLocked();
}

void ApplyNewIdentity(models::Config& live, const std::string& guid) {
  DownloadDeps deps = WithDefaults({});
  deps.clearPendingFields = ClearPendingFields;
  ClearAccountState(live, deps);
  live = NewDeviceConfig(live, uuid::Normalize(guid), CurrentAccountDeps().hostname());
  autoStartPending.store(live.AutoStart);
  logging::Infof(kArea, "device identity is now {}", live.GUID);
}

models::Config NewDeviceConfig(const models::Config& old, const std::string& guid, const std::string& hostname) {
  models::Config c = models::NewConfig();
  c.GUID = guid;
  c.GUIDStored = true;
  c.NodeName = hostname;
  c.LoginNewDevice = true;
  c.Username = old.Username;
  c.AuthToken = old.AuthToken;
  c.Authenticated = old.Authenticated;
  c.ConfigServer = old.ConfigServer;
  c.PortalServer = old.PortalServer;
  c.LegacyFirewall = old.LegacyFirewall;
  c.LegacyWireGuard = old.LegacyWireGuard;
  return c;
}

bool KeptDataFile(const std::string& name) {
  const std::string n = Folded(name);
  const std::string configName = Folded(platform::BaseName(config::Dirs().configFile));
  for (const std::string& kept : {configName, std::string("host-cache.json"), std::string(kEdgeConfig),
                                  Folded(config::DefaultWgInterface + ".conf"), configName + kCorruptConfigSuffix})
    if (n == kept) return true;
  return IsAgentLog(name);
}

void RemoveDeviceData(const std::string& folder) {
  auto names = ListFolder(folder);
  if (!names) {
    logging::Warnf(kArea, "cannot read {}: {}", folder, names.error().Message());
    return;
  }
  for (const auto& n : *names) {
    if (KeptDataFile(n)) continue;
    if (auto st = RemoveTree(platform::JoinPath(folder, n)); !st.ok())
      logging::Warnf(kArea, "cannot remove {}: {}", n, st.Message());
  }
  TrimEdgeConfig(platform::JoinPath(folder, kEdgeConfig));
}

void TrimEdgeConfig(const std::string& path) {
  auto text = platform::ReadWholeFile(path);
  if (!text) return;
  auto parsed = common::ParseOrderedJson(*text, {.maxBytes = common::kMaxStateFileJson});
  if (!parsed || !parsed->is_object()) {
    if (auto st = platform::RemoveFile(path); !st.ok()) logging::Warnf(kArea, "cannot trim {}: {}", path, st.Message());
    return;
  }
  nlohmann::ordered_json kept = nlohmann::ordered_json::object();
  if (auto it = parsed->find("Server"); it != parsed->end()) kept["Server"] = *it;
  if (auto st = atomic::WriteFile(path, kept.dump(2), 0644); !st.ok())
    logging::Warnf(kArea, "cannot trim {}: {}", path, st.Message());
}

namespace upkeep {
void ReconcileIdentity() { daemon::ReconcileIdentity(); }
}  // namespace upkeep

}  // namespace lumarest::daemon
