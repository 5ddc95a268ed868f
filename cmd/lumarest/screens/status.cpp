#include "cmd/lumarest/screens/status.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

#include "cmd/lumarest/screens/format.h"
#include "cmd/lumarest/screens/net.h"
#include "intern/client/text.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/models/vdevices.h"

namespace lumarest::screens {

using client::Ellipsis;
using client::PadLeft;
using client::PadRight;

namespace {

std::mutex envMu;
StatusEnv statusEnv;

// This device's published hosts as its store holds them; none when the store cannot be read.
std::vector<LocalVDev> StoredVDevs() {
  std::vector<LocalVDev> out;
  auto& store = models::GetDevicesManager();
  if (!store.LoadState().first) return out;
  for (const auto& d : store.GetDevices()) out.push_back({d.SecureIP, d.Name, d.Description, d.Enabled});
  return out;
}

StatusEnv CurrentEnv() {
  std::lock_guard lock(envMu);
  StatusEnv e = statusEnv;
  if (!e.internetUp) e.internetUp = IsInternetUp;
  if (!e.localVDevs) e.localVDevs = StoredVDevs;
  if (!e.inContainer) e.inContainer = config::InContainer;
  return e;
}

// The production servers: no suffix after the account.
constexpr const char* kProductionHosts[] = {"app.lumarest.net", "api.lumarest.net"};

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

std::string ServerSuffix(const std::string& server) {
  if (server.empty()) return "";
  for (const char* h : kProductionHosts)
    if (Contains(server, h)) return "";
  if (Contains(server, "stg") || Contains(server, "staging")) return " (stg)";
  if (Contains(server, "dev")) return " (dev)";
  return " (alt)";
}

const char* RunningWord(bool on) { return on ? "Running" : "Stopped"; }
const char* OnlineWord(bool on) { return on ? "Online" : "Offline"; }

}  // namespace

void SetStatusEnv(StatusEnv env) {
  std::lock_guard lock(envMu);
  statusEnv = std::move(env);
}

bool MatchesAny(const std::vector<std::string>& keys, const std::vector<std::string>& words) {
  if (words.empty()) return true;
  for (const auto& w : words)
    for (const auto& k : keys)
      if (!k.empty() && k.find(w) != std::string::npos) return true;
  return false;
}

std::vector<DeviceRow> DeviceRows(bool answered, const models::Config& cfg, const models::AppState& app) {
  std::vector<DeviceRow> rows;
  const models::Self self = cfg.Wireguard.Self.value_or(models::Self{});
  const bool tunnelRunning = app.Tunnel == "Running";

  DeviceRow me;
  me.name = !self.Description.empty() ? self.Description : cfg.NodeName;
  me.tag = " (this device)";
  me.dns = cfg.Wireguard.PrivateDNS;
  me.state = tunnelRunning && !cfg.Wireguard.Servers.empty() ? "ok" : "-";
  me.keys = {self.SecureIP, cfg.Wireguard.PrivateDNS, cfg.NodeName, self.Description};
  for (const auto& v : CurrentEnv().localVDevs()) {
    VDevRow r;
    r.name = !v.Description.empty() ? v.Description : v.Name;
    r.dns = v.Name + "." + cfg.Wireguard.PrivateDNS;
    r.state = v.Enabled ? me.state : "-";
    r.keys = {v.SecureIP, v.Name, v.Description};
    me.vdevs.push_back(std::move(r));
  }
  rows.push_back(std::move(me));

  if (!answered || !tunnelRunning) return rows;
  auto states = GetPeersStateMap();
  auto peers = GetCurrentPeers();
  for (const auto& p : peers) {
    DeviceRow r;
    r.name = !p.Description.empty() ? p.Description : p.Name;
    auto it = states.find(p.NodeID);
    models::ConnectionState method = it == states.end() ? models::kStateUnknown : it->second.ConnectMethod;
    if (it != states.end() && method == models::kStateRHost) r.tag = " (relay host)";
    r.dns = p.PrivateDNS;
    r.state = it == states.end() ? "?" : std::string(models::ConnectionStateLabel(method));
    if (!p.IsOnline()) r.state = "-";
    r.keys = {p.SecureIP, p.PrivateDNS, p.Name, p.Description};
    for (const auto& v : p.VirtualDevices) {
      VDevRow vr;
      vr.name = !v.Description.empty() ? v.Description : (!v.Name.empty() ? v.Name : v.SecureIP);
      vr.dns = v.Name + "." + p.PrivateDNS;
      vr.state = r.state;
      vr.keys = {v.SecureIP, v.Name, v.Description};
      r.vdevs.push_back(std::move(vr));
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string RenderStatus(const StatusInputs& in, const std::vector<std::string>& words) {
  const models::Config& cfg = in.cfg;
  std::string out;

  std::string account = !cfg.Username.empty() && cfg.Authenticated ? cfg.Username : "not authenticated";
  std::string title = fmt::format("Lumarest {} Status v{}  b{}", config::BuildNodeType, config::BuildVersion,
                                  config::BuildNumber);
  out += PadRight(title, 45) + PadLeft("Account: " + account + ServerSuffix(cfg.ConfigServer), 35) + "\n\n";

  const std::string& at = in.allTraffic.state;
  const char* internet = (at == "unreachable" || at == "portal") ? "Paused" : OnlineWord(in.internet);
  out += " " + PadLeft("Agent: ", 13) + PadRight(RunningWord(in.answered), 13) + PadLeft("Tunnels: ", 13) +
         PadRight(RunningWord(in.app.Tunnel == "Running"), 13) + PadLeft("Internet: ", 13) + PadRight(internet, 13) +
         "\n\n";

  if (!in.answered) {
    out += "*** Lumarest Agent is not running\n\n";
  } else if (!cfg.Authenticated) {
    if (!cfg.LogoutReason.empty()) {
      out += "*** Logged out: " + cfg.LogoutReason + "\n";
    } else {
      out += "*** No account information provided\n";
    }
    out += "    usage: " + in.invocation + " login [username]\n\n";
  } else if (at == "unreachable") {
    out += "*** Internet paused. Your traffic goes through " + in.allTraffic.gateway +
           ", which can't be reached directly.\n\n";
  } else if (at == "portal") {
    out += "*** This network needs a sign-in. Run: " + in.invocation + " pause\n\n";
  } else if (!in.internet) {
    out += "*** Internet connection lost\n\n";
  }

  if (in.answered && cfg.UpgradeAvailable) {
    out += fmt::format("*** Update available: v{} b{} ({})\n\n", cfg.UpgradeVersion, cfg.UpgradeBuild,
                       in.inContainer ? "pull the new image" : "lumarest upgrade");
  }

  for (const auto& r : in.rows) {
    if (!MatchesAny(r.keys, words)) continue;
    std::string label = r.tag;
    if (!r.vdevs.empty()) label += fmt::format(" (+{})", r.vdevs.size());
    std::size_t labelLen = client::CharCount(label);
    std::string name = Ellipsis(r.name, labelLen < 32 ? 32 - labelLen : 0) + label;
    out += PadRight(name, 32) + PadLeft(r.dns, 41) + PadLeft(r.state, 7) + "\n";
  }

  if (cfg.Routes.Enabled && !cfg.Routes.List.empty()) {
    out += "\nRoutes:\n";
    for (const auto& rt : cfg.Routes.List) {
      std::string gw = !rt.Gateway.empty() ? rt.Gateway : cfg.Routes.Gateway;
      std::string state;
      if (rt.Enabled && rt.Dest == models::kAllTrafficDest && !at.empty() && at != "on") {
        state = "paused";
      } else {
        state = rt.Enabled ? "on" : "-";
      }
      out += PadRight(rt.Dest, 34) + " -> " + PadLeft(gw, 35) + PadLeft(state, 7) + "\n";
    }
  }
  return out;
}

void StatusMulti(const std::vector<std::string>& words) {
  StatusEnv env = CurrentEnv();
  StatusInputs in;
  in.invocation = env.invocation;
  auto [app, answered] = GetAppState();
  in.answered = answered;
  in.app = app;
  if (answered) {
    auto cfg = GetConfigFromDaemon();
    if (cfg) {
      in.cfg = std::move(*cfg);
    } else {
      logging::Debugf("cli", "Failed to get config from daemon: {}", cfg.error().Message());
      in.cfg = models::NewConfig();
    }
  } else {
    auto& mgr = models::GetConfigManagerClient();
    (void)mgr.Load();  // a failed reload keeps the record read at start
    in.cfg = mgr.GetConfigCopyClient();
  }
  in.internet = env.internetUp();
  if (answered) in.allTraffic = GetAllTraffic();
  in.rows = DeviceRows(answered, in.cfg, in.app);
  in.inContainer = env.inContainer();
  std::string text = RenderStatus(in, words);
  WriteRaw(stdout, text);
}

}  // namespace lumarest::screens
