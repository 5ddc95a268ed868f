#include "intern/logging/logging.h"
#include "intern/logging/levels.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "intern/logging/rotating-file.h"

namespace lumarest::logging {

const std::vector<std::string> kDefaultLogAreas = {
    "acl",      "proxy",   "cli",     "conn",   "daemon", "edgenode", "firewall", "install", "internet", "startup",
    "logging",  "netwk",   "routes",  "signal", "sync",   "timing",   "ui",       "upgrade", "wireguard"};

namespace {

using AreaList = std::shared_ptr<const std::vector<std::string>>;

// Lines logged before the file opens are kept so that early start-up lines reach the file.
constexpr std::size_t kMaxEarlyLines = 4096;

enum class Output { kEarly, kFile, kStdoutOnly, kDiscard };

struct State {
  std::atomic<int> level{kInfo};
  std::shared_mutex areasMu;
  AreaList areas;  // unset until EnableLogging or UpdateSettings

  std::mutex writeMu;
  Output output = Output::kEarly;
  bool toConsole = true;
  std::shared_ptr<RotatingFile> file;  // shared: a compression outlives the lock
  std::uint64_t reportedFailures = 0;
  std::vector<std::string> early;
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(const std::string&)> sink;

  std::mutex pathMu;
  std::string defaultLogFile;
};

State& S() {
  // Never destroyed: threads may log during static destruction.
  static State* s = new State();
  return *s;
}

bool AreaActive(std::string_view area) {
  auto& s = S();
  std::shared_lock lock(s.areasMu);
  if (!s.areas) return false;
  for (const auto& a : *s.areas)
    if (a == area) return true;
  return false;
}

std::chrono::system_clock::time_point Now();

// A rotation that fails is told once per failure on standard error (the file itself is what
// failed); the writer then keeps the file at its limit until a retry succeeds.
void ReportFileTroubleLocked(State& s) {
  const auto failures = s.file->Failures();
  if (failures == s.reportedFailures) return;
  s.reportedFailures = failures;
  const std::string notice = FormatLine(
      Now(), kError, "logging - log rotation failed: " + s.file->LastError() + "; lines past the size limit are dropped until it succeeds");
  std::fwrite(notice.data(), 1, notice.size(), stderr);
  std::fflush(stderr);
}

void WriteLocked(State& s, const std::string& line, std::string& rotated) {
  switch (s.output) {
    case Output::kEarly:
      std::fwrite(line.data(), 1, line.size(), stderr);
      if (s.early.size() < kMaxEarlyLines) s.early.push_back(line);
      break;
    case Output::kFile:
      if (s.toConsole) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      }
      if (s.file && !s.file->Write(line, &rotated)) ReportFileTroubleLocked(s);
      break;
    case Output::kStdoutOnly:
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      break;
    case Output::kDiscard:
      break;
  }
}

void WriteLine(const std::string& line) {
  auto& s = S();
  std::shared_ptr<RotatingFile> rotatedFile;
  std::string rotated;
  {
    std::lock_guard lock(s.writeMu);
    if (s.sink) {
      s.sink(line);
      return;
    }
    WriteLocked(s, line, rotated);
    if (!rotated.empty()) rotatedFile = s.file;
  }
  // Compressing 10 MB takes a while: every other thread that logs goes on meanwhile.
  if (rotatedFile) rotatedFile->Compress(rotated);
}

std::chrono::system_clock::time_point Now() {
  auto& s = S();
  if (s.now) return s.now();
  return std::chrono::system_clock::now();
}

}  // namespace

std::optional<Level> LookupLevel(std::string_view name) {
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "panic") return kPanic;
  if (lower == "fatal") return kFatal;
  if (lower == "error") return kError;
  if (lower == "warn" || lower == "warning") return kWarn;
  if (lower == "info") return kInfo;
  if (lower == "debug") return kDebug;
  if (lower == "trace") return kTrace;
  return std::nullopt;
}

Level ParseLevel(std::string_view name) { return LookupLevel(name).value_or(kInfo); }

std::string_view LevelName(int level) {
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  if (level < 0 || level > 6) return "";
  return kNames[level];
}

void SetLevel(int level) { S().level.store(level); }

Level LevelFromSetting(std::string_view name) {
  if (name == "trace") return kTrace;
  if (name == "debug") return kDebug;
  if (name == "info") return kInfo;
  if (name == "warn" || name == "warning") return kWarn;
  if (name == "error") return kError;
  return kInfo;
}

std::string_view LevelLetter(int level) {
  static constexpr std::string_view kLetters[] = {"P", "F", "E", "W", "I", "D", "T"};
  if (level < 0 || level > 6) return "";
  return kLetters[level];
}

std::string FormatLine(std::chrono::system_clock::time_point when, int level, std::string_view message) {
  auto secs = std::chrono::floor<std::chrono::seconds>(when);
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(when - secs).count());
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  std::string line;
  line.reserve(40 + message.size());
  line.append(stamp).append(" [").append(LevelLetter(level)).append("] ").append(message).push_back('\n');
  return line;
}

void Write(int level, std::string_view message) {
  if (level > S().level.load(std::memory_order_relaxed)) return;
  WriteLine(FormatLine(Now(), level, message));
}

void Emit(int level, std::string_view area, std::string_view text) {
  if (level > S().level.load(std::memory_order_relaxed)) return;
  std::string message;
  message.reserve(area.size() + 3 + text.size());
  message.append(area).append(" - ").append(text);
  WriteLine(FormatLine(Now(), level, message));
}

void EmitFatal(std::string_view area, std::string_view text) {
  Emit(kFatal, area, text);
  {
    // A command-line run that ends here still says why, in its own words rather than a log line.
    auto& s = S();
    std::lock_guard lock(s.writeMu);
    if (s.output == Output::kDiscard && !s.sink) std::fprintf(stderr, "Error: %.*s\n", static_cast<int>(text.size()), text.data());
  }
  std::fflush(stdout);
  std::exit(1);
}

int CurrentLevel() { return S().level.load(std::memory_order_relaxed); }

bool TraceOn(std::string_view area) { return CurrentLevel() >= kTrace && AreaActive(area); }
bool DebugOn(std::string_view area) { return CurrentLevel() >= kDebug && AreaActive(area); }

std::vector<std::string> ActiveAreas() {
  auto& s = S();
  std::shared_lock lock(s.areasMu);
  return s.areas ? *s.areas : std::vector<std::string>{};
}

void EnableLogging(const std::string& path, int level, const Options& options) {
  auto& s = S();
  {
    std::unique_lock lock(s.areasMu);
    if (!s.areas) s.areas = std::make_shared<const std::vector<std::string>>(kDefaultLogAreas);
  }
  s.level.store(level);
  if (path.empty()) {
    std::lock_guard lock(s.writeMu);
    s.output = Output::kStdoutOnly;
    s.early.clear();
    return;
  }
  namespace fs = std::filesystem;
  fs::path p(std::u8string(path.begin(), path.end()));
  fs::path dir = p.parent_path();
  std::error_code ec;
  if (!dir.empty() && !fs::exists(dir, ec)) {
    auto d = dir.u8string();
    Debugf("logging", "Creating {}", std::string(d.begin(), d.end()));
    fs::create_directories(dir, ec);
    if (ec) Write(kInfo, fmt::format("Failed to create log dir {}: {}", std::string(d.begin(), d.end()), ec.message()));
    else fs::permissions(dir, fs::perms(0755), ec);
  }
  auto file = std::make_unique<RotatingFile>(
      path, RotatingFile::Settings{options.maxBytes, options.maxBackups, options.maxAge},
      [] { return std::chrono::system_clock::now(); });
  std::string openError;
  bool opened = file->Open(&openError);
  fs::permissions(p, fs::perms(0644), ec);
  if (opened && ec) Write(kInfo, fmt::format("Note: Initial chmod failed, will retry: {}", ec.message()));
  {
    std::lock_guard lock(s.writeMu);
    s.toConsole = options.toConsole;
    s.output = Output::kFile;
    s.file = opened ? std::move(file) : nullptr;
    s.reportedFailures = 0;
    if (s.file) {
      for (const auto& line : s.early) s.file->Write(line);
    }
    s.early.clear();
  }
  fs::permissions(p, fs::perms(0644), ec);
}

void UpdateSettings(std::string_view levelName, const std::vector<std::string>& areas) {
  auto& s = S();
  s.level.store(LevelFromSetting(levelName));
  AreaList next;
  if (areas.empty()) {
    next = std::make_shared<const std::vector<std::string>>(kDefaultLogAreas);
  } else if (areas.size() == 1 && areas[0] == "none") {
    next = std::make_shared<const std::vector<std::string>>();
  } else {
    next = std::make_shared<const std::vector<std::string>>(areas);
  }
  std::unique_lock lock(s.areasMu);
  s.areas = std::move(next);
}

std::string ClearLogFile() {
  auto& s = S();
  std::shared_ptr<RotatingFile> file;
  std::string rotated;
  {
    std::lock_guard lock(s.writeMu);
    if (!s.file) return "log rotator not initialized";
    std::string error;
    if (!s.file->Rotate(&error, &rotated)) return error;
    file = s.file;
  }
  file->Compress(rotated);
  return "";
}

void DisableLogging() {
  auto& s = S();
  std::lock_guard lock(s.writeMu);
  s.output = Output::kStdoutOnly;
  s.file.reset();
  s.early.clear();
}

void DiscardLogging() {
  auto& s = S();
  std::lock_guard lock(s.writeMu);
  s.output = Output::kDiscard;
  s.file.reset();
  s.early.clear();
}

void SetDefaultLogFile(const std::string& path) {
  std::lock_guard lock(S().pathMu);
  S().defaultLogFile = path;
}

std::string DefaultLogFile() {
  std::lock_guard lock(S().pathMu);
  return S().defaultLogFile;
}

void SetTimeSourceForTest(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard lock(S().writeMu);
  S().now = std::move(now);
}

void SetSinkForTest(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(S().writeMu);
  S().sink = std::move(sink);
}

void ResetForTest() {
  auto& s = S();
  {
    std::lock_guard lock(s.writeMu);
    s.output = Output::kEarly;
    s.file.reset();
    s.early.clear();
    s.now = nullptr;
    s.sink = nullptr;
    s.toConsole = true;
  }
  s.level.store(kInfo);
  std::unique_lock lock(s.areasMu);
  s.areas.reset();
}

}  // namespace lumarest::logging
