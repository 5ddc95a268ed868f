#include "cmd/lumarest/handlers/settings-commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "cmd/lumarest/handlers/output.h"
#include "cmd/lumarest/handlers/words.h"
#include "cmd/lumarest/screens/fetchers.h"
#include "cmd/lumarest/screens/settings-mask.h"
#include "intern/client/text.h"
#include "intern/common/quote.h"
#include "intern/config/paths.h"
#include "intern/models/config-manager.h"
#include "intern/netwk/dial.h"
#include "intern/platform/file.h"
#include "intern/rpcclient/codec.h"
#include "intern/util/util.h"
#include "pkg/services/services.h"

namespace lumarest::handlers {

namespace {

using Args = std::vector<std::string>;
using rpcclient::Map;

constexpr auto kGatewayTimeout = std::chrono::seconds(10);

void Print(const std::string& text) { Out() << text << std::flush; }

common::Result<Map> Call(const std::string& method, const Map& args = {}) {
  return screens::Client().ElevateCallAgent(method, args);
}

std::string Text(const Map& m, const char* key) {
  const auto* v = rpcclient::Get<std::string>(m, key);
  return v ? *v : std::string();
}
bool Flag(const Map& m, const char* key) {
  const auto* v = rpcclient::Get<bool>(m, key);
  return v && *v;
}
// An integer or a real taken as a whole number; anything else is 0.
std::int64_t rpcInt(const Map& m, const char* key) {
  if (const auto* i = rpcclient::Get<std::int64_t>(m, key)) return *i;
  if (const auto* d = rpcclient::Get<double>(m, key)) {
    if (!(*d > -9.2e18 && *d < 9.2e18)) return 0;
    return static_cast<std::int64_t>(*d);
  }
  return 0;
}

// The show forms of gateway, cloak and configserver read the file again.
models::Config Reloaded() {
  auto& mgr = models::GetConfigManagerClient();
  (void)mgr.Load();
  return mgr.GetConfigCopyClient();
}
models::Config Loaded() { return models::GetConfigManagerClient().GetConfigCopyClient(); }

const std::string& Enabled(bool on) { return util::EnabledWords.at(on); }

bool IsLegacyWord(const std::string& w) {
  return w == "true" || w == "false" || w == "on" || w == "off" || w == "enable" || w == "disable";
}
bool LegacyOn(const std::string& w) { return w == "true" || w == "on" || w == "enable"; }

std::string indent(const std::string& text) {
  std::string out = "  ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

void printConfiguredMTU(std::int64_t mtu) {
  if (mtu == 0) {
    Print(fmt::format("Tunnel MTU: {} (default)\n", models::kMinTunnelMTU));
    return;
  }
  const std::int64_t shown = mtu >= models::kMinTunnelMTU && mtu <= models::kMaxTunnelMTU ? mtu : models::kMinTunnelMTU;
  Print(fmt::format("Tunnel MTU: {} (config)\n", shown));
}

}  // namespace

common::Status HandleGateway(const Args& args) {
  if (!args.empty()) {
    auto on = util::YesNoToBool(args[0]);
    if (!on) return common::Error("'gateway' invalid parameter");
    auto r = screens::Client().ElevateCallAgentWithTimeout("Daemon.SetGateway", {{"Gateway", *on}}, kGatewayTimeout);
    if (!r) return r.error();
    Print(*on ? "Network gateway: enabled\n" : "Network gateway: disabled\n");
    return {};
  }
  const models::Config cfg = Reloaded();
  const bool on = cfg.Wireguard.Self && cfg.Wireguard.Self->NetworkGateway;
  Print(on ? "Network gateway: enabled\n" : "Network gateway: disabled\n");
  return {};
}

common::Status HandleCloak(const Args& args) {
  if (!args.empty()) {
    auto on = util::YesNoToBool(args[0]);
    if (!on) return common::Error("'cloak' invalid parameter");
    if (auto r = Call("Daemon.SetCloak", {{"Cloak", *on}}); !r) return r.error();
    Print(fmt::format("Cloak : {}\n", Enabled(*on)));
    return {};
  }
  const models::Config cfg = Reloaded();
  Print(fmt::format("Cloak : {}\n", Enabled(cfg.Wireguard.Self && cfg.Wireguard.Self->Cloak)));
  return {};
}

common::Status HandleProxy(const Args& args) {
  auto cfg = screens::GetConfigFromDaemon();
  if (!cfg) return common::Error(fmt::format("getting config: {}", cfg.error().Message()));
  std::map<std::string, std::string> dnsByGUID;
  for (const auto& p : cfg->Wireguard.Peers)
    if (!p.GUID.empty() && !p.PrivateDNS.empty()) dnsByGUID[p.GUID] = p.PrivateDNS;
  const screens::CloakInfo info = screens::GetCloakInfo();
  std::string text = fmt::format("{} - cloak: {}  ProxyPort: {}\n\n", cfg->NodeName,
                                 cfg->Wireguard.Self && cfg->Wireguard.Self->Cloak, info.proxyPort);
  if (info.hasPeerInfo) {
    struct Row {
      std::string display;
      const screens::ProxyEntry* entry;
    };
    std::vector<Row> rows;
    for (const auto& e : info.peerInfo) {
      auto it = dnsByGUID.find(e.guid);
      rows.push_back({it != dnsByGUID.end() ? it->second : e.name, &e});
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return Lower(a.display) < Lower(b.display); });
    std::vector<Row> kept;
    for (const auto& r : rows) {
      bool keep = true;
      for (const auto& w : args) {
        if (w.empty()) continue;
        keep = false;
        const auto& e = *r.entry;
        for (const std::string* field : {&r.display, &e.name, &e.endpoint, &e.guid})
          if (field->find(w) != std::string::npos) keep = true;
        if (keep) break;
      }
      if (keep) kept.push_back(r);
    }
    std::size_t width = 4;
    for (const auto& r : kept) width = std::max(width, std::max<std::size_t>(1, client::CharCount(r.display)));
    auto line = [&](const std::string& name, const std::string& endpoint, const std::string& port,
                    const std::string& cloak, const std::string& type, const std::string& seen, const std::string& guid) {
      return fmt::format("{}  {}  {}  {}  {}  {}  {}\n", client::PadRight(name, width), client::PadRight(endpoint, 28),
                         client::PadRight(port, 10), client::PadRight(cloak, 5), client::PadRight(type, 4),
                         client::PadRight(seen, 10), guid);
    };
    text += line("Name", "RemoteEndpoint", "WGPort", "Cloak", "Type", "LastSeen", "GUID");
    for (const auto& r : kept) {
      const auto& e = *r.entry;
      text += line(r.display.empty() ? "-" : r.display, e.endpoint, fmt::format("lo:{}", e.localPort),
                   e.cloaked ? "yes" : "-", e.registered ? "cfg" : "auto", e.lastSeen, e.guid.empty() ? "-" : e.guid);
    }
    text += fmt::format("\n{} entries\n", kept.size());
  } else if (info.hasEndpoints) {
    text += fmt::format("{:<8}  {}\n", "WGPort", "RemoteEndpoint");
    for (const auto& [port, endpoint] : info.endpoints) text += fmt::format("{:<8}  {}\n", port, endpoint);
    text += fmt::format("\n{} entries\n", info.endpoints.size());
  } else {
    text += "Proxy not running (no endpoint data)\n";
  }
  Print(text);
  return {};
}

common::Status HandleConfig(const Args&) {
  auto raw = platform::ReadWholeFile(config::Dirs().configFile);
  if (!raw) {
    // config.json is the administrators' alone; anyone else sees the agent's copy, which never
    // holds the secrets.
    if (raw.error().Is(common::ErrorKind::kNotExist)) return raw.error();
    auto reply = Call("Daemon.GetConfig");
    const std::string* text = reply ? rpcclient::Get<std::string>(*reply, "config") : nullptr;
    if (!text) return raw.error();
    auto masked = screens::MaskedConfigText(*text);
    if (!masked) return masked.error();
    Print(indent(*masked) + "\n");
    return {};
  }
  auto masked = screens::MaskedConfigText(*raw);
  if (!masked) return masked.error();
  Print(*masked + "\n");
  return {};
}

common::Status HandleConfigServer(const Args& args) {
  if (!args.empty()) {
    auto url = netwk::NormalizeConfigServer(args[0]);
    if (!url) return url.error();
    auto r = Call("Daemon.SetConfigServer", {{"ConfigServer", *url}});
    if (!r) return r.error();
    const auto* stored = rpcclient::Get<std::string>(*r, "ConfigServer");
    Print(fmt::format("Config server : {}\n", stored ? *stored : *url));
    return {};
  }
  Print(fmt::format("Config server : {}\n", Reloaded().ConfigServer));
  return {};
}

common::Status HandleLegacyFirewall(const Args&) {
  return common::Error("legacy firewall only available on EdgeNode");
}

common::Status HandleLegacyWireGuard(const Args& args) {
  if (args.empty()) {
    Print(fmt::format("Legacy WireGuard: {}\n", Loaded().LegacyWireGuard ? "enabled" : "disabled"));
    return {};
  }
  if (!IsLegacyWord(args[0])) return common::Error("'legacywireguard' requires [true|false|on|off|enable|disable]");
  if (auto r = Call("Daemon.SetLegacyWireGuard", {{"Enable", args[0]}}); !r)
    return common::Error(fmt::format("failed to set legacy wireguard: {}", r.error().Message()));
  Print(fmt::format("Legacy WireGuard {}\n", LegacyOn(args[0]) ? "enabled" : "disabled"));
  return {};
}

common::Status HandleEdgeNodeOnly(const Args&) {
  return common::Error("this command is only available on EdgeNode devices");
}

common::Status HandleMTU(const Args& args) {
  if (!args.empty()) {
    const std::string word = Trim(args[0]);
    if (auto ok = models::ParseTunnelMTU(word); !ok) return ok.error();
    auto r = Call("Daemon.SetTunnelMTU", {{"MTU", word}});
    if (!r) return common::Error(fmt::format("setting mtu: {}", r.error().Message()));
    printConfiguredMTU(rpcInt(*r, "Configured"));
    Print(Flag(*r, "Applied") ? fmt::format("Applied to {}\n", Text(*r, "Interface"))
                              : std::string("Takes effect when the tunnel starts\n"));
    return {};
  }
  printConfiguredMTU(Loaded().Wireguard.MTU);
  auto r = Call("Daemon.GetTunnelMTU");
  if (!r) {
    Print("Interface: unknown (daemon not running)\n");
    return {};
  }
  const std::int64_t live = rpcInt(*r, "Live");
  Print(live < 1 ? fmt::format("Interface {}: not up\n", Text(*r, "Interface"))
                 : fmt::format("Interface {}: {}\n", Text(*r, "Interface"), live));
  return {};
}

common::Status HandleWGPort(const Args& args) {
  if (!args.empty()) {
    auto r = Call("Daemon.SetListenPort", {{"ListenPort", Trim(args[0])}});
    if (!r) return common::Error(fmt::format("setting listen port: {}", r.error().Message()));
    const std::string port = Text(*r, "ListenPort");
    std::string text = fmt::format("Listen port set to: {}\n", port.empty() ? "auto" : port);
    if (Flag(*r, "Changed")) text += "Tunnel restarting in background...\n";
    Print(text);
    return {};
  }
  auto r = Call("Daemon.GetLocalEndpoint");
  if (!r) {
    Print("Listen port: unknown (daemon not running)\n");
    return {};
  }
  const std::int64_t port = rpcInt(*r, "PublicPort");
  if (port > 0) {
    Print(Flag(*r, "AutoAssigned") ? fmt::format("Listen port: {} (auto-assigned)\n", port)
                                   : fmt::format("Listen port: {}\n", port));
    return {};
  }
  const std::string endpoint = Text(*r, "Endpoint");
  const auto colon = endpoint.find(':');
  const bool two = colon != std::string::npos && endpoint.find(':', colon + 1) == std::string::npos;
  if (two && colon + 1 < endpoint.size()) {
    Print(fmt::format("Listen port: {}\n", endpoint.substr(colon + 1)));
  } else {
    Print("Listen port: auto-assigned\n");
  }
  return {};
}

std::string PortsHelpText() {
  return "Usage: lumarest ports\n"
         "\n"
         "Show the service ports this device scans for and labels\n"
         "service buttons with: the built-in list merged with the\n"
         "rows your account defines on the portal's Service Ports\n"
         "page. Account rows are marked; one that replaces a\n"
         "built-in port is marked as an override.\n"
         "\n"
         "The list is edited on the portal, not here.\n";
}

common::Status HandlePorts(const Args& args) {
  if (!args.empty()) {
    if (args[0] == "help") {
      Print(PortsHelpText());
      return {};
    }
    return common::Error(fmt::format("unknown argument {}; try: lumarest ports help", common::Quote(args[0])));
  }
  const models::Config cfg = Loaded();
  const auto& defaults = services::DefaultDefs();
  const auto merged = services::Merge(defaults, cfg.PortDefs);
  auto has = [](const std::vector<services::Def>& defs, int port) {
    return std::any_of(defs.begin(), defs.end(), [port](const services::Def& d) { return d.Port == port; });
  };
  std::string text = fmt::format("{:>6}  {}  {}  {}\n", "Port", client::PadRight("Proto", 6),
                                 client::PadRight("Label", 16), "Source");
  for (const auto& d : merged) {
    const char* source = !has(cfg.PortDefs, d.Port) ? "base" : has(defaults, d.Port) ? "account (override)" : "account";
    text += fmt::format("{:>6}  {}  {}  {}\n", d.Port, client::PadRight(d.Proto, 6), client::PadRight(d.Label, 16),
                        source);
  }
  text += fmt::format("\n{} definitions, {} from the account.\n", merged.size(), cfg.PortDefs.size());
  if (!cfg.PortalServer.empty()) {
    std::string portal = cfg.PortalServer;
    while (!portal.empty() && portal.back() == '/') portal.pop_back();
    text += fmt::format("Manage account rows: {}/account/service-ports\n", portal);
  }
  Print(text);
  return {};
}

std::string TLSUsageText() {
  return "usage:\n"
         "  lumarest tls                      show the setting and each leg\n"
         "  lumarest tls on|off               TLS fallback on (auto) or off for this\n"
         "                                    node, saved on the server; also\n"
         "                                    true/false, enable/disable, yes/no\n"
         "  lumarest tls force                on, every leg always on TLS (testing)\n"
         "  lumarest tls serve [<cert> <key> [addr]]\n"
         "                                    relay host: certificate for the\n"
         "                                    endpoint (default: certbot's files for\n"
         "                                    this node's public name, :443); no\n"
         "                                    arguments returns to the default\n"
         "When on, a relay host runs its endpoint and advertises it (capability\n"
         "tls). Any other node uses UDP; when UDP to the hub or the relay stops\n"
         "answering, it connects to that endpoint, moves the leg onto it within\n"
         "seconds, and closes it when a UDP probe is answered again.";
}

common::Status HandleTLS(const Args& args) {
  std::string method = "Daemon.GetTLSTunnel";
  Map request;
  if (!args.empty()) {
    method = "Daemon.SetTLSTunnel";
    const std::size_t n = args.size();
    if (args[0] == "serve" && (n == 1 || n == 3 || n == 4)) {
      request["Mode"] = std::string("serve");
      if (n >= 3) {
        request["Cert"] = args[1];
        request["Key"] = args[2];
      }
      if (n == 4) request["Addr"] = args[3];
    } else if (n == 1 && (args[0] == "force" || args[0] == "auto")) {
      request["Mode"] = args[0];
    } else if (auto on = util::YesNoToBool(args[0]); n == 1 && on) {
      request["Mode"] = std::string(*on ? "auto" : "off");
    } else {
      return common::Error(TLSUsageText());
    }
  }
  auto r = Call(method, request);
  if (!r) return common::Error(fmt::format("tls: {}", r.error().Message()));
  const std::string mode = Text(*r, "Mode");
  std::string text = fmt::format("TLS fallback: {}\n", mode);
  if (mode != "off") {
    if (Flag(*r, "RelayHost")) {
      const std::string endpoint = Text(*r, "Endpoint");
      text += fmt::format("Endpoint: {}{}\n", Flag(*r, "Serving") ? "running" : "not running",
                          endpoint.empty() ? std::string() : " (" + endpoint + ")");
    } else if (const std::string legs = Text(*r, "Legs"); !legs.empty()) {
      text += fmt::format("Legs:\n{}\n", indent(legs));
    } else {
      text += "Legs: none (no endpoint offered by the hub or the relay)\n";
    }
  }
  Print(text);
  return {};
}

}  // namespace lumarest::handlers
