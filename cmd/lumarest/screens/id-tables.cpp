#include "cmd/lumarest/screens/id-tables.h"

#include <fmt/format.h>

#include <algorithm>

#include "cmd/lumarest/screens/format.h"
#include "intern/client/text.h"
#include "intern/config/paths.h"
#include "intern/models/config-manager.h"

namespace lumarest::screens {

using client::Ellipsis;
using client::PadLeft;
using client::PadRight;

namespace {

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string ReasonLine(const std::string& reason) { return reason.empty() ? "" : "*** " + reason + "\n\n"; }

int TypeRank(const std::string& type) {
  if (type == "Mobile") return 2;
  if (type == "EdgeNode") return 3;
  if (type == "Server") return 4;
  return 1;
}

std::string TypeShown(const std::string& type) {
  if (type == "Mobile" || type == "Server" || type == "EdgeNode") return type;
  return "Client";
}

std::string Age(common::TimePoint then, common::TimePoint now) {
  // In whole seconds of each side: a difference of two nanosecond counts can overflow.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() -
              std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch()).count();
  if (secs < 0) secs = 0;
  if (secs < 60) return fmt::format("{}s ago", secs);
  if (secs < 3600) return fmt::format("{}m ago", secs / 60);
  return fmt::format("{}h ago", secs / 3600);
}

std::string InventoryLine(const std::string& name, const std::string& type, const std::string& ver,
                          const std::string& build, const std::string& status, const std::string& contacted) {
  return PadLeft(Ellipsis(name, 40), 40) + "  " + PadRight(type, 8) + "  " + PadRight(ver, 5) + "  " +
         PadRight(build, 11) + "  " + PadRight(status, 6) + "  " + contacted + "\n";
}

}  // namespace

std::string RenderID(const IDChecks& checks, const std::string& filter, bool all) {
  if (!checks.answered) return "Error: could not reach daemon\n";
  const auto words = FilterWords(filter, true);
  std::string out = ReasonLine(checks.reason);
  out += PadLeft("Name", 36) + "  " + PadRight("SecureIP", 15) + "  " + PadLeft("Time", 7) + "  " +
         PadRight("Mode", 5) + "  " + PadRight("Response", 8) + "  Transport\n";
  for (const auto& r : checks.rows) {
    if (!AnyWordIn(words, Lower(r.Name))) continue;
    const std::string lead = PadLeft(CutBytes(r.Name, 36), 36) + "  " + PadRight(r.SecureIP, 15) + "  ";
    if (r.ElapsedMs >= 0) {
      out += lead + fmt::format("{:5d}ms", r.ElapsedMs) + "  " + PadRight(r.ConnMode, 5) + "  ";
      out += r.Transport.empty() ? r.Response + "\n" : PadRight(r.Response, 8) + "  " + r.Transport + "\n";
    } else if (all) {
      out += lead + PadLeft("-", 7) + "  " + PadRight("-", 5) + "  " + r.Response + "\n";
    }
  }
  return out;
}

void StatusID(const std::string& filter, bool all) { WriteRaw(stdout, RenderID(RunIDChecks(), filter, all)); }

std::string RenderIDP(const common::Result<ProbeChecks>& checks, const std::string& filter) {
  if (!checks) return "Error: " + checks.error().Message() + "\n";
  const auto words = FilterWords(filter, true);
  auto line = [](const std::string& name, const std::string& probe, const std::string& prtt, const std::string& tun,
                 const std::string& trtt, const std::string& ep, const std::string& mode, const std::string& ver,
                 const std::string& caps) {
    return PadLeft(name, 40) + "  " + PadLeft(probe, 6) + " " + PadLeft(prtt, 7) + "  " + PadLeft(tun, 6) + " " +
           PadLeft(trtt, 7) + "  " + PadRight(ep, 24) + " " + PadRight(mode, 6) + " " + PadRight(ver, 20) + " " +
           caps + "\n";
  };
  std::string out = ReasonLine(checks->reason);
  out += line("Name", "Probe", "RTT", "TunID", "RTT", "Endpoint", "Mode", "Version", "Caps");
  for (const auto& r : checks->rows) {
    if (!AnyWordIn(words, Lower(r.Name))) continue;
    const std::string name = CutBytes(r.Name, 40);
    const std::string version = r.Build.empty() ? r.Version : r.Version + " " + r.Build;
    if (!r.Skip.empty()) {
      out += line(name, "-", "-", "-", "-", r.Skip, r.ConnMode, version, r.Caps);
      continue;
    }
    std::string probe, prtt;
    if (!r.ProbeSkip.empty()) {
      probe = r.ProbeSkip;
      prtt = "-";
    } else if (r.ProbeOk) {
      probe = "ok";
      prtt = fmt::format("{}ms", r.ProbeRTT);
    } else {
      probe = "FAIL";
      prtt = r.Endpoint == "(no endpoint)" ? "no ep" : "time";
    }
    const std::string tun = r.TunnelOk ? "ok" : "FAIL";
    const std::string trtt = r.TunnelOk ? fmt::format("{}ms", r.TunnelRTT) : "time";
    out += line(name, probe, prtt, tun, trtt, r.Endpoint, r.ConnMode, version, r.Caps);
  }
  return out;
}

void StatusIDP(const std::string& filter) { WriteRaw(stdout, RenderIDP(RunProbeChecks(), filter)); }

std::string RenderInventory(const InventoryInputs& in, const std::string& filter) {
  const auto words = FilterWords(filter, false);
  const models::Config& cfg = in.cfg;
  std::string out = PadRight("Lumarest Versions", 30) + PadLeft("Name", 10) + "  " + PadRight("Type", 8) + "  " +
                    PadRight("Ver", 5) + "  " + PadRight("Build", 11) + "  " + PadRight("Status", 6) + "  Contacted\n";
  const std::string self = !cfg.Wireguard.PrivateDNS.empty() ? cfg.Wireguard.PrivateDNS : cfg.NodeName;
  bool showSelf = words.empty();
  for (const auto& w : words)
    if (!w.empty() && (self.find(w) != std::string::npos || cfg.NodeName.find(w) != std::string::npos ||
                       cfg.Version.find(w) != std::string::npos))
      showSelf = true;
  if (showSelf)
    out += InventoryLine(self, config::BuildNodeType, cfg.Version, cfg.Build.empty() ? "-" : cfg.Build, "ok", "local");

  std::vector<models::Peer> peers = in.peers;
  std::stable_sort(peers.begin(), peers.end(), [](const models::Peer& a, const models::Peer& b) {
    if (TypeRank(a.NodeType) != TypeRank(b.NodeType)) return TypeRank(a.NodeType) < TypeRank(b.NodeType);
    if (a.Version != b.Version) return a.Version > b.Version;
    if (a.Build != b.Build) return a.Build > b.Build;
    return a.Name < b.Name;
  });
  for (const auto& p : peers) {
    bool shown = words.empty();
    for (const auto& w : words)
      if (!w.empty() && (p.Name.find(w) != std::string::npos || p.Version.find(w) != std::string::npos ||
                         p.NodeID.find(w) != std::string::npos))
        shown = true;
    if (!shown) continue;
    std::string status = "-", contacted = "-";
    auto it = in.states.find(p.NodeID);
    if (it != in.states.end() && in.tunnelUp) {
      const auto m = it->second.ConnectMethod;
      status = m >= models::kStateDirect && m <= models::kStateRHost ? std::string(models::ConnectionStateLabel(m))
                                                                    : "-";
      if (!p.IsOnline()) status = "-";
      if (it->second.LastContact != common::TimePoint{}) contacted = Age(it->second.LastContact, in.now);
    }
    out += InventoryLine(!p.PrivateDNS.empty() ? p.PrivateDNS : p.Name, TypeShown(p.NodeType),
                         p.Version.empty() ? "unknown" : p.Version, p.Build.empty() ? "-" : p.Build, status, contacted);
  }
  return out;
}

void StatusInventory(const std::string& filter) {
  InventoryInputs in;
  in.cfg = models::GetConfigManagerClient().GetConfigCopyClient();
  in.states = GetPeersStateMap();
  auto [app, answered] = GetAppState();
  in.tunnelUp = answered && app.Tunnel == "Running";
  in.peers = GetCurrentPeers();
  in.now = common::RealClock()->Now();
  WriteRaw(stdout, RenderInventory(in, filter));
}

}  // namespace lumarest::screens
