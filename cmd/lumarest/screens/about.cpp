#include "cmd/lumarest/screens/about.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

#include "cmd/lumarest/screens/fetchers.h"
#include "cmd/lumarest/screens/format.h"
#include "cmd/lumarest/screens/net.h"
#include "intern/client/login.h"
#include "intern/client/text.h"
#include "intern/config/paths.h"
#include "intern/models/config-manager.h"
#include "intern/models/vdevices.h"
#include "intern/util/util.h"

namespace lumarest::screens {

using client::PadLeft;

namespace {

std::mutex envMu;
AboutEnv aboutEnv;

std::string Line(const std::string& label, const std::string& value) { return PadLeft(label, 15) + ": " + value + "\n"; }
std::string Switch(bool on) { return util::EnabledWords.at(on); }

std::string Account(const AboutInputs& in) {
  const auto& c = in.cfg;
  // The command line never sees the token; the agent's copy of the flag and the name suffice.
  const std::string user = c.Authenticated && !c.Username.empty() ? c.Username : "not authenticated";
  return Line("Username", user) + Line("Web Portal", c.PortalServer) + Line("API Server", c.ConfigServer) +
         Line("Device ID", c.GUID);
}

std::string Network(const AboutInputs& in) {
  const auto& w = in.cfg.Wireguard;
  return Line("Device Name", w.PrivateDNS) + Line("VPN Address", w.SecureIP) + Line("VPN Network", w.Network) +
         Line("Public Key", w.PublicKey) + Line("Local Endpoint", w.LocalEndpoint);
}

std::string RelayRoutes(const AboutInputs& in) {
  const auto& c = in.cfg;
  const models::Self self = c.Wireguard.Self.value_or(models::Self{});
  if (!self.RelayHost && c.Routes.List.empty()) return "";
  std::string out = "\nRelay/Routes Configuration:\n";
  out += Line("Relay Hosting", Switch(self.RelayHost));
  for (const auto& p : c.Wireguard.Peers) {
    if (p.NodeID != c.NodeID) continue;
    out += Line("Network Gateway", Switch(p.NetworkGateway));
    break;
  }
  bool first = true;
  for (const auto& r : c.Routes.List) {
    const std::string& gw = !r.Gateway.empty() ? r.Gateway : c.Routes.Gateway;
    out += Line(first ? "Routes" : "", r.Dest + " -> " + gw);
    first = false;
  }
  return out;
}

std::string Connection(const AboutInputs& in) {
  const auto& c = in.cfg;
  std::string out = Line("Tunnel", in.tunnelUp ? "up" : "down");
  out += Line("Internet", util::ConnectedWords.at(in.internet));
  out += Line("Node Type", config::BuildNodeType);
  out += Line("Active Peers", std::to_string(c.Wireguard.Peers.size()));
  if (!c.Wireguard.Servers.empty() && !c.Wireguard.Servers.front().PrivateDNS.empty()) {
    out += Line("Telemetry Host", c.Wireguard.Servers.front().PrivateDNS);
    out += Line("Last Sync", client::Timeago(in.lastContact, in.now));
  }
  out += Line("AutoStart", Switch(c.AutoStart));
  if (c.SyncInterval != 60) out += Line("Sync Interval", fmt::format("{}s", c.SyncInterval));
  if (c.Wireguard.MTU != 0) out += Line("Tunnel MTU", std::to_string(models::EffectiveTunnelMTU(c.Wireguard.MTU)));
  if (c.LegacyFirewall) out += Line("Firewall", "iptables (legacy)");
  if (c.LegacyWireGuard) out += Line("WireGuard", "userspace (legacy)");
  return out;
}

std::string Features(const AboutInputs& in) {
  const models::Self self = in.cfg.Wireguard.Self.value_or(models::Self{});
  std::string out = Line("Network Gateway", Switch(self.NetworkGateway)) +
                    Line("Access Control", Switch(self.AccessControl)) + Line("Relay Host", Switch(self.RelayHost));
  if (!in.virtualDevices || *in.virtualDevices == 0) {
    out += Line("Virtual Devices", "None");
  } else {
    out += Line("Virtual Devices", fmt::format("{} active", *in.virtualDevices));
  }
  return out;
}

std::string Software(const AboutInputs&) {
  return Line("Version", config::BuildVersion) + Line("Build", config::BuildNumber) + Line("Platform", "windows/amd64");
}

struct Section {
  const char* name;
  const char* heading;
  std::string (*render)(const AboutInputs&);
};
constexpr Section kSections[] = {
    {"account", "Account:", Account},
    {"network", "Network Identity:", Network},
    {"connection", "Connection Status:", Connection},
    {"features", "Features:", Features},
    {"software", "Software Information:", Software},
};

AboutEnv CurrentEnv() {
  std::lock_guard lock(envMu);
  AboutEnv e = aboutEnv;
  if (!e.internetUp) e.internetUp = IsInternetUp;
  if (!e.clock) e.clock = common::RealClock();
  if (!e.lastContact)
    e.lastContact = [clock = e.clock](const std::string& key) { return client::CheckLastContact(key, *clock); };
  if (!e.virtualDevices)
    e.virtualDevices = []() -> std::optional<std::size_t> {
      auto& store = models::GetDevicesManager();
      if (!store.LoadState().first) return std::nullopt;
      return store.GetDevices().size();
    };
  return e;
}

}  // namespace

std::string RenderAbout(const AboutInputs& in, const std::string& section) {
  if (!section.empty()) {
    for (const auto& s : kSections)
      if (std::string_view(s.name).rfind(section, 0) == 0) return s.render(in);
    return "";
  }
  std::string out = fmt::format("Lumarest Network Control v{}  b{}\n", config::BuildVersion, config::BuildNumber);
  for (const auto& s : kSections) {
    out += std::string("\n") + s.heading + "\n" + s.render(in);
    if (std::string_view(s.name) == "network") out += RelayRoutes(in);
  }
  return out;
}

void SetAboutEnv(AboutEnv env) {
  std::lock_guard lock(envMu);
  aboutEnv = std::move(env);
}

void Config(const std::string& section) {
  const AboutEnv env = CurrentEnv();
  AboutInputs in;
  in.cfg = models::GetConfigManagerClient().GetConfigCopyClient();
  in.internet = env.internetUp();
  auto [app, answered] = GetAppState();
  in.tunnelUp = answered && app.Tunnel == "Running";
  in.now = env.clock->Now();
  in.lastContact = in.now;
  if (!in.cfg.Wireguard.Servers.empty()) in.lastContact = env.lastContact(in.cfg.Wireguard.Servers.front().PublicKey);
  in.virtualDevices = env.virtualDevices();
  WriteRaw(stdout, RenderAbout(in, section));
}

}  // namespace lumarest::screens
