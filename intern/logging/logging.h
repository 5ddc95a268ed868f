#pragma once
// The one leveled log of both programs. The line format is read back by the log commands and
// the desktop log view, so it is binding:  2026-12-15T19:45:01.007Z [I] area - text
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lumarest::logging {

enum Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarn = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

extern const std::vector<std::string> kDefaultLogAreas;

// The logger's own name parsing: any letter case, "warning" too; info when unknown.
Level ParseLevel(std::string_view name);
// The settings' parsing: exact lower-case names only; anything else is info.
Level LevelFromSetting(std::string_view name);
// "P", "F", "E", "W", "I", "D", "T"; empty outside 0..6.
std::string_view LevelLetter(int level);
// One finished line, with its line feed.
std::string FormatLine(std::chrono::system_clock::time_point when, int level, std::string_view message);

struct Options {
  bool toConsole = true;  // a console run also writes every line to standard output
  std::uint64_t maxBytes = 10ull * 1024 * 1024;
  int maxBackups = 3;
  std::chrono::hours maxAge = std::chrono::hours(24 * 28);
};

void EnableLogging(const std::string& path, int level, const Options& options = {});
void UpdateSettings(std::string_view levelName, const std::vector<std::string>& areas);
// Rotates the log file now; "log rotator not initialized" without a file.
std::string ClearLogFile();
void DisableLogging();
// Command-line runs: log lines go nowhere (the user's console shows only the command's own
// output) until EnableLogging sets a log up.
void DiscardLogging();
int CurrentLevel();
std::vector<std::string> ActiveAreas();
bool TraceOn(std::string_view area);
bool DebugOn(std::string_view area);
// The default path of the agent's log, recorded at start for the log readers.
void SetDefaultLogFile(const std::string& path);
std::string DefaultLogFile();

// Writes one line whose message is taken as given (the set-up lines have no area).
void Write(int level, std::string_view message);
void Emit(int level, std::string_view area, std::string_view text);
[[noreturn]] void EmitFatal(std::string_view area, std::string_view text);

// Tests: replace the time source and capture lines; restore with ResetForTest.
void SetTimeSourceForTest(std::function<std::chrono::system_clock::time_point()> now);
void SetSinkForTest(std::function<void(const std::string& line)> sink);
void ResetForTest();

inline void Trace(std::string_view area, std::string_view text) {
  if (TraceOn(area)) Emit(kTrace, area, text);
}
inline void Debug(std::string_view area, std::string_view text) {
  if (DebugOn(area)) Emit(kDebug, area, text);
}
inline void Info(std::string_view area, std::string_view text) { Emit(kInfo, area, text); }
inline void Warn(std::string_view area, std::string_view text) { Emit(kWarn, area, text); }
inline void Error(std::string_view area, std::string_view text) { Emit(kError, area, text); }
[[noreturn]] inline void Fatal(std::string_view area, std::string_view text) { EmitFatal(area, text); }

template <typename... A>
void Tracef(std::string_view area, fmt::format_string<A...> f, A&&... a) {
  if (TraceOn(area)) Emit(kTrace, area, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void Debugf(std::string_view area, fmt::format_string<A...> f, A&&... a) {
  if (DebugOn(area)) Emit(kDebug, area, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void Infof(std::string_view area, fmt::format_string<A...> f, A&&... a) {
  if (CurrentLevel() >= kInfo) Emit(kInfo, area, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void Warnf(std::string_view area, fmt::format_string<A...> f, A&&... a) {
  if (CurrentLevel() >= kWarn) Emit(kWarn, area, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void Errorf(std::string_view area, fmt::format_string<A...> f, A&&... a) {
  Emit(kError, area, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
[[noreturn]] void Fatalf(std::string_view area, fmt::format_string<A...> f, A&&... a) {
  EmitFatal(area, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace lumarest::logging
