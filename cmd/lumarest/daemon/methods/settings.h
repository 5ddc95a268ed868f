#pragma once
// The agent's own settings and the callers' test methods: log level and areas, clearing the log,
// the service-port table, alert delivery, "Daemon.TestTimeout", "Daemon.TestExit"; and the
// upgrade channel and start (upgrade.cpp).
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/models/config.h"

namespace lumarest::daemonmethods {

inline constexpr std::size_t kMaxWebhooks = 32;
inline constexpr std::size_t kMaxWebhookURLBytes = 2048;
inline constexpr std::size_t kMaxLogAreas = 64;
inline constexpr common::Duration kUpgradeGuard = std::chrono::seconds(600);

struct SettingsHooks {
  std::shared_ptr<common::Clock> clock;
  // Ends the process at once, without the service's stop sequence.
  std::function<void(int code)> exit;
  // Writes a peer-state save still queued.
  std::function<void()> flushPeerStates;
  // Starts the agent's own command line detached (RunDetachedCLI).
  std::function<common::Status(const std::vector<std::string>& commands)> launch;
};

// Start-up and tests; unset members get the real operation.
void SetSettingsHooks(SettingsHooks hooks);

// The webhook list to store: the new list, except that an entry sent without a key whose URL is
// unchanged keeps the stored key (replies never carry keys, so a list read back and saved would
// otherwise lose them). A key never follows a changed URL.
std::vector<models::Webhook> MergeWebhookKeys(const std::vector<models::Webhook>& stored,
                                              const std::vector<models::Webhook>& next);

// A target of the upgrade: a release word (latest, daily, beta, X.Y.Z, each with an optional
// "-cli" mark) and an optional "force", as one text.
bool ValidUpgradeTarget(const std::string& target);
// Starts "upgrade <target>" detached, at most once per guard period. An empty target runs the
// stored channel ("latest" when that is empty or not a release word); another target needs an
// elevated caller.
common::Status StartUpgrade(const std::string& target, bool elevated);
bool UpgradeInProgress();
void ResetUpgradeForTest();

void RegisterSettingsMethods(daemonrpc::MethodTable& methods);
void RegisterUpgradeMethods(daemonrpc::MethodTable& methods);

namespace detail {
const SettingsHooks& Settings();
}  // namespace detail

}  // namespace lumarest::daemonmethods
