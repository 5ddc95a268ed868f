#include "cmd/lumarest/handlers/route-commands.h"

#include <fmt/format.h>

#include <algorithm>

#include "cmd/lumarest/handlers/output.h"
#include "cmd/lumarest/handlers/words.h"
#include "cmd/lumarest/screens/fetchers.h"
#include "intern/client/routes.h"
#include "intern/models/config-manager.h"
#include "intern/relay/stopgap.h"

namespace lumarest::handlers {

namespace {

using Args = std::vector<std::string>;

client::RouteSession Session() { return client::RouteSession{screens::Client(), Out()}; }

std::string Word(const Args& args, std::size_t i) { return i < args.size() ? args[i] : std::string(); }

common::Status handleRouteHelp(const Args&) {
  Out() << RouteHelpText() << std::flush;
  return {};
}

common::Status handleRouteGateway(const Args& args) {
  if (args.empty()) return client::ShowRouteGateway(Session());
  if (args[0] == "list") return client::ListAvailableGateways(Session());
  if (args[0] == "clear") return client::SetRouteGateway(Session(), "");
  return client::SetRouteGateway(Session(), args[0]);
}

common::Status handleRouteAdd(const Args& args) {
  if (args.empty()) return common::Error("usage: lumarest routes add <dest> <gateway>");
  return client::AddRoute(Session(), args[0], Word(args, 1));
}

common::Status handleRouteRemove(const Args& args) {
  if (args.empty()) return common::Error("usage: lumarest routes remove <dest>");
  return client::RemoveRoute(Session(), args[0]);
}

common::Status handleRouteList(const Args&) { return client::ListRoutes(Session()); }
common::Status handleRouteClear(const Args&) { return client::ClearRoutes(Session()); }

common::Status handleRouteEnable(const Args& args) {
  if (args.empty()) return client::EnableRoutes(Session(), true);
  return client::EnableRoute(Session(), args[0]);
}

common::Status handleRouteDisable(const Args& args) {
  if (args.empty()) return client::EnableRoutes(Session(), false);
  return client::DisableRoute(Session(), args[0]);
}

common::Status handleRouteIPv6(const Args&) {
  relay::IPv6StopgapReport(models::GetConfigManagerClient().GetConfigCopyClient(), Out());
  Out() << std::flush;
  return {};
}

common::Status handleRouteAll(const Args& args) {
  if (args.empty()) return common::Error("usage: lumarest routes all <gateway> | off");
  if (Lower(args[0]) == "off") return client::RemoveRoute(Session(), std::string(models::kAllTrafficDest));
  return client::AddRoute(Session(), std::string(models::kAllTrafficDest), args[0]);
}

// Tried only when the exact words fail; "on" and "off" exist only here.
const std::vector<std::pair<const char*, CommandHandler>>& PrefixWords() {
  static const auto* words = new std::vector<std::pair<const char*, CommandHandler>>{
      {"help", handleRouteHelp},       {"gateway", handleRouteGateway}, {"add", handleRouteAdd},
      {"set", handleRouteAdd},         {"remove", handleRouteRemove},   {"delete", handleRouteRemove},
      {"list", handleRouteList},       {"show", handleRouteList},       {"clear", handleRouteClear},
      {"enable", handleRouteEnable},   {"disable", handleRouteDisable}, {"on", handleRouteEnable},
      {"off", handleRouteDisable},     {"ipv6", handleRouteIPv6},       {"all", handleRouteAll},
  };
  return *words;
}

}  // namespace

std::string RouteHelpText() {
  return "Route management commands:\n"
         "\n"
         "  routes                   Show current routes (default)\n"
         "  routes help              Show this help message\n"
         "  routes gateway           Show current default gateway\n"
         "  routes gateway <node>    Set default gateway\n"
         "  routes gateway list      List available gateways\n"
         "  routes gateway clear     Clear default gateway\n"
         "  routes add <dest> [gateway]  Add route (uses default if gateway omitted)\n"
         "  routes all <gateway>     Send all Internet traffic through a gateway\n"
         "  routes all off           Stop sending all traffic through a gateway\n"
         "  routes remove <dest>     Remove route\n"
         "  routes clear             Remove all routes\n"
         "  routes enable [dest|all] Enable all routes, or specific route\n"
         "  routes disable [dest|all] Disable all routes, or specific route\n"
         "  routes ipv6              Show the IPv6 block for routed domains (debugging)\n"
         "\n"
         "Examples:\n"
         "  lumarest routes add example.com vm1\n"
         "  lumarest routes add example.org vm2\n"
         "  lumarest routes disable example.com\n"
         "  lumarest routes enable all\n"
         "  lumarest routes disable all\n"
         "  lumarest routes remove example.com\n"
         "  lumarest routes\n";
}

SubcommandMap BuildRouteSubcommands() {
  return SubcommandMap{
      {"help", handleRouteHelp},     {"?", handleRouteHelp},         {"gateway", handleRouteGateway},
      {"add", handleRouteAdd},       {"set", handleRouteAdd},        {"remove", handleRouteRemove},
      {"rem", handleRouteRemove},    {"rm", handleRouteRemove},      {"delete", handleRouteRemove},
      {"del", handleRouteRemove},    {"list", handleRouteList},      {"ls", handleRouteList},
      {"show", handleRouteList},     {"clear", handleRouteClear},    {"enable", handleRouteEnable},
      {"disable", handleRouteDisable}, {"ipv6", handleRouteIPv6},    {"all", handleRouteAll},
  };
}

common::Result<const CommandHandler*> findRouteSubcommand(const std::string& word) {
  const auto& exact = RouteSubcommands();
  if (auto it = exact.find(word); it != exact.end()) return &it->second;
  std::vector<std::string> candidates;
  const CommandHandler* found = nullptr;
  for (const auto& [w, handler] : PrefixWords()) {
    if (std::string_view(w).substr(0, word.size()) != word) continue;
    candidates.push_back(w);
    found = &handler;
  }
  if (candidates.size() > 1)
    return common::Error(
        fmt::format("ambiguous route subcommand '{}': could be {}", word, fmt::join(candidates, ", ")));
  return candidates.empty() ? nullptr : found;
}

common::Status HandleRoute(const Args& args) {
  if (args.empty()) return client::ListRoutes(Session());
  auto handler = findRouteSubcommand(Lower(args[0]));
  if (!handler) return handler.error();
  if (!*handler) return handleRouteHelp({});
  return (**handler)(Args(args.begin() + 1, args.end()));
}

common::Status HandlePause(const Args&) { return client::PauseAllTraffic(Session()); }

}  // namespace lumarest::handlers
