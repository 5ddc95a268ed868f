#pragma once
// Commands of the agent's own command line run as detached children of its executable, one after
// the other, their output appended to the agent log: the line the server sends, the restart after
// a new overlay address or identity, and the upgrade request. Every command passes a fixed allow
// list with a rule for its arguments; nothing goes through a shell.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/result.h"
#include "intern/common/task.h"

namespace lumarest::daemon::remote {

using Command = std::vector<std::string>;

// The first record of a comma-separated text (double-quote quoting, "" inside quotes).
inline constexpr std::size_t kMaxRemoteCLIBytes = 64 * 1024;
common::Result<std::vector<std::string>> ParseFirstCSVRecord(std::string_view text,
                                                             std::size_t maxBytes = kMaxRemoteCLIBytes);

// A release an upgrade may name: latest, daily, beta or a version X.Y.Z, each with an optional
// "-cli" mark (the command line's own installs only).
bool IsUpgradeRelease(std::string_view text);

// "auto", or a whole number (a sign allowed) from 1 to 65535.
bool isPortArg(std::string_view text);

// The commands that pass, in input order, with quoted arguments unquoted; the others are logged.
std::vector<Command> filterRemoteCommands(const std::vector<std::string>& commands);

struct RunnerDeps {
  std::function<common::Result<std::string>()> ownExecutable;  // the platform's when empty
  std::string logFile;                                           // the agent log when empty
  common::TaskGroup* tasks = nullptr;                            // the process's background group when null
};

// Starts the first command at once and the others one after another on a task; the error of
// the first start is returned.
common::Status RunDetachedCLI(const std::vector<std::string>& commands, const RunnerDeps& deps = {});

// The "RemoteCLI" text of a configuration reply.
void executeRemoteCLI(const std::string& text, const RunnerDeps& deps = {});

}  // namespace lumarest::daemon::remote
