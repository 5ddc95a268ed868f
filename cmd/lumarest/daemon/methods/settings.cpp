#include "cmd/lumarest/daemon/methods/settings.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "cmd/lumarest/daemon/methods/tunnel-control.h"
#include "cmd/lumarest/daemon/remote/remote-cli.h"
#include "intern/common/quote.h"
#include "intern/logging/levels.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/models/peer-state.h"
#include "pkg/services/services.h"

namespace lumarest::daemonmethods {

using rpcclient::Map;

namespace {

constexpr const char* kArea = "logging";

std::mutex hooksMu;
std::shared_ptr<const SettingsHooks> hooks;

SettingsHooks WithDefaults(SettingsHooks h) {
  if (!h.clock) h.clock = common::RealClock();
  if (!h.exit) h.exit = [](int code) { std::_Exit(code); };
  if (!h.flushPeerStates) h.flushPeerStates = [] { models::GetPeerStateManager().Flush(); };
  if (!h.launch) h.launch = [](const std::vector<std::string>& c) { return daemon::remote::RunDetachedCLI(c); };
  return h;
}

std::shared_ptr<const SettingsHooks> Hooks() {
  std::lock_guard lock(hooksMu);
  if (!hooks) hooks = std::make_shared<const SettingsHooks>(WithDefaults({}));
  return hooks;
}

std::string Joined(const std::vector<std::string>& list, const char* sep) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

bool IsDefaultAreas(const std::vector<std::string>& list) {
  if (list.empty()) return true;
  if (list.size() != logging::kDefaultLogAreas.size()) return false;
  for (const auto& a : logging::kDefaultLogAreas)
    if (std::find(list.begin(), list.end(), a) == list.end()) return false;
  return true;
}

bool IsNoneAreas(const std::vector<std::string>& list) { return list.size() == 1 && list[0] == "none"; }

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Empty when the settings are the same, or when nothing was added or removed.
std::string AreasChange(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  const bool oldDefault = IsDefaultAreas(before), newDefault = IsDefaultAreas(after);
  const bool oldNone = IsNoneAreas(before), newNone = IsNoneAreas(after);
  if ((oldDefault && newDefault) || (oldNone && newNone)) return "";
  if (!oldDefault && !newDefault && !oldNone && !newNone && before.size() == after.size() &&
      std::all_of(after.begin(), after.end(), [&](const std::string& a) { return Contains(before, a); }))
    return "";
  if (newNone) return "Log areas set to none";
  if (newDefault) return "Log areas set to " + Joined(logging::kDefaultLogAreas, ", ");
  if (oldDefault || oldNone) return "Log areas set to " + Joined(after, ", ");
  std::vector<std::string> added, removed;
  for (const auto& a : after)
    if (!Contains(before, a)) added.push_back(a);
  for (const auto& a : before)
    if (!Contains(after, a)) removed.push_back(a);
  if (!added.empty() && !removed.empty()) return "Log areas: +" + Joined(added, ",") + " -" + Joined(removed, ",");
  if (!added.empty()) return "Log areas: +" + Joined(added, ",");
  if (!removed.empty()) return "Log areas: -" + Joined(removed, ",");
  return "";
}

std::string CurrentLevelName() {
  auto name = logging::LevelName(logging::CurrentLevel());
  return name.empty() ? std::string("unknown") : std::string(name);
}

// Settings the agent reads again from the file first, so that a hand edit is not overwritten.
template <typename Change>
void ReloadChangeSave(Change change) {
  models::ConfigManager& m = models::GetConfigManager();
  models::Config* live = m.GetConfigInstance();
  std::unique_lock lock(models::ConfigLock);
  if (auto st = m.LoadWhileLocked(); !st.ok()) logging::Debugf(kArea, "reloading the configuration: {}", st.Message());
  change(*live);
  if (auto st = m.SaveWhileLocked(); !st.ok()) logging::Debugf(kArea, "saving the configuration: {}", st.Message());
}

common::Result<Map> SetLogLevel(const Map& args) {
  const std::string* text = rpcclient::Get<std::string>(args, "LogLevel");
  if (!text) return common::Error("error settings log level");
  auto level = logging::LookupLevel(*text);
  if (!level) return common::Error("error setting log level: not a valid log level: " + common::Quote(*text));
  const std::string before = CurrentLevelName();
  logging::SetLevel(*level);
  ReloadChangeSave([&](models::Config& c) { c.LogLevel = *text; });
  logging::Infof(kArea, "Log level changed from {} to {}", before, *text);
  return Map{{"LogLevel", CurrentLevelName()}};
}

common::Result<Map> GetLogLevel(const Map&) { return Map{{"LogLevel", CurrentLevelName()}}; }

common::Result<std::vector<std::string>> AreasArgument(const Map& args) {
  auto it = args.find("LogAreas");
  if (it == args.end()) return common::Error("error setting log areas: invalid type");
  std::vector<std::string> areas;
  if (const auto* texts = it->second.As<std::vector<std::string>>()) {
    areas = *texts;
  } else if (const auto* list = it->second.As<rpcclient::List>()) {
    for (const auto& v : *list) {
      const std::string* s = v.As<std::string>();
      if (!s) return common::Error("error setting log areas: invalid area type");
      areas.push_back(*s);
    }
  } else {
    return common::Error("error setting log areas: invalid type");
  }
  if (areas.size() > kMaxLogAreas) return common::Error("error setting log areas: too many areas");
  return areas;
}

common::Result<Map> SetLogAreas(const Map& args) {
  auto areas = AreasArgument(args);
  if (!areas) return areas.error();
  std::string message, level;
  ReloadChangeSave([&](models::Config& c) {
    message = AreasChange(c.LogAreas, *areas);
    c.LogAreas = *areas;
    level = c.LogLevel;
  });
  // The stored level text is applied again: only its exact lower-case names keep their level.
  logging::UpdateSettings(level, *areas);
  if (!message.empty()) logging::Debugf(kArea, "{}", message);
  return Map{{"LogAreas", *areas}, {"Message", std::string("Log areas updated successfully")}};
}

common::Result<Map> ClearLog(const Map&) {
  if (std::string err = logging::ClearLogFile(); !err.empty())
    return common::Error("failed to clear log file: " + err);
  logging::Debugf(kArea, "Log file started after clear");
  return Map{{"Success", true}, {"Message", std::string("Log cleared successfully")}};
}

common::Result<Map> GetServicePorts(const Map&) {
  const auto cfgSnapshot = models::GetConfigSnapshot();
  const models::Config& cfg = *cfgSnapshot;
  std::vector<std::int64_t> account;
  for (const auto& d : cfg.PortDefs) account.push_back(d.Port);
  std::string portal = cfg.PortalServer;
  while (!portal.empty() && portal.back() == '/') portal.pop_back();
  if (!cfg.PortalServer.empty()) portal += "/account/service-ports";
  return Map{{"Defs", services::Merge(services::DefaultDefs(), cfg.PortDefs)},
             {"Account", account},
             {"PortalURL", portal}};
}

common::Result<Map> UpdateAlerts(const Map& args) {
  const models::Alerts* alerts = rpcclient::Get<models::Alerts>(args, "Alerts");
  if (!alerts) return common::Error("UpdateAlerts: missing or malformed Alerts argument");
  if (alerts->Webhooks.size() > kMaxWebhooks)
    return common::Error("UpdateAlerts: at most " + std::to_string(kMaxWebhooks) + " webhooks");
  for (const auto& w : alerts->Webhooks)
    if (w.URL.size() > kMaxWebhookURLBytes)
      return common::Error("UpdateAlerts: a webhook URL is longer than " + std::to_string(kMaxWebhookURLBytes) +
                           " bytes");
  models::ConfigManager& m = models::GetConfigManager();
  models::Config* live = m.GetConfigInstance();
  std::unique_lock lock(models::ConfigLock);
  live->Alerts.Enabled = alerts->Enabled;
  live->Alerts.Webhooks = MergeWebhookKeys(live->Alerts.Webhooks, alerts->Webhooks);
  if (auto st = m.SaveWhileLocked(); !st.ok()) logging::Debugf("daemon", "alerts: saving the configuration: {}", st.Message());
  return Map{};
}

common::Result<Map> TestTimeout(const Map&) {
  auto h = Hooks();
  h->clock->SleepFor(std::chrono::seconds(10));
  return Map{{"Message", std::string("This should not be seen")}};
}

common::Result<Map> TestExit(const Map&) {
  auto h = Hooks();
  Map reply{{"Message", std::string("Waiting for sync to complete")}};
  logging::Infof("debug", "TestExit: Waiting for any running sync to complete...");
  const auto deadline = h->clock->Now() + std::chrono::seconds(30);
  const auto& running = CurrentControlHooks().syncRunning;
  for (;;) {
    if (!running()) {
      logging::Infof("debug", "TestExit: Sync complete, exiting gracefully");
      reply["Status"] = std::string("Sync completed, exiting");
      break;
    }
    if (h->clock->Now() >= deadline) {
      logging::Warnf("debug", "TestExit: Timeout waiting for sync, exiting anyway");
      reply["Warning"] = std::string("Sync did not complete within 30 seconds");
      break;
    }
    h->clock->SleepFor(std::chrono::milliseconds(100));
  }
  h->clock->AfterFunc(std::chrono::milliseconds(500), [h] {
    logging::Infof("debug", "TestExit: Exiting daemon (WireGuard tunnels left intact)");
    // The stop sequence does not run, so a save still queued is written here.
    h->flushPeerStates();
    h->exit(0);
  });
  return reply;
}

}  // namespace

namespace detail {
const SettingsHooks& Settings() {
  static std::vector<std::shared_ptr<const SettingsHooks>> keep;
  auto h = Hooks();
  std::lock_guard lock(hooksMu);
  if (keep.empty() || keep.back() != h) keep.push_back(h);
  return *h;
}
}  // namespace detail

void SetSettingsHooks(SettingsHooks h) {
  auto made = std::make_shared<const SettingsHooks>(WithDefaults(std::move(h)));
  std::lock_guard lock(hooksMu);
  hooks = std::move(made);
}

std::vector<models::Webhook> MergeWebhookKeys(const std::vector<models::Webhook>& stored,
                                              const std::vector<models::Webhook>& next) {
  std::vector<models::Webhook> out = next;
  for (auto& w : out) {
    if (!w.APIKey.empty()) continue;
    for (const auto& s : stored)
      if (s.URL == w.URL && !s.APIKey.empty()) {
        w.APIKey = s.APIKey;
        break;
      }
  }
  return out;
}

void RegisterSettingsMethods(daemonrpc::MethodTable& methods) {
  using Access = daemonrpc::Access;
  auto add = [&methods](const char* name, common::Result<Map> (*fn)(const Map&), Access access = Access::kOpen) {
    methods.Register(
        name, [fn](const Map& args, const platform::PipeCaller&) { return fn(args); }, access);
  };
  add("Daemon.SetLogLevel", SetLogLevel);
  add("Daemon.GetLogLevel", GetLogLevel);
  add("Daemon.SetLogAreas", SetLogAreas);
  add("Daemon.ClearLog", ClearLog);
  add("Daemon.GetServicePorts", GetServicePorts);
  add("Daemon.UpdateAlerts", UpdateAlerts);
  add("Daemon.TestTimeout", TestTimeout);
  // Ends the agent.
  add("Daemon.TestExit", TestExit, Access::kElevated);
}

}  // namespace lumarest::daemonmethods
