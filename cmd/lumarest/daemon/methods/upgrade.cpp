// "Daemon.GetUpgradeChannel", "Daemon.SetUpgradeChannel", "Daemon.RunUpgrade". The agent runs as
// the system account: what a caller names here becomes the arguments of an installer run, so a
// target is one release word and an optional "force", and only an elevated caller names one.
#include <atomic>
#include <mutex>

#include "cmd/lumarest/daemon/methods/settings.h"
#include "cmd/lumarest/daemon/remote/remote-cli.h"
#include "intern/common/quote.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"

namespace lumarest::daemonmethods {

using rpcclient::Map;

namespace {

std::atomic<bool> upgradeInProgress{false};
std::mutex timerMu;
common::Clock::TimerId guardTimer = 0;
std::uint64_t guardGeneration = 0;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string Trimmed(const std::string& s) {
  std::string out;
  for (const auto& w : Words(s)) out += (out.empty() ? "" : " ") + w;
  return out;
}

common::Result<Map> GetUpgradeChannel(const Map&) {
  return Map{{"Channel", models::GetConfigSnapshot()->UpgradeChannel}, {"Success", true}};
}

common::Result<Map> SetUpgradeChannel(const Map& args) {
  const std::string* channel = rpcclient::Get<std::string>(args, "Channel");
  if (!channel || channel->empty()) return Map{{"Success", true}};
  // The stored channel is what the desktop's upgrade button runs, so it is held to the same rule.
  if (!daemon::remote::IsUpgradeRelease(*channel))
    return Map{{"Success", false}, {"Error", "invalid upgrade channel " + common::Quote(*channel)}};
  models::ConfigManager& m = models::GetConfigManager();
  models::Config* live = m.GetConfigInstance();
  std::unique_lock lock(models::ConfigLock);
  live->UpgradeChannel = *channel;
  if (auto st = m.SaveWhileLocked(); !st.ok()) return Map{{"Success", false}, {"Error", st.Message()}};
  return Map{{"Success", true}};
}

common::Result<Map> RunUpgrade(const Map& args, const platform::PipeCaller& caller) {
  const std::string* target = rpcclient::Get<std::string>(args, "Target");
  if (auto st = StartUpgrade(target ? *target : std::string(), caller.elevated); !st.ok()) return st.error();
  return Map{{"Success", true}};
}

}  // namespace

bool ValidUpgradeTarget(const std::string& target) {
  const auto w = Words(target);
  if (w.empty() || w.size() > 2 || !daemon::remote::IsUpgradeRelease(w[0])) return false;
  return w.size() == 1 || w[1] == "force";
}

common::Status StartUpgrade(const std::string& given, bool elevated) {
  const auto& h = detail::Settings();
  std::string target = Trimmed(given);
  if (target.empty()) {
    // The desktop's button: the stored channel, which the caller cannot change.
    target = models::GetConfigSnapshot()->UpgradeChannel;
    if (!daemon::remote::IsUpgradeRelease(target)) target = "latest";
  } else {
    if (!elevated) return common::Error(daemonrpc::kNeedsElevation, common::ErrorKind::kDenied);
    if (!ValidUpgradeTarget(target))
      return common::Error("invalid upgrade target " + common::Quote(given), common::ErrorKind::kInvalid);
  }
  bool expected = false;
  if (!upgradeInProgress.compare_exchange_strong(expected, true)) return common::Error("upgrade already in progress");
  {
    std::lock_guard lock(timerMu);
    const std::uint64_t generation = ++guardGeneration;
    // A manual clock fires due timers on the advancing thread, never inside this call.
    guardTimer = h.clock->AfterFunc(kUpgradeGuard, [generation] {
      std::lock_guard lock(timerMu);
      if (generation == guardGeneration) upgradeInProgress.store(false);
    });
  }
  if (auto st = h.launch({"upgrade " + target}); !st.ok()) {
    common::Clock::TimerId armed;
    {
      std::lock_guard lock(timerMu);
      armed = guardTimer;
      ++guardGeneration;
      upgradeInProgress.store(false);
    }
    h.clock->Cancel(armed);
    return st;
  }
  logging::Infof("upgrade", "upgrade started: lumarest upgrade {} (detached)", target);
  return {};
}

bool UpgradeInProgress() { return upgradeInProgress.load(); }

void ResetUpgradeForTest() {
  std::lock_guard lock(timerMu);
  ++guardGeneration;
  upgradeInProgress.store(false);
}

void RegisterUpgradeMethods(daemonrpc::MethodTable& methods) {
  methods.Register("Daemon.GetUpgradeChannel",
                   [](const Map& args, const platform::PipeCaller&) { return GetUpgradeChannel(args); });
  // No desktop page sets the channel; the elevated command line does.
  methods.Register(
      "Daemon.SetUpgradeChannel", [](const Map& args, const platform::PipeCaller&) { return SetUpgradeChannel(args); },
      daemonrpc::Access::kElevated);
  // Open for the desktop's button (no target); a target is checked against the caller inside.
  methods.Register("Daemon.RunUpgrade", RunUpgrade);
}

}  // namespace lumarest::daemonmethods
