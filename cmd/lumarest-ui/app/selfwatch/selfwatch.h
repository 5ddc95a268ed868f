#pragma once
// Self-watch: when the program's executable is replaced (or only touched), wait until the new
// file runs, start it with the same arguments and LUMAREST_UI_RESTART=1, and end this process.
// Every step also goes to lumarest-upgrade-audit.log in the temporary folder.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/common/task.h"

namespace lumarest::app {

inline constexpr std::chrono::seconds kReadinessLimit{120};
inline constexpr std::chrono::seconds kProbeLimit{30};

struct FileState {
  std::string identity;
  std::int64_t mtime = 0;
  bool operator==(const FileState&) const = default;
};
common::Result<FileState> ReadFileState(const std::string& path);

std::string AuditLogPath();
// "<UTC time with ms>Z pid=<pid> <message>\n", appended; every failure ignored.
void AuditLog(const std::string& message);

struct WatchOptions {
  std::chrono::milliseconds poll{0};    // 5 s when 0
  std::chrono::milliseconds settle{0};  // 1 s when 0
  std::shared_ptr<common::Clock> clock = common::RealClock();
  std::string exe;                      // own executable when empty
  std::vector<std::string> args;        // this process's arguments after the program path
  std::function<bool(const std::string& exe)> probeRunnable;  // runs "<exe> build" when empty
  // Starts the new process; returns its pid or the failure. Starts a detached tool when empty.
  std::function<common::Result<int>(const std::string& exe, const std::vector<std::string>& args)> start;
  std::function<void()> beforeRestart;  // release the lock, stop the tray
  std::function<void()> exitProcess;    // ends this process with 0
};

// Returns when stop is requested, or at once when the executable cannot be read.
void WatchSelf(WatchOptions options, std::stop_token stop);

// "<exe>.old", when present, deleted on an owned task (20 tries, 500 ms apart).
void CleanupOldBinary(common::TaskGroup& tasks, const std::string& exe = {});

}  // namespace lumarest::app
