#pragma once
// How the server steers the agent through the configuration reply: an error reply, and the
// "Commands" object (terminate, logout, new token, sync interval, message, debug mode, remote
// command line). Everything here runs inside the download with ConfigLock held (write).
#include <functional>
#include <string>

#include "cmd/lumarest/daemon/download/config-download.h"
#include "intern/common/result.h"
#include "intern/models/config-manager.h"

namespace lumarest::daemon {

inline constexpr std::chrono::milliseconds kTerminateAcceptedTimeout{5000};
inline constexpr const char* kTerminatedByServer = "terminated by server";

struct CommandHooks {
  std::function<std::string()> hostname;
  std::function<void(const std::string& commandLine)> executeRemoteCLI;
  // A new identity under the device's account after "DEVICE_OTHER_ACCOUNT" while a login is
  // pending; the data folder is cleaned once ConfigLock is released.
  std::function<common::Status(models::Config&)> registerAsNewDevice;
  std::function<void()> onNewDevice;
};

// The reply without error: the commands, then the token. tokenSet tells the apply that the token
// is settled; an error status ends the download (termination).
CommandsOutcome ApplyCommands(models::ConfigManager& manager, models::Config& cfg, const Json& reply,
                              const CommandHooks& hooks);
// An error reply; returns the error the download ends with.
common::Status ErrorReply(models::ConfigManager& manager, models::Config& cfg, const Json& reply,
                          const std::string& error, const CommandHooks& hooks);

// Acknowledges a termination; logs the outcome, never fails.
void SendTerminateAccepted(const std::string& server, const std::string& user, const std::string& token,
                           const std::string& guid);

}  // namespace lumarest::daemon
