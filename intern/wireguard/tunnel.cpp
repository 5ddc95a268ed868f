#include "intern/wireguard/tunnel.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <regex>
#include <thread>

#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/peer-state.h"
#include "intern/platform/platform.h"
#include "intern/platform/process.h"
#include "intern/wireguard/config-file.h"
#include "intern/wireguard/device-ops.h"
#include "intern/wireguard/device.h"

namespace lumarest::wireguard {

namespace {

using common::Error;
using std::chrono::steady_clock;

constexpr std::string_view kArea = "wireguard";
const std::string kManagerService = "WireGuardManager";

struct Deps {
  models::ConfigManager* cfg = nullptr;
  models::AppStateManager* app = nullptr;
  ServiceControl* services = nullptr;
  TunnelTimings timings;
};

std::mutex& DepsMu() {
  static std::mutex mu;
  return mu;
}
Deps& TheDeps() {
  static Deps d;
  return d;
}
Deps Current() {
  std::lock_guard lock(DepsMu());
  Deps d = TheDeps();
  if (!d.cfg) d.cfg = &models::GetConfigManager();
  if (!d.app) d.app = &models::GetAppStateManager();
  return d;
}

std::string Sys32(const std::string& tool) { return platform::JoinPath(config::Dirs().system32Dir, tool); }

struct Run {
  std::string error;  // empty: started and exited 0
  std::string output;
  bool ok() const { return error.empty(); }
};

Run RunCombined(const std::string& path, const std::vector<std::string>& args,
                const platform::ToolOptions& extra = {}) {
  platform::ToolOptions o = extra;
  o.combineOutput = true;
  auto r = platform::RunTool(path, args, o);
  if (!r) return {r.error().Message(), ""};
  if (r->exitCode != 0) return {fmt::format("exit status {}", r->exitCode), r->out};
  return {"", r->out};
}

std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A wait as a duration text: "5s", "300ms".
std::string WaitText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return FormatSeconds(std::chrono::duration_cast<std::chrono::seconds>(d));
  if (d < std::chrono::seconds(1)) return fmt::format("{}ms", d.count());
  return fmt::format("{}s", static_cast<double>(d.count()) / 1000.0);
}

std::string TunnelWord(bool running) { return running ? "Running" : "Stopped"; }

// The interface name reaches a PowerShell wildcard: letters, digits and a few marks only.
bool SafeInterfaceName(const std::string& n) {
  static const std::regex re("^[A-Za-z0-9_.-]{1,64}$");
  return std::regex_match(n, re);
}

// The name travels in the environment, never inside the script text.
constexpr std::string_view kNetBIOSScript =
    "$ErrorActionPreference = 'SilentlyContinue'\n"
    "$name = $env:LUMAREST_WG_INTERFACE\n"
    "$adapters = @(Get-WmiObject -Class Win32_NetworkAdapterConfiguration | Where-Object {\n"
    "  $_.Description -like '*WireGuard*' -or $_.Description -like ('*' + $name + '*') -or $_.Description -like '*wg*' })\n"
    "if ($adapters.Count -gt 0) {\n"
    "  $result = $adapters | ForEach-Object { $_.SetTcpipNetbios(2) } | Select-Object -Last 1\n"
    "  if ($result.ReturnValue -eq 0) { Write-Output 'Success'; exit 0 }\n"
    "  Write-Output ('Failed with code: ' + $result.ReturnValue); exit 1\n"
    "}\n"
    "Write-Output 'WireGuard adapter not found - may not support NetBIOS'\n"
    "exit 0\n";

}  // namespace

models::ConfigManager& InjectedConfigManager() { return *Current().cfg; }

void InjectDeps(models::ConfigManager* cfg, models::AppStateManager* app, ServiceControl* services) {
  std::lock_guard lock(DepsMu());
  TheDeps().cfg = cfg;
  TheDeps().app = app;
  TheDeps().services = services;
}

void SetTimingsForTest(const TunnelTimings& t) {
  std::lock_guard lock(DepsMu());
  TheDeps().timings = t;
}

std::string TunnelServiceName(const std::string& ifname) { return "WireGuardTunnel$" + ifname; }

bool GetTunnelState() {
  const std::string ifname = config::WgInterface();
  std::shared_lock lock(wgDeviceLock);
  auto client = OpenDeviceClient();
  return client->GetInterface(ifname).ok();
}

std::string GetTunnelStatus() { return TunnelWord(GetTunnelState()); }

common::Status WireguardTunnelStart() {
  auto deps = Current();
  logging::Debugf(kArea, "tunnel - starting WireGuard tunnels");
  deps.app->SetTunnel("Starting");
  auto cfg = deps.cfg->GetConfigCopy();
  WireguardManagerRemove();
  const std::string word = TunnelWord(GetTunnelState());
  logging::Debugf(kArea, "tunnel - service is {}", word);
  const std::string ifname = config::WgInterface();
  common::Status install;
  if (word != "Running") {
    install = WgInterfaceUp(ifname);
    if (!install) logging::Errorf(kArea, "{}", install.Message());
  }
  (void)WGCheckAddress(cfg);
  if (auto st = DisableNetBIOSOnInterface(ifname); !st)
    logging::Warnf(kArea, "Failed to disable NetBIOS on {}: {}", ifname, st.Message());
  const bool running = GetTunnelState();
  deps.app->SetTunnel(TunnelWord(running));
  logging::Debugf(kArea, "tunnel - start complete");
  if (!install) return install;
  if (!running)
    return Error(fmt::format("tunnel {} is not running after the start", ifname), common::ErrorKind::kNotExist);
  return common::Ok();
}

common::Status WireguardTunnelStop() {
  auto deps = Current();
  logging::Debugf(kArea, "Stopping Wireguard Tunnels");
  if (!GetTunnelState()) return common::Ok();
  deps.app->SetTunnel("Stopping");
  auto cfg = deps.cfg->GetConfigCopy();
  auto& states = models::GetPeerStateManager();
  for (const auto& p : cfg.Wireguard.Peers) {
    auto [s, found] = states.GetPeerState(p.NodeID);
    (void)found;
    s.IsAliveWG = false;
    states.UpdatePeerState(p.NodeID, s);
  }
  (void)deps.cfg->Save();
  WgInterfaceDown(config::WgInterface());
  deps.app->SetTunnel(TunnelWord(GetTunnelState()));
  logging::Debugf(kArea, "WireguardTunnelStop - done");
  return common::Ok();
}

common::Status WgInterfaceUp(const std::string& ifname) {
  auto deps = Current();
  const auto& t = deps.timings;
  const bool avail = WgInterfaceAvailable(ifname);
  logging::Debugf(kArea, "WgInterfaceUp isavail = {}", avail);
  if (avail) {
    logging::Debugf(kArea, "WgInterfaceUp removing old tunnel");
    (void)WireguardTunnelStop();
  }
  const std::string svc = TunnelServiceName(ifname);
  const std::string wgExe = config::Dirs().wireGuardExe;
  if (tunnelServiceExists(svc)) {
    logging::Infof(kArea, "removing leftover tunnel service {} before install", svc);
    (void)RunCombined(wgExe, {"/uninstalltunnelservice", ifname});
    const auto deadline = steady_clock::now() + t.leftoverServiceWait;
    while (tunnelServiceExists(svc) && steady_clock::now() < deadline) std::this_thread::sleep_for(t.poll);
  }
  logging::Debugf(kArea, "Installing WireGuard service");
  if (auto st = buildWGConfigFileWindows(*deps.cfg->GetConfigSnapshot()); !st)
    return Error("failed to build WireGuard config: " + st.Message(), st.error().Kind());
  logging::Debugf(kArea, "Using wireguard.exe to install tunnel service");
  auto inst = RunCombined(wgExe, {"/installtunnelservice", config::Dirs().wgConfigFile});
  if (!inst.ok()) return Error(fmt::format("failed to install tunnel service: {} - {}", inst.error, inst.output));
  (void)RunCombined(Sys32("sc.exe"), {"config", svc, "start=", "demand"});
  const auto deadline = steady_clock::now() + t.runningWait;
  bool started = false;
  while (steady_clock::now() < deadline) {
    auto q = RunCombined(Sys32("sc.exe"), {"query", svc});
    if (q.ok() && q.output.find("RUNNING") != std::string::npos) {
      started = true;
      break;
    }
    std::this_thread::sleep_for(t.poll);
  }
  if (started) {
    logging::Debugf(kArea, "Service {} started successfully", svc);
  } else {
    logging::Debugf(kArea, "Service {} not RUNNING after {}: {}", svc,
                    WaitText(t.runningWait),
                    GetTunnelStatus());
  }
  logging::Debugf(kArea, "Interface {} installed", ifname);
  return common::Ok();
}

void WgInterfaceDown(const std::string& ifname) {
  if (!WgInterfaceAvailable(ifname)) {
    logging::Debugf(kArea, "Interface {} does not exist", ifname);
    return;
  }
  logging::Debugf(kArea, "config.WgInterfaceDown: uninstalling {}", ifname);
  auto r = RunCombined(config::Dirs().wireGuardExe, {"/uninstalltunnelservice", ifname});
  if (!r.ok()) logging::Errorf(kArea, "Failed to uninstall tunnel service: {} - {}", r.error, r.output);
}

bool WgInterfaceAvailable(const std::string& ifname) {
  auto r = RunCombined(Sys32("netsh.exe"), {"interface", "ipv4", "show", "interface", ifname});
  const std::string want = "Interface " + ifname;
  std::size_t start = 0;
  const std::string& out = r.output;
  while (start <= out.size()) {
    auto nl = out.find('\n', start);
    std::string_view line(out.data() + start, (nl == std::string::npos ? out.size() : nl) - start);
    if (line.starts_with(want)) return true;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return false;
}

bool tunnelServiceExists(const std::string& serviceName) {
  auto r = RunCombined(Sys32("sc.exe"), {"query", serviceName});
  return r.ok() || r.output.find("1060") == std::string::npos;
}

void WireguardManagerRemove() {
  auto deps = Current();
  if (!deps.services) return;
  auto state = deps.services->QueryService(kManagerService);
  const std::string word = state ? *state : std::string();
  if (word.empty() || word == "Stopped") return;
  logging::Debugf(kArea, "Removing WireGuard Manager Service");
  (void)deps.services->ControlService(kManagerService, 1, 1);
  (void)deps.services->RemoveService(kManagerService);
}

common::Status SetInterfaceMTU(const std::string& ifname, int mtu) {
  auto r = RunCombined(Sys32("netsh.exe"),
                       {"interface", "ipv4", "set", "subinterface", ifname, fmt::format("mtu={}", mtu), "store=persistent"});
  if (!r.ok()) return Error(fmt::format("{} ({})", r.error, Trim(r.output)));
  return common::Ok();
}

int parseNetshLinkMTU(const std::string& out) {
  std::size_t start = 0;
  while (start < out.size()) {
    auto nl = out.find('\n', start);
    std::string line = Trim(out.substr(start, (nl == std::string::npos ? out.size() : nl) - start));
    start = nl == std::string::npos ? out.size() : nl + 1;
    if (!line.starts_with("Link MTU")) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) return 0;
    std::string rest = Trim(line.substr(colon + 1));
    auto end = rest.find_first_of(" \t");
    std::string field = rest.substr(0, end);
    if (field.empty()) return 0;
    int v = 0;
    auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    if (ec != std::errc() || p != field.data() + field.size()) return 0;
    return v;
  }
  return 0;
}

int LiveInterfaceMTU(const std::string& ifname) {
  auto r = RunCombined(Sys32("netsh.exe"), {"interface", "ipv4", "show", "interface", ifname});
  if (!r.ok()) return 0;
  return parseNetshLinkMTU(r.output);
}

common::Status JudgeNetBIOSOutcome(const std::string& ifname, const std::string& runError, const std::string& output) {
  const std::string out = Trim(output);
  if (out.find("not found") != std::string::npos) {
    logging::Debugf(kArea, "network - {} - WireGuard adapter doesn't support NetBIOS (this is normal)", ifname);
    return common::Ok();
  }
  if (!runError.empty() && out.find("84") != std::string::npos) {
    logging::Debugf(kArea, "{} - NetBIOS not applicable (IP not enabled on adapter)", ifname);
    return common::Ok();
  }
  if (!runError.empty()) return Error(fmt::format("failed to disable NetBIOS via PowerShell: {}, output: {}", runError, out));
  if (out.find("Success") != std::string::npos) logging::Debugf(kArea, "{} - NetBIOS disabled", ifname);
  return common::Ok();
}

common::Status DisableNetBIOSOnInterface(const std::string& ifname) {
  std::this_thread::sleep_for(Current().timings.netbiosDelay);
  if (!SafeInterfaceName(ifname))
    return Error(fmt::format("failed to disable NetBIOS via PowerShell: invalid interface name \"{}\"", ifname),
                 common::ErrorKind::kInvalid);
  platform::ToolOptions o;
  o.extraEnv["LUMAREST_WG_INTERFACE"] = ifname;
  auto r = RunCombined(platform::JoinPath(config::Dirs().system32Dir, "WindowsPowerShell", "v1.0", "powershell.exe"),
                       {"-NoProfile", "-NonInteractive", "-Command", std::string(kNetBIOSScript)}, o);
  return JudgeNetBIOSOutcome(ifname, r.error, r.output);
}

}  // namespace lumarest::wireguard
