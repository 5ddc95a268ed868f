#include "intern/doctor/rows.h"

#include <fmt/format.h>

#include <algorithm>

#include "intern/common/bounded-json.h"
#include "intern/models/json-record.h"

namespace lumarest::doctor {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const auto nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

bool ParseDigits(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

common::Error Bad(const std::string& what) {
  return common::Error("relay status: " + what, common::ErrorKind::kInvalid);
}

// A relay status text is a few hundred bytes per relay host.
constexpr common::JsonLimits kRelaysLimits{.maxBytes = common::kMaxSmallReplyJson, .maxDepth = 8};

}  // namespace

common::Result<std::vector<RelayProbe>> ParseRelayProbes(std::string_view text) {
  auto parsed = common::ParseJson(text, kRelaysLimits);
  if (!parsed) return parsed.error();
  const nlohmann::json& j = *parsed;
  std::vector<RelayProbe> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Bad("not a list");
  for (const auto& item : j) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) return Bad("an entry is not an object");
    RelayProbe p;
    for (const auto& [key, v] : item.items()) {
      if (v.is_null()) continue;
      if (key == "name" || key == "endpoint") {
        if (!v.is_string()) return Bad(key + " is not text");
        (key == "name" ? p.Name : p.Endpoint) = v.get<std::string>();
      } else if (key == "ok") {
        if (!v.is_boolean()) return Bad("ok is not a boolean");
        p.OK = v.get<bool>();
      } else if (key == "rttMs") {
        if (!v.is_number_integer()) return Bad("rttMs is not a whole number");
        p.RTTms = v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                      ? INT64_MAX
                      : v.get<std::int64_t>();
      } else if (key == "failingSince") {
        if (!v.is_string()) return Bad("failingSince is not text");
        auto t = models::json::ParseTime(v.get_ref<const std::string&>());
        if (!t) return Bad("failingSince: " + t.error().Message());
        p.FailingSince = *t;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

void MarkOverTLS(std::vector<RelayProbe>& probes, std::string_view legs) {
  for (auto line : Lines(legs)) {
    const auto words = Words(line);
    if (words.size() < 3 || words[0] != "relay" || line.find("leg on TLS") == std::string_view::npos) continue;
    for (auto& p : probes)
      if (words[1].size() == p.Name.size() + 1 && words[1].back() == ':' && words[1].substr(0, p.Name.size()) == p.Name)
        p.OverTLS = true;
  }
}

std::string Row(std::string_view label, std::string_view text) { return fmt::format("{:>20}: {}\n", label, text); }

std::string Header(std::string_view nodeType, std::string_view version, std::string_view build) {
  return fmt::format("{:<45}{:>35}\n\n", fmt::format("Lumarest {} v{}  b{}", nodeType, version, build),
                     "System Prerequisites Doctor");
}

std::string Summary(const std::vector<std::string>& actions, const std::vector<std::string>& warnings) {
  std::string out = "\n";
  if (actions.empty()) {
    out += "All required dependencies installed!\n";
  } else {
    out += "Required Actions:\n";
    for (const auto& a : actions) out += "  - " + a + "\n";
  }
  if (!warnings.empty()) {
    out += "\nWarnings:\n";
    for (const auto& w : warnings) out += "  - " + w + "\n";
  }
  return out + "\n";
}

std::string CompactDuration(std::chrono::seconds d) {
  std::int64_t s = d.count();
  if (s < 0) s = 0;
  const std::int64_t h = s / 3600, m = s % 3600 / 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

RowText relayRow(const std::vector<RelayProbe>& probes, common::TimePoint now) {
  RowText out;
  std::vector<std::string> parts;
  for (const auto& p : probes) {
    if (p.OK) {
      parts.push_back(fmt::format("OK ({}, {} ms)", p.Name, p.RTTms));
    } else if (p.OverTLS) {
      parts.push_back(fmt::format("OK over TLS ({}; UDP to it does not answer)", p.Name));
    } else {
      // To the nearest minute (a tie goes down, so 30 s still reads 30s), or to the nearest
      // second below a minute.
      // In milliseconds: times far apart would overflow the clock's nanoseconds.
      using std::chrono::milliseconds;
      const auto since = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()) -
                         std::chrono::duration_cast<milliseconds>(p.FailingSince.time_since_epoch());
      auto minutes = std::chrono::duration_cast<std::chrono::minutes>(since);
      if (since - minutes > std::chrono::seconds(30)) minutes += std::chrono::minutes(1);
      const std::chrono::seconds shown =
          minutes.count() >= 1 ? std::chrono::seconds(minutes) : std::chrono::round<std::chrono::seconds>(since);
      parts.push_back(fmt::format("UNREACHABLE ({} at {}, no answer for {})", p.Name, p.Endpoint, CompactDuration(shown)));
      out.warning = fmt::format(
          "This device cannot reach the relay host {} at {}, so devices it\n"
          "    reaches only through the relay may not answer. Check that this network\n"
          "    allows UDP to that address. If the relay restarted on a new port, give it\n"
          "    a fixed one on the relay (lumarest wgport <port>) and open that port in\n"
          "    its firewall.",
          p.Name, p.Endpoint);
    }
  }
  out.row = Join(parts, "; ");
  return out;
}

RowText relayPortText(std::int64_t port, bool autoAssigned) {
  if (!autoAssigned) return {fmt::format("{} (fixed)", port), ""};
  return {fmt::format("{} (auto-assigned, changes at every restart)", port),
          "This device is the relay host, and its port changes at every restart, so\n"
          "    some devices lose the relay until they reach the new one. Choose a port,\n"
          "    open it in the firewall (and forward it, behind NAT), then run:\n"
          "      lumarest wgport <port>"};
}

RowText natText(std::int64_t publicPort, std::string_view observed) {
  std::string_view port;
  if (!observed.empty() && observed.front() == '[') {
    const auto close = observed.find("]:");
    if (close == std::string_view::npos) return {};
    port = observed.substr(close + 2);
  } else {
    const auto colon = observed.find(':');
    if (colon == std::string_view::npos || observed.find(':', colon + 1) != std::string_view::npos) return {};
    port = observed.substr(colon + 1);
  }
  std::int64_t seen = 0;
  if (!ParseDigits(port, seen) || publicPort == 0) return {};
  if (seen == publicPort) return {fmt::format("kept ({})", publicPort), ""};
  return {fmt::format("changed ({} -> {})", publicPort, seen),
          fmt::format("This network changes the device's port ({} -> {}), so inbound\n"
                      "    traffic may not connect. A common cause is a router behind another\n"
                      "    router (double NAT) without DMZ or bridge mode set up.",
                      publicPort, seen)};
}

TLSRows tlsRows(std::string_view mode, bool relayHost, bool serving, std::string_view endpoint,
                std::string_view legs) {
  TLSRows out;
  if (mode.empty() || mode == "off") return out;
  if (relayHost) {
    if (serving) {
      out.row = fmt::format("{}, endpoint running ({})", mode, endpoint);
    } else {
      const std::string shown = endpoint.empty() ? "not started" : std::string(endpoint);
      out.row = fmt::format("{}, endpoint not running ({})", mode, shown);
      out.warning = "The TLS fallback endpoint is not running (" + shown +
                    "): nodes on networks that block UDP cannot fall back to this relay.";
    }
    return out;
  }
  for (auto line : Lines(legs)) {
    std::string collapsed;
    for (auto w : Words(line)) {
      if (!collapsed.empty()) collapsed += ' ';
      collapsed += w;
    }
    if (collapsed.empty()) continue;
    if (out.warning.empty() && collapsed.find("leg on TLS") != std::string::npos)
      out.warning = "The " + collapsed.substr(0, collapsed.find(':')) +
                    " leg runs over TLS: UDP to it does not answer on this network. The tunnel works; "
                    "expect higher latency until UDP returns.";
    out.legs.push_back(std::move(collapsed));
  }
  out.row = out.legs.empty() ? std::string(mode) + ", no endpoint offered by the hub or the relay" : std::string(mode);
  return out;
}

std::string mtuArg(std::int64_t mtu) { return mtu == 0 ? "default" : std::to_string(mtu); }

RowText mtuRow(std::int64_t configured, int wanted, int live, std::string_view ifname) {
  const char* source = configured != 0 ? "config" : "default";
  if (live == 0) return {fmt::format("{} ({}), interface not up", wanted, source), ""};
  if (live == wanted) return {fmt::format("{} ({})", live, source), ""};
  return {fmt::format("{} on {}, config asks {} ({})", live, ifname, wanted, source),
          fmt::format("Tunnel MTU on {} is {}, config asks for {} - restart the tunnel or run: lumarest mtu {}", ifname,
                      live, wanted, mtuArg(configured))};
}

std::string ipv6Row(const std::vector<std::string>& held, const std::vector<std::string>& leaking,
                    const std::vector<std::string>& noPath, std::string* warning) {
  if (held.empty()) return "n/a (no routed domain has IPv6)";
  if (!leaking.empty()) {
    if (warning)
      *warning = "IPv6 to " + Join(leaking, ", ") + " is not blocked, so it can bypass the gateway - check the daemon log";
    return "NOT BLOCKED for " + Join(leaking, ", ");
  }
  if (!noPath.empty()) return "cannot confirm (no IPv6 path to " + Join(noPath, ", ") + ")";
  return fmt::format("OK ({} domains)", held.size());
}

RowText firewallRow(bool dllPresent, bool sysPresent) {
  if (dllPresent && sysPresent) return {"OK (WinDivert)", ""};
  if (!dllPresent && !sysPresent)
    return {"Not installed (optional)", "WinDivert not installed - required if using NetworkGateway feature"};
  return {"INCOMPLETE (WinDivert)", "WinDivert installation incomplete - reinstall Lumarest (required for NetworkGateway)"};
}

std::string wgVersionWord(std::string_view output) {
  const auto words = Words(output);
  if (words.size() >= 2) return std::string(words[1]);
  // Fewer than two words: the whole text, trimmed.
  return words.empty() ? std::string() : std::string(words[0]);
}

}  // namespace lumarest::doctor
