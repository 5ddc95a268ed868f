#include "cmd/lumarest/handlers/doctor.h"

#include <mutex>
#include <optional>

#include "cmd/lumarest/handlers/output.h"
#include "cmd/lumarest/screens/fetchers.h"
#include "intern/config/paths.h"
#include "intern/doctor/report.h"
#include "intern/doctor/rows.h"
#include "intern/models/config-manager.h"
#include "intern/platform/platform.h"
#include "intern/platform/process.h"
#include "intern/wireguard/host-net-query.h"
#include "intern/wireguard/tunnel.h"

namespace lumarest::handlers {

namespace {

// The action for either missing WireGuard executable.
constexpr const char* kInstallWireGuard = "Install WireGuard from https://www.wireguard.com/install/";

std::mutex depsMu;
DoctorDeps testDeps;

DoctorDeps Deps() {
  DoctorDeps d;
  {
    std::lock_guard lock(depsMu);
    d = testDeps;
  }
  if (!d.networkProfile) d.networkProfile = wireguard::GetNetworkProfile;
  if (!d.ipv6Status) d.ipv6Status = relay::IPv6StopgapStatus;
  if (!d.liveMTU) d.liveMTU = wireguard::LiveInterfaceMTU;
  if (!d.wgVersion)
    d.wgVersion = []() -> common::Result<std::string> {
      auto r = platform::RunTool(config::Dirs().wgExe, {"--version"},
                                 {.timeout = std::chrono::seconds(10), .combineOutput = true});
      if (!r) return r.error();
      if (r->exitCode != 0) return common::Error("exit status " + std::to_string(r->exitCode));
      return std::move(r->out);
    };
  if (!d.clock) d.clock = common::RealClock();
  return d;
}

// The agent's reply, or nothing when it does not answer (each request its own 5 s).
std::optional<rpcclient::Map> Ask(const char* method) {
  auto r = screens::Client().ElevateCallAgent(method, {});
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string TextOf(const rpcclient::Map& m, const char* key) {
  const auto* v = rpcclient::Get<std::string>(m, key);
  return v ? *v : std::string();
}
bool BoolOf(const rpcclient::Map& m, const char* key) {
  const auto* v = rpcclient::Get<bool>(m, key);
  return v && *v;
}
std::int64_t IntOf(const rpcclient::Map& m, const char* key) {
  if (const auto* v = rpcclient::Get<std::int64_t>(m, key)) return *v;
  return 0;
}

// Prints the row when it has text; returns its warning.
std::string Print(const char* label, const doctor::RowText& r) {
  if (!r.row.empty()) Out() << doctor::Row(label, r.row);
  return r.warning;
}

}  // namespace

void SetDoctorDepsForTest(DoctorDeps deps) {
  std::lock_guard lock(depsMu);
  testDeps = std::move(deps);
}

void showDoctorHeader() { Out() << doctor::Header(config::BuildNodeType, config::BuildVersion, config::BuildNumber); }

std::string printIPv6StopgapRow(const models::Config& cfg) {
  const relay::StopgapStatus s = Deps().ipv6Status(cfg);
  std::string warning;
  Out() << doctor::Row("Route IPv6 block", doctor::ipv6Row(s.held, s.leaking, s.noPath, &warning));
  return warning;
}

std::string printTunnelMTURow(const models::Config& cfg) {
  const std::string ifname = config::WgInterface();
  const int live = Deps().liveMTU(ifname);
  return Print("Tunnel MTU", doctor::mtuRow(cfg.Wireguard.MTU, models::EffectiveTunnelMTU(cfg.Wireguard.MTU), live, ifname));
}

std::string relayPortRow() {
  auto reply = Ask("Daemon.GetLocalEndpoint");
  if (!reply) return {};
  return Print("Relay port", doctor::relayPortText(IntOf(*reply, "PublicPort"), BoolOf(*reply, "AutoAssigned")));
}

std::string printRelayRow(const models::Config& cfg) {
  if (cfg.Wireguard.Self && cfg.Wireguard.Self->RelayHost) return relayPortRow();
  auto status = Ask("Daemon.GetRelayStatus");
  if (!status) return {};
  auto probes = doctor::ParseRelayProbes(TextOf(*status, "Relays"));
  if (!probes) return {};
  if (auto tls = Ask("Daemon.GetTLSTunnel")) doctor::MarkOverTLS(*probes, TextOf(*tls, "Legs"));
  return Print("Relay host", doctor::relayRow(*probes, Deps().clock->Now()));
}

std::string printNATRow() {
  auto reply = Ask("Daemon.GetLocalEndpoint");
  if (!reply || BoolOf(*reply, "Pinned")) return {};
  return Print("NAT port", doctor::natText(IntOf(*reply, "PublicPort"), TextOf(*reply, "Observed")));
}

std::string printTLSRow() {
  auto reply = Ask("Daemon.GetTLSTunnel");
  if (!reply) return {};
  const doctor::TLSRows t = doctor::tlsRows(TextOf(*reply, "Mode"), BoolOf(*reply, "RelayHost"), BoolOf(*reply, "Serving"),
                                            TextOf(*reply, "Endpoint"), TextOf(*reply, "Legs"));
  if (t.row.empty()) return {};
  Out() << doctor::Row("TLS fallback", t.row);
  for (const auto& leg : t.legs) Out() << doctor::Row("TLS leg", leg);
  return t.warning;
}

common::Status HandleDoctor(const std::vector<std::string>&) {
  const DoctorDeps deps = Deps();
  const models::Config cfg = models::GetConfigManagerClient().GetConfigCopyClient();
  std::vector<std::string> actions, warnings;
  auto warn = [&](std::string w) {
    if (!w.empty()) warnings.push_back(std::move(w));
  };
  showDoctorHeader();

  if (doctor::CheckWireguardKernel()) {
    Out() << doctor::Row("WireGuard driver", "OK (wireguard-nt)");
  } else {
    Out() << doctor::Row("WireGuard driver", "MISSING");
    actions.push_back(kInstallWireGuard);
  }
  if (doctor::CheckWireguardTools()) {
    auto v = deps.wgVersion();
    Out() << doctor::Row("WireGuard tools", "OK (" + (v ? doctor::wgVersionWord(*v) : std::string()) + ")");
  } else {
    Out() << doctor::Row("WireGuard tools", "MISSING");
    actions.push_back(kInstallWireGuard);
  }
  const std::string folder = doctor::ProductFolder();
  warn(Print("Firewall", doctor::firewallRow(platform::FileExists(platform::JoinPath(folder, "WinDivert.dll")),
                                             platform::FileExists(platform::JoinPath(folder, "WinDivert64.sys")))));
  if (auto profile = deps.networkProfile(config::WgInterface())) {
    Out() << doctor::Row("VPN Profile", *profile);
  } else {
    Out() << doctor::Row("VPN Profile", "Unknown (interface not up?)");
  }
  warn(printIPv6StopgapRow(cfg));
  warn(printTunnelMTURow(cfg));
  warn(printRelayRow(cfg));
  warn(printNATRow());
  warn(printTLSRow());
  Out() << doctor::Summary(actions, warnings);
  Out().flush();
  return {};
}

}  // namespace lumarest::handlers
