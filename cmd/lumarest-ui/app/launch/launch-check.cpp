#include "cmd/lumarest-ui/app/launch/launch-check.h"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <optional>

#include "intern/platform/platform.h"

namespace lumarest::app::launch {
namespace {

struct Options {
  bool open = false;
  std::string user;
  std::string rtsp;
  long long pause = 4;
  std::string host;
};

// Left-aligned in width characters (not bytes).
std::string Pad(const std::string& s, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  return chars >= width ? s : s + std::string(width - chars, ' ');
}

void PrintOptions(std::ostream& out, const std::string& defaultUser) {
  out << "Usage of launch-check:\n"
      << "  --open         launch each available tile against HOST\n"
      << "  --pause N      seconds between launches with --open (default 4)\n"
      << "  --rtsp URL     full rtsp:// URL to open as the camera row\n"
      << "  --user U       username for ssh, sftp and ftp";
  if (!defaultUser.empty()) out << " (default " << '"' << defaultUser << '"' << ")";
  out << "\n";
}

bool ParseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return out = true, true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return out = false, true;
  return false;
}

// The error text, or nothing when the words parsed.
std::optional<std::string> Parse(const std::vector<std::string>& args, Options& o) {
  bool optionsDone = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (optionsDone || w.size() < 2 || w[0] != '-') {
      o.host = w;
      optionsDone = false;  // options may follow the host
      continue;
    }
    if (w == "--") {
      optionsDone = true;
      continue;
    }
    std::string name = w.substr(w[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return "bad flag syntax: " + w;
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "help" || name == "h") return "";
    if (name == "open") {
      if (value && !ParseBool(*value, o.open)) return "invalid boolean value \"" + *value + "\" for -open";
      if (!value) o.open = true;
      continue;
    }
    if (name != "user" && name != "rtsp" && name != "pause") return "flag provided but not defined: -" + name;
    if (!value) {
      if (i + 1 >= args.size()) return "flag needs an argument: -" + name;
      value = args[++i];
    }
    if (name == "user") o.user = *value;
    else if (name == "rtsp") o.rtsp = *value;
    else {
      long long n = 0;
      const auto* end = value->data() + value->size();
      auto [ptr, ec] = std::from_chars(value->data(), end, n);
      if (value->empty() || ec != std::errc() || ptr != end) return "invalid value \"" + *value + "\" for flag -pause";
      o.pause = n;
    }
  }
  return std::nullopt;
}

struct Tile {
  const char* name;
  const char* scheme;
  int port;  // 0: none
  std::function<bool()> available;
  std::function<common::Status()> action;
};

}  // namespace

int LaunchCheck(const std::vector<std::string>& args, std::ostream& out, Launchers& l, common::Clock& clock) {
  Options o;
  o.user = platform::GetEnv("USER").value_or("");
  const std::string defaultUser = o.user;
  if (auto err = Parse(args, o)) {
    if (!err->empty()) out << *err << "\n";
    PrintOptions(out, defaultUser);
    return 2;
  }
  if (o.user.empty()) o.user = platform::GetEnv("USERNAME").value_or("");
  if (!ValidHost(o.host).ok()) {
    out << kLaunchCheckUsage << "\n";
    return 2;
  }
  const std::string& host = o.host;
  const std::string& user = o.user;
  const bool userOK = ValidUser(user).ok();

  const std::vector<Tile> tiles = {
      {"web", "http", 80, [&] { return !l.handlerFor("http").empty(); },
       [&] { return l.launchService(host, 80, "http"); }},
      {"web tls", "https", 443, [&] { return !l.handlerFor("https").empty(); },
       [&] { return l.launchService(host, 443, "https"); }},
      {"smb", "smb", 445, [] { return true; }, [&] { return l.launchService(host, 445, "smb"); }},
      {"ftp", "ftp", 21, [] { return true; }, [&] { return l.launchFTP(FtpURL(user, host, 21)); }},
      {"ssh", "ssh", 22, [&] { return userOK; }, [&] { return l.launchSSH(host, user, 22); }},
      {"sftp", "sftp", 22, [&] { return l.SFTPAvailable() && userOK; }, [&] { return l.launchSFTP(host, user, 22); }},
      {"rdp", "rdp", 3389, [] { return true; }, [&] { return l.launchService(host, 3389, "rdp"); }},
      {"vnc", "vnc", 5900, [&] { return l.VNCAvailable(); }, [&] { return l.launchService(host, 5900, "vnc"); }},
      {"camera", "rtsp", 0, [&] { return l.RTSPAvailable(); },
       [&]() -> common::Status {
         if (o.rtsp.empty()) return common::Error("skipped, no --rtsp URL");
         return l.openURL(o.rtsp);
       }},
  };
  auto tileApp = [&](const std::string& scheme) -> std::string {
    if (auto c = l.chosenApp(scheme); !c.empty()) return c;
    if (scheme == "smb" || scheme == "ftp") return "File Explorer";
    if (scheme == "ssh") return "terminal";
    if (scheme == "rdp") return "mstsc";
    return l.handlerFor(scheme);
  };

  std::vector<bool> available;
  for (const auto& t : tiles) available.push_back(t.available());

  out << Pad("TILE", 8) << " " << Pad("PORT", 6) << " " << Pad("BLUE", 6) << " " << Pad("HOST PORT", 10) << " "
      << "APP" << "\n";
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const Tile& t = tiles[i];
    std::string port = "-", result = "-";
    if (t.port) {
      port = std::to_string(t.port);
      result = l.deps().connect(host, t.port, std::chrono::seconds(2)).ok() ? "open" : "closed";
    }
    std::string app = tileApp(t.scheme);
    if (app.empty()) app = "-";
    out << Pad(t.name, 8) << " " << Pad(port, 6) << " " << Pad(available[i] ? "true" : "false", 6) << " "
        << Pad(result, 10) << " " << app << "\n";
    out.flush();
    if (o.open && available[i] && result != "closed") {
      if (auto st = t.action(); !st.ok()) out << "         launch failed: " << st.Message() << "\n";
      out.flush();
      if (o.pause > 0) clock.SleepFor(std::chrono::seconds(o.pause));
    }
  }
  return 0;
}

int LaunchCheck(const std::vector<std::string>& args, std::ostream& out) {
  return LaunchCheck(args, out, SystemLaunchers(), *common::RealClock());
}

}  // namespace lumarest::app::launch
