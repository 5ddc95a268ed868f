#include "cmd/lumarest/daemon/remote/remote-cli.h"

#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <set>

#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config.h"
#include "intern/platform/detached.h"

namespace lumarest::daemon::remote {

namespace {

constexpr const char* kArea = "remote-cli";

const std::set<std::string, std::less<>>& RemoteCommandWords() {
  static const auto* words = new std::set<std::string, std::less<>>{
      "upgrade", "log", "agent", "autostart", "tunnel", "configserver", "wgport", "mtu", "retest", "doctor"};
  return *words;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

Command Words(std::string_view s) {
  Command out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string Joined(const Command& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// A release the upgrade may be pointed at from afar: a channel word or a version X.Y.Z, either
// with the command-line-only mark "-cli" (in this letter case, as the upgrade reads it), or the
// bare word cli.
bool IsUpgradeRelease(std::string_view s) {
  if (s == "cli") return true;
  constexpr std::string_view kCLIMark = "-cli";
  if (s.size() > kCLIMark.size() && s.substr(s.size() - kCLIMark.size()) == kCLIMark)
    s.remove_suffix(kCLIMark.size());
  if (s == "latest" || s == "daily" || s == "beta") return true;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (!AllDigits(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

namespace {

std::string Unquoted(const std::string& w) {
  if (w.size() >= 2 && (w.front() == '\'' || w.front() == '"') && w.back() == w.front()) return w.substr(1, w.size() - 2);
  return w;
}

// An empty text when the command passes its rule, else the rejection line.
std::string Rejection(const Command& c) {
  const std::string& first = c[0];
  const std::string joined = Joined(c);
  if (!RemoteCommandWords().count(first)) return fmt::format("rejected disallowed command: {}", joined);
  if (first == "agent" && (c.size() < 2 || c[1] != "restart"))
    return fmt::format("rejected agent command (only restart allowed): {}", joined);
  if (first == "doctor" && (c.size() != 2 || c[1] != "send"))
    return fmt::format("rejected doctor command (only send allowed): {}", joined);
  if (first == "tunnel" && (c.size() < 2 || c[1] != "start"))
    return fmt::format("rejected tunnel command (only start allowed): {}", joined);
  if (first == "wgport" && (c.size() < 2 || !isPortArg(c[1])))
    return fmt::format("rejected wgport command (needs 'auto' or a port number): {}", joined);
  if (first == "mtu") {
    if (c.size() < 2) return fmt::format("rejected mtu command (needs 'default' or a value): {}", joined);
    if (auto v = models::ParseTunnelMTU(c[1]); !v) return fmt::format("rejected mtu command ({}): {}", v.error().Message(), joined);
  }
  // The agent runs elevated: an upgrade from afar may only name a release, never an address.
  if (first == "upgrade" &&
      (c.size() < 2 || c.size() > 3 || !IsUpgradeRelease(c[1]) || (c.size() == 3 && c[2] != "force")))
    return fmt::format("rejected upgrade command (only a channel or version allowed): {}", joined);
  return {};
}

struct Started {
  std::shared_ptr<platform::DetachedChild> child;
};

common::Result<Started> startRemoteCommand(const std::string& exe, const Command& words, const std::string& logFile) {
  platform::AppendOnlyFile out;
  if (auto f = platform::AppendOnlyFile::OpenExisting(logFile); f.ok()) {
    out = std::move(*f);
    logging::Debugf(kArea, "redirecting stdout/stderr to {}", logFile);
  } else {
    logging::Warnf(kArea, "stdout redirect unavailable ({}); child output lost", f.error().Message());
  }
  auto child = platform::DetachedChild::Start(exe, words, {{"LUMAREST_DETACHED", "1"}}, std::move(out));
  if (!child) return common::Error(fmt::format("lumarest {}: failed to start: {}", Joined(words), child.error().Message()));
  logging::Infof(kArea, "started: lumarest {} (detached pid={})", Joined(words), child->Pid());
  return Started{std::make_shared<platform::DetachedChild>(std::move(*child))};
}

}  // namespace

common::Result<std::vector<std::string>> ParseFirstCSVRecord(std::string_view text, std::size_t maxBytes) {
  if (text.size() > maxBytes)
    return common::Error(fmt::format("record longer than {} bytes", maxBytes), common::ErrorKind::kInvalid);
  std::size_t i = 0;
  int line = 1;
  // Empty lines before the first record are not a record.
  while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) {
    if (text[i] == '\n') ++line;
    ++i;
  }
  if (i == text.size()) return common::Error("EOF", common::ErrorKind::kInvalid);
  std::vector<std::string> fields;
  std::string field;
  for (;;) {
    field.clear();
    if (i < text.size() && text[i] == '"') {
      ++i;
      for (;;) {
        if (i >= text.size())
          return common::Error(fmt::format("record on line {}: extraneous or missing \" in quoted-field", line),
                               common::ErrorKind::kInvalid);
        char c = text[i++];
        if (c == '"') {
          if (i < text.size() && text[i] == '"') {
            field += '"';
            ++i;
            continue;
          }
          if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r')
            return common::Error(fmt::format("record on line {}: extraneous or missing \" in quoted-field", line),
                                 common::ErrorKind::kInvalid);
          break;
        }
        if (c == '\n') ++line;
        field += c;
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
        if (text[i] == '"')
          return common::Error(fmt::format("record on line {}: bare \" in non-quoted-field", line),
                               common::ErrorKind::kInvalid);
        field += text[i++];
      }
    }
    fields.push_back(field);
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    break;  // end of the text or of the first record
  }
  return fields;
}

bool isPortArg(std::string_view text) {
  if (text == "auto") return true;
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (!AllDigits(digits) || digits.size() > 6) return false;
  long v = std::stol(std::string(digits));
  if (text[0] == '-') v = -v;
  return v >= 1 && v <= 65535;
}

std::vector<Command> filterRemoteCommands(const std::vector<std::string>& commands) {
  std::vector<Command> kept;
  for (const auto& text : commands) {
    Command words = Words(text);
    if (words.empty()) continue;
    if (std::string why = Rejection(words); !why.empty()) {
      logging::Warn(kArea, why);
      continue;
    }
    for (auto& w : words) w = Unquoted(w);
    kept.push_back(std::move(words));
  }
  return kept;
}

common::Status RunDetachedCLI(const std::vector<std::string>& commands, const RunnerDeps& deps) {
  std::vector<Command> cmds = filterRemoteCommands(commands);
  if (cmds.empty()) return common::Error("no valid commands to execute");
  auto exe = deps.ownExecutable ? deps.ownExecutable() : platform::OwnExecutable();
  if (!exe) return exe.error().Wrap("cannot find own executable");
  const std::string logFile = deps.logFile.empty() ? config::Dirs().agentLogFile : deps.logFile;
  auto first = startRemoteCommand(*exe, cmds[0], logFile);
  if (!first) return first.error();
  common::TaskGroup& tasks = deps.tasks ? *deps.tasks : common::BackgroundTasks();
  auto child = first->child;
  const std::string path = *exe;
  const std::size_t later = cmds.size() - 1;
  // Each child waits for the one before; the waits end early when the agent stops.
  const bool started = tasks.Start("RemoteCLI", [child, cmds = std::move(cmds), path, logFile](std::stop_token stop) {
    auto current = child;
    for (std::size_t i = 0;; ++i) {
      if (!current->Wait(stop)) return;
      if (i + 1 >= cmds.size()) return;
      auto next = startRemoteCommand(path, cmds[i + 1], logFile);
      if (!next) {
        logging::Warn(kArea, next.error().Message());
        return;
      }
      current = next->child;
    }
  });
  if (!started && later > 0) logging::Warnf(kArea, "stopping: the {} command(s) after the first do not run", later);
  return {};
}

void executeRemoteCLI(const std::string& text, const RunnerDeps& deps) {
  auto fields = ParseFirstCSVRecord(text);
  if (!fields) {
    logging::Warnf(kArea, "failed to parse: {}", fields.error().Message());
    return;
  }
  logging::Infof(kArea, "received {} command(s) from server", fields->size());
  if (auto st = RunDetachedCLI(*fields, deps); !st.ok()) logging::Warn(kArea, st.Message());
}

}  // namespace lumarest::daemon::remote
