#include "cmd/lumarest/handlers/log-commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "cmd/lumarest/handlers/command-table.h"
#include "cmd/lumarest/handlers/interrupt.h"
#include "cmd/lumarest/handlers/output.h"
#include "cmd/lumarest/handlers/support-commands.h"
#include "cmd/lumarest/handlers/words.h"
#include "cmd/lumarest/screens/fetchers.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/util/util.h"

namespace lumarest::handlers {

namespace {

using Args = std::vector<std::string>;
using rpcclient::Map;

constexpr int kDefaultLines = 100;
constexpr int kDefaultFollowLines = 10;

std::mutex followMu;
std::function<bool(std::stop_token)> followWait;

struct ViewWords {
  bool follow = false;
  long long count = 0;
};
ViewWords ReadViewWords(const Args& args) {
  ViewWords v;
  for (const auto& w : args) {
    const std::string l = Lower(w);
    if (l == "f" || l == "follow") {
      v.follow = true;
    } else if (auto n = WholeNumber(w)) {
      v.count = *n;
    }
  }
  return v;
}

// A count of 0 (or below) is the default.
int LinesOf(long long count, int fallback) {
  if (count <= 0) return fallback;
  return static_cast<int>(std::min<long long>(count, 1'000'000'000));
}

void ShowFile(const std::string& path, const ViewWords& v) {
  std::ostream& out = Out();
  if (v.follow) {
    out << fmt::format("Watching: {}   (press ^C to cancel)\n", path) << std::flush;
    util::FollowOptions options;
    {
      std::lock_guard lock(followMu);
      options.wait = followWait;
    }
    const int n = LinesOf(v.count, kDefaultFollowLines);
    RunUntilInterrupted([&](std::stop_token stop) { util::TailAndFollow(path, n, out, stop, options); });
    return;
  }
  for (const auto& line : util::TailFile(path, LinesOf(v.count, kDefaultLines), out)) out << line;
  out << std::flush;
}

common::Result<Map> Call(const std::string& method, const Map& args = {}) {
  return screens::Client().ElevateCallAgent(method, args);
}

std::string Text(const Map& m, const char* key) {
  const auto* v = rpcclient::Get<std::string>(m, key);
  return v ? *v : std::string();
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

const std::vector<std::string> kLevels = {"panic", "fatal", "error", "warn", "info", "debug", "trace"};

bool Available(const std::string& area) {
  return std::find(logging::kDefaultLogAreas.begin(), logging::kDefaultLogAreas.end(), area) !=
         logging::kDefaultLogAreas.end();
}

common::Error UnknownArea(const std::string& area) {
  return common::Error(fmt::format("unknown area: {} (available: {})", area, Joined(logging::kDefaultLogAreas)));
}

}  // namespace

void SetLogFollowWaitForTest(std::function<bool(std::stop_token)> wait) {
  std::lock_guard lock(followMu);
  followWait = std::move(wait);
}

std::string AreasText(const std::vector<std::string>& areas) {
  if (areas.size() == 1 && areas.front() == "none") return "none";
  if (areas.empty()) return "all";
  return Joined(areas);
}

common::Result<std::vector<std::string>> ApplyAreaPieces(const std::vector<std::string>& inForce,
                                                         const std::vector<std::string>& pieces) {
  // "+area" and "-area" change the areas in force, as the help says.
  std::set<std::string> set;
  if (inForce.empty()) {
    set.insert(logging::kDefaultLogAreas.begin(), logging::kDefaultLogAreas.end());
  } else if (!(inForce.size() == 1 && inForce.front() == "none")) {
    set.insert(inForce.begin(), inForce.end());
  }
  bool first = true;
  for (const auto& raw : pieces) {
    const std::string p = Trim(raw);
    if (p.empty()) continue;
    if (p == "all") {
      set = {logging::kDefaultLogAreas.begin(), logging::kDefaultLogAreas.end()};
    } else if (p == "none") {
      set.clear();
    } else if (p[0] == '+') {
      const std::string a = p.substr(1);
      if (a == "all") {
        set.insert(logging::kDefaultLogAreas.begin(), logging::kDefaultLogAreas.end());
      } else {
        if (!Available(a)) return UnknownArea(a);
        set.insert(a);
      }
    } else if (p[0] == '-') {
      const std::string a = p.substr(1);
      if (a == "all") {
        set.clear();
      } else {
        set.erase(a);
      }
    } else {
      if (!Available(p)) return UnknownArea(p);
      if (first) set.clear();
      set.insert(p);
    }
    first = false;
  }
  if (set.empty()) return std::vector<std::string>{"none"};
  return std::vector<std::string>(set.begin(), set.end());
}

void printLogHeader() {
  const models::Config cfg = models::GetConfigManagerClient().GetConfigCopyClient();
  Out() << fmt::format("Log: {} | Level: {} | Areas: {}\n", config::Dirs().agentLogFile, cfg.LogLevel,
                       AreasText(cfg.LogAreas));
}

common::Status HandleLog(const Args& args) {
  if (!args.empty() && !WholeNumber(args[0])) {
    const std::string sub = Lower(args[0]);
    const Args rest(args.begin() + 1, args.end());
    if (sub == "area" || sub == "areas") return HandleLogArea(rest);
    if (sub == "level") return HandleLogLevel(rest);
    // Uploading the log tail is a support command of its own.
    if (sub == "send") return HandleLogSend(rest);
    if (sub == "clear") return HandleLogClear({});
    if (sub == "help") return HandleLogHelp({});
  }
  const ViewWords v = ReadViewWords(args);
  printLogHeader();
  ShowFile(config::Dirs().agentLogFile, v);
  return {};
}

common::Status HandleLogUI(const Args& args) {
  const ViewWords v = ReadViewWords(args);
  const std::string& path = config::Dirs().uiLogFile;
  if (!v.follow) Out() << fmt::format("Log: {}\n", path);
  ShowFile(path, v);
  return {};
}

common::Status HandleLogLevel(const Args& args) {
  auto current = Call("Daemon.GetLogLevel");
  if (!current) return current.error();
  const std::string level = Text(*current, "LogLevel");
  if (args.empty()) {
    Out() << fmt::format("Log level is '{}'\n", level);
    return {};
  }
  const std::string wanted = Lower(Trim(args[0]));
  if (std::find(kLevels.begin(), kLevels.end(), wanted) == kLevels.end())
    return common::Error(fmt::format("'loglevel' requires [error|warn|info|debug|trace], current is '{}'", level));
  auto set = Call("Daemon.SetLogLevel", {{"LogLevel", wanted}});
  if (!set) return set.error();
  Out() << fmt::format("Log level is '{}'\n", Text(*set, "LogLevel"));
  return {};
}

common::Status HandleLogArea(const Args& args) {
  auto& mgr = models::GetConfigManagerClient();
  if (args.empty()) {
    const models::Config cfg = mgr.GetConfigCopyClient();
    std::ostream& out = Out();
    if (cfg.LogAreas.size() == 1 && cfg.LogAreas.front() == "none") {
      out << "Current log areas: none (debug/trace disabled)\n";
    } else if (cfg.LogAreas.empty()) {
      out << "Current log areas: all (no filtering)\n";
    } else {
      out << fmt::format("Current log areas: {}\n", Joined(cfg.LogAreas));
    }
    out << fmt::format("Available areas: {}\n", Joined(logging::kDefaultLogAreas));
    out << "Usage: lumarest log area [all|none|area1,area2|+area|-area]\n";
    out << "Note: Areas filter both DEBUG and TRACE level messages\n";
    return {};
  }
  std::string joined;
  for (const auto& w : args) joined += (joined.empty() ? "" : " ") + w;
  joined = Lower(joined);
  std::replace(joined.begin(), joined.end(), ' ', ',');
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const auto comma = joined.find(',', start);
    pieces.push_back(joined.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }

  std::vector<std::string> before;
  std::string level;
  common::Result<std::vector<std::string>> next = std::vector<std::string>{};
  models::Config* live = mgr.GetConfigInstanceClient();
  {
    std::unique_lock lock(models::ConfigLock);
    before = live->LogAreas;
    next = ApplyAreaPieces(before, pieces);
    if (!next) return next.error();
    live->LogAreas = *next;
    level = live->LogLevel;
  }
  logging::UpdateSettings(level, *next);
  if (auto r = Call("Daemon.SetLogAreas", {{"LogAreas", *next}}); !r) return r.error();
  Out() << fmt::format("Log areas changed from [{}] to [{}]\n", AreasText(before), AreasText(*next));
  return {};
}

common::Status HandleLogClear(const Args&) {
  auto r = Call("Daemon.ClearLog");
  if (!r) return common::Error("failed to clear log: " + r.error().Message(), r.error().Kind());
  if (const auto* m = rpcclient::Get<std::string>(*r, "Message")) Out() << *m << "\n";
  return {};
}

common::Status HandleLogHelp(const Args&) {
  std::ostream& out = Out();
  out << "Lumarest Log Command Help\n\n"
         "Usage: lumarest log [subcommand] [options]\n\n"
         "Display and manage the Lumarest daemon log file.\n\n"
         "Subcommands:\n"
         "  [lines]             Display last [lines] and exit (default: 100)\n"
         "  follow [lines]      Follow log continuously (default: 10 lines)\n"
         "  level [value]       Show or set log level\n"
         "  area [value]        Show or set log areas for filtering\n"
         "  clear               Clear the log file\n"
         "  send [lines]        Upload the log tail for support (default: 5000)\n"
         "                      (lumarest doctor send uploads the doctor report)\n"
         "  help                Show this help message\n\n"
         "Log Levels (least to most verbose):\n"
         "  error               Errors only\n"
         "  warn, warning       Warnings and errors\n"
         "  info                Info, warnings, and errors (default)\n"
         "  debug               Debug, info, warnings, and errors\n"
         "  trace               All messages (trace, debug, info, warn, error)\n\n"
         "Log Areas:\n";
  out << fmt::format("  Available areas:    {}\n\n", Joined(logging::kDefaultLogAreas));
  out << "Area Operations:\n"
         "  all                 Enable all areas (no filtering)\n"
         "  none                Disable debug/trace output\n"
         "  area1,area2         Set specific areas (comma or space separated)\n"
         "  +area               Add an area to current set\n"
         "  -area               Remove an area from current set\n"
         "  all,-area           All areas except specified ones\n\n"
         "Examples:\n"
         "  lumarest log                    # Show last 100 lines and exit\n"
         "  lumarest log 50                 # Show last 50 lines and exit\n"
         "  lumarest log | grep timing      # Filter log output with grep\n"
         "  lumarest log follow [50]        # Follow log (optional line count)\n"
         "  lumarest log level debug        # Set log level to debug\n"
         "  lumarest log area sync,routes   # Show only sync and routes areas\n"
         "  lumarest log area +conn         # Add connection area to current set\n"
         "  lumarest log area all,-acl      # All areas except ACL\n"
         "  lumarest log clear              # Clear the log file\n\n"
         "Note: Area filtering applies to DEBUG and TRACE levels only.\n"
         "      INFO, WARN, and ERROR messages are always shown.\n";
  out << std::flush;
  return {};
}

}  // namespace lumarest::handlers
