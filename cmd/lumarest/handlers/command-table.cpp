#include "cmd/lumarest/handlers/command-table.h"

#include <algorithm>
#include <cstdio>

#include "cmd/lumarest/handlers/acl-commands.h"
#include "cmd/lumarest/handlers/doctor.h"
#include "cmd/lumarest/handlers/diagnostic-commands.h"
#include "cmd/lumarest/handlers/informational.h"
#include "cmd/lumarest/handlers/log-commands.h"
#include "cmd/lumarest/handlers/login-commands.h"
#include "cmd/lumarest/handlers/route-commands.h"
#include "cmd/lumarest/handlers/service-commands.h"
#include "cmd/lumarest/handlers/settings-commands.h"
#include "cmd/lumarest/handlers/support-commands.h"
#include "cmd/lumarest/handlers/task-commands.h"
#include "cmd/lumarest/handlers/upgrade.h"
#include "cmd/lumarest/handlers/vdev-commands.h"
#include "cmd/lumarest/screens/fetchers.h"

namespace lumarest::handlers {

CommandHandler NotBuilt(std::string command) {
  return [command = std::move(command)](const std::vector<std::string>&) -> common::Status {
    return common::Error("'" + command + "': this command is not built yet");
  };
}

namespace {

// Runs the agent command with the verb put in front of the remaining words.
CommandHandler WithVerb(const CommandHandler& agent, std::string verb) {
  return [agent, verb = std::move(verb)](const std::vector<std::string>& args) {
    std::vector<std::string> words{verb};
    words.insert(words.end(), args.begin(), args.end());
    return agent(words);
  };
}

CommandMap BuildTable() {
  const CommandHandler agent = HandleAgent;
  struct Row {
    const char* word;
    const char* description;
    bool elevated;
    CommandHandler handler;
  };
  const Row rows[] = {
      {"about", "Show main settings and version", false, HandleAbout},
      {"agent", "Start or stop the Agent service", true, agent},
      {"start", "Start the Agent service (alias for 'agent start')", true, WithVerb(agent, "start")},
      {"stop", "Stop the Agent service (alias for 'agent stop')", true, WithVerb(agent, "stop")},
      {"restart", "Restart the Agent service (alias for 'agent restart')", true, WithVerb(agent, "restart")},
      {"alerts", "Show alerts", false, HandleAlert},
      {"cloak", "Cloak (WG obfuscation) on/off", false, HandleCloak},
      {"proxy", "Show proxy NAT table", false, HandleProxy},
      {"gateway", "Network gateway on/off", false, HandleGateway},
      {"check", "Check system prerequisites", false, HandleDoctor},
      {"configserver", "Set config server URL", true, HandleConfigServer},
      {"doctor", "Check system prerequisites (doctor send: upload the report)", false, HandleDoctorCmd},
      {"find", "Show network status with optional search", false, HandleStatus},
      {"status", "Show network status (alias for find)", false, HandleStatus},
      {"devices", "List devices, one line each, with optional search", false, HandleDevices},
      {"help", "Show help", false, HandleHelp},
      {"licenses", "Show third-party licenses", false, HandleLicense},
      {"?", "Show help", false, HandleHelp},
      {"id", "Show ID status (active peers)", false, HandleID},
      {"ida", "Show ID status (all peers)", false, HandleIDA},
      {"idp", "Probe diagnostics (UDP path test)", false, HandleIDP},
      {"install", "Install Lumarest service", true, HandleInstall},
      {"identity", "identity new yes: register this device as a new one", true, HandleIdentity},
      {"log", "Log: [n] [follow] [level] [area] [clear]", false, HandleLog},
      {"login", "Add credentials (login --invite <invitation>: join with a portal invitation)", false,
       HandleLogin},
      {"loglevel", "Set log level", false, HandleLogLevel},
      {"uiport", "EdgeNode HTTP UI port management", false, HandleEdgeNodeOnly},
      {"netconfig", "Network configuration management (EdgeNode only)", true, HandleEdgeNodeOnly},
      {"logout", "Clear credentials", false, HandleLogout},
      {"run", "Run in foreground", true, HandleRun},
      {"scan", "Scan for devices", false, HandleScan},
      {"settings", "Show settings/config file", false, HandleConfig},
      {"sync", "Sync with server", true, HandleSync},
      {"retest", "Reset backoff and retest connections", true, HandleRetest},
      {"tunnels", "Tunnel control", false, HandleTunnel},
      {"uninstall", "Uninstall Lumarest service", true, HandleUninstall},
      {"upgrade", "Upgrade Lumarest to specified version", true, HandleUpgrade},
      {"update", "Upgrade Lumarest to specified version (alias for upgrade)", true, HandleUpgrade},
      {"routes", "Manage routes", false, HandleRoute},
      {"pause", "Pause Lumarest to sign in to a network (hotel, airport)", false, HandlePause},
      {"version", "Show version", false, HandleVersion},
      {"ver", "Show version (alias)", false, HandleVersion},
      {"versions", "Show all peer versions", false, HandleVersions},
      {"vs", "Show all peer versions (alias)", false, HandleVersions},
      {"wg", "Show WireGuard tunnels", true, HandleWG},
      {"wgw", "Show WireGuard tunnels (alternate format)", true, HandleWG},
      {"wg1", "Show WireGuard tunnels (alternate format)", true, HandleWG1},
      {"wgf", "Show WireGuard tunnels (alternate format)", true, HandleWGF},
      {"wga", "Show WireGuard tunnels (alternate format)", true, HandleWGA},
      {"wgk", "Show WireGuard tunnels (alternate format)", true, HandleWGK},
      {"lport", "Show or set public listen port", false, HandleWGPort},
      {"wgport", "Show or set public listen port (alias for lport)", false, HandleWGPort},
      {"mtu", "Show or set tunnel MTU", false, HandleMTU},
      {"ports", "Show the service ports scanned for device tiles", false, HandlePorts},
      {"exit", "Exit daemon cleanly (leaves WireGuard running)", true, HandleExit},
      {"cs", "Config server (alias)", true, HandleConfigServer},
      {"ll", "Set log level (alias)", false, HandleLogLevel},
      {"logui", "Show UI log file", false, HandleLogUI},
      {"reset", "Reset configuration", true, HandleReset},
      {"legacyfirewall", "Enable/disable iptables mode (EdgeNode only)", true, HandleLegacyFirewall},
      {"legacywireguard", "Enable/disable wireguard-go userspace mode", true, HandleLegacyWireGuard},
      {"timeout", "Test RPC timeout (hidden)", false, HandleTestTimeout},
      {"httptest", "HTTP connectivity test (hidden)", false, HandleHTTPTest},
      {"firewall", "Show firewall rules and WinDivert status (Windows only)", false, HandleFirewall},
      {"fw", "Show firewall rules (alias)", false, HandleFirewall},
      {"nat", "Show NAT table statistics (hidden)", false, HandleNATStats},
      {"signal", "Signal channel test (hidden)", false, HandleSignal},
      {"tls", "TLS fallback test (hidden)", false, HandleTLS},
      {"accesscontrol", "Access control management", false, HandleAccessControl},
      {"vdevice", "This device's virtual devices: list, scan, add, del", false, HandleVDevice},
      {"vdev", "This device's virtual devices (alias for vdevice)", false, HandleVDevice},
      {"vdevices", "Show virtual devices on all devices, with optional search", false, HandleVDevices},
      {"vdevs", "Show virtual devices on all devices (alias for vdevices)", false, HandleVDevices},
      {"alerts-webhook", "Show webhook settings", false, HandleAlertsWebhook},
      {"completion", "Generate shell completion script", false, HandleCompletion},
  };
  CommandMap table;
  for (const auto& r : rows) table.emplace(r.word, CommandMeta{r.elevated, r.description, r.handler});
  return table;
}

}  // namespace

const CommandMap& CommandTable() {
  static const CommandMap* table = new CommandMap(BuildTable());
  return *table;
}

const SubcommandMap& RouteSubcommands() {
  static const SubcommandMap* m = new SubcommandMap(BuildRouteSubcommands());
  return *m;
}

const SubcommandMap& ACLSubcommands() {
  static const SubcommandMap* m = new SubcommandMap(BuildACLSubcommands());
  return *m;
}

const SubcommandMap& VDeviceSubcommands() {
  static const SubcommandMap* m = new SubcommandMap(BuildVDeviceSubcommands());
  return *m;
}

const std::regex& DaemonLinePattern() {
  static const std::regex* re = new std::regex(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z \[)");
  return *re;
}

common::Error ErrVersionNotPublished() { return common::Error("version not published", common::ErrorKind::kNotExist); }

common::Result<std::string> FindCommand(const std::string& typed) {
  if (typed.empty()) return std::string("find");
  const auto& table = CommandTable();
  if (table.count(typed)) return typed;
  std::vector<std::string> candidates;
  for (const auto& [word, meta] : table)
    if (word.compare(0, typed.size(), typed) == 0) candidates.push_back(word);
  if (candidates.size() == 1) return candidates.front();
  if (candidates.size() > 1) {
    std::string list;
    for (const auto& c : candidates) list += (list.empty() ? "" : ", ") + c;
    return common::Error("ambiguous command '" + typed + "': could be " + list);
  }
  return typed;
}

bool RequiresElevation(const std::string& word) {
  const auto& table = CommandTable();
  auto it = table.find(word);
  return it != table.end() && it->second.RequiresRoot;
}

common::Status CheckElevation(const std::string& word, bool elevated) {
  if (RequiresElevation(word) && !elevated)
    return common::Error("'" + word + "' requires elevation (Administrator)", common::ErrorKind::kDenied);
  return {};
}

}  // namespace lumarest::handlers
