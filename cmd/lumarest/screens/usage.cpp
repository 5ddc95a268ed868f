#include "cmd/lumarest/screens/usage.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cmd/lumarest/screens/format.h"

namespace lumarest::screens {

namespace {

struct UsageLine {
  std::string_view syntax;
  bool elevated;
  std::string_view description;
};

// Syntax up to column 37, the elevation mark in 38-39, the description from column 40.
constexpr UsageLine kLines[] = {
    {"status, find [search]", false, "Show network status and search for ..."},
    {"devices [search]", false, "List devices, one line each (no header)"},
    {"about", false, "Show main settings"},
    {"version, versions [search]", false, "Show version(s)"},
    {"alerts [search]", false, "Show alerts and search for ..."},
    {"id, ida [search]", false, "Show ID status (active, or all)"},
    {"settings", false, "Show settings/config file"},
    {"login [username [pass]], logout", false, "Add credentials"},
    {"login --invite <code>", false, "Join with a portal invitation"},
    {"agent [status|start|stop|restart]", true, "Show, start, stop or restart the Agent service"},
    {"tunnels [status|start|stop|autostart]", false, "Show or control the tunnels"},
    {"sync", true, "Sync with server"},
    {"retest", true, "Reset backoff and retest connections"},
    {"install, uninstall", true, "Install or uninstall the Lumarest service"},
    {"reset yes", true, "Delete this device's configuration, login and logs"},
    {"identity new yes", true, "Register this device as a new one (a cloned disk)"},
    {"wg, wg1, wga, wgf [search]", true, "Show WireGuard tunnels (multiple formats available)"},
    {"lport [port|auto]", false, "Show or set public listen port"},
    {"mtu [1280-1420|default]", false, "Show or set tunnel MTU"},
    {"cloak [on|off]", false, "Show or set cloaking (WG obfuscation)"},
    {"gateway [yes|no]", false, "Show or set network gateway"},
    {"proxy", false, "Show proxy NAT table"},
    {"ports", false, "Show the service ports scanned for device tiles"},
    {"log [n|follow|level|area|clear]", true, "Show log, follow it, set level or areas, or clear it"},
    {"log send [n]", true, "Upload the last n log lines to Lumarest support"},
    {"upgrade [latest|daily|beta|X.Y.Z] [force]", true, "Upgrade Lumarest; 'force' reinstalls same version"},
    {"upgrade channel [latest|daily|beta|X.Y.Z]", false, "Show or set the saved upgrade channel (prefix ok: l/d/b)"},
    {"vdevices, vdevs [search]", false, "Show virtual devices on all devices"},
    {"vdevice, vdev [list]", false, "Show this device's virtual devices"},
    {"vdev scan [subnet]", false, "Scan the local network for devices"},
    {"vdev add <ip|name> [name] [desc]", false, "Publish a local device as a virtual device"},
    {"vdev del <name|ip>", false, "Remove a virtual device"},
    {"accesscontrol, acl", false, "Show access control status"},
    {"acl list", false, "Show access control entries"},
    {"acl on|off", false, "Turn access control enforcement on or off"},
    {"routes list", false, "Show routes"},
    {"routes add <dest> <gateway>", false, "Add route with specific gateway"},
    {"routes remove <dest>", false, "Remove route"},
    {"routes clear", false, "Remove all routes"},
    {"routes all <gateway>|off", false, "Send all Internet traffic through a gateway"},
    {"pause", false, "Pause Lumarest to sign in to a network"},
    {"doctor [send]", true, "Check dependencies; send uploads the report to support"},
    {"help, licenses", false, "Help or third-party licenses"},
};

constexpr std::size_t kMarkColumn = 37;

// Syntaxes too long for their column keep their own spacing.
std::string_view LongSyntaxGap(std::string_view syntax) {
  if (syntax == "tunnels [status|start|stop|autostart]") return " ";
  if (syntax == "upgrade [latest|daily|beta|X.Y.Z] [force]") return "  * ";
  if (syntax == "upgrade channel [latest|daily|beta|X.Y.Z]") return "    ";
  return {};
}

std::function<void(int)>& ExitHook() {
  static std::function<void(int)> hook;
  return hook;
}

}  // namespace

std::string UsageText() {
  std::string out = "Lumarest Network Status\n";
  out += "usage: lumarest <command> ... where <command> is:\n";
  for (const auto& l : kLines) {
    std::string line = "  ";
    line += l.syntax;
    if (auto gap = LongSyntaxGap(l.syntax); !gap.empty()) {
      line += gap;
    } else {
      if (line.size() < kMarkColumn) line.append(kMarkColumn - line.size(), ' ');
      line += l.elevated ? "* " : "  ";
    }
    line += l.description;
    out += line + "\n";
  }
  out += std::string(kMarkColumn, ' ') + "* Requires elevated privileges\n";
  return out;
}

void SetUsageExitForTest(std::function<void(int)> exitFn) { ExitHook() = std::move(exitFn); }

void Usage() {
  // A final line break is added to the text.
  std::string text = UsageText() + "\n";
  WriteRaw(stderr, text);
  std::fflush(stdout);
  if (ExitHook()) {
    ExitHook()(2);
    return;
  }
  std::exit(2);
}

}  // namespace lumarest::screens
