#include "intern/models/config.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "intern/config/paths.h"
#include "intern/crypto/crypto.h"
#include "intern/logging/logging.h"
#include "intern/models/json-record.h"
#include "intern/platform/platform.h"
#include "intern/uuid/uuid.h"
#include "pkg/conntest/conntest.h"
#include "pkg/endpoint/endpoint.h"
#include "pkg/peer/peer.h"

namespace lumarest::models {

using json::Json;

namespace {

std::atomic<int> legacyACLCount{0};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The kind names that appear in access-list errors.
std::string_view ValueKindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "<nil>";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "[]interface {}";
    case Json::value_t::object: return "map[string]interface {}";
    default: return "float64";
  }
}

// Scheme and host only: the rest of a webhook address often carries its access token.
std::string RedactURL(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string_view::npos) return std::string(url);
  std::string host(url.substr(0, hostEnd));
  // Drop user information.
  if (auto at = host.find('@', hostStart); at != std::string::npos) host.erase(hostStart, at + 1 - hostStart);
  return host + "/...";
}

// A bare address becomes a host range of its own family.
std::string HostPrefix(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return std::string(text);
  return std::string(text) + (text.find(':') != std::string_view::npos ? "/128" : "/32");
}

std::atomic<std::shared_ptr<const std::string>> localIP;
std::atomic<bool> allTrafficHome{false};
std::atomic<std::int64_t> allTrafficPausedUntilNs{0};

std::mutex localIPsFuncMu;
std::function<std::vector<std::string>()>& LocalIPsFuncSlot() {
  static std::function<std::vector<std::string>()> fn;
  return fn;
}

bool CoversLocalAddr(const Route& r) {
  const auto locals = LocalIPs();
  if (locals.empty()) return false;
  std::vector<endpoint::Addr> addrs;
  for (const auto& l : locals)
    if (auto a = endpoint::ParseAddr(l)) addrs.push_back(*a);
  for (const auto& text : r.ResolvedIPs) {
    if (text == kAllTrafficDest) continue;
    auto p = endpoint::ParsePrefix(HostPrefix(text));
    if (!p) continue;
    for (const auto& a : addrs)
      if (p->Contains(a)) return true;
  }
  return false;
}

int RandomOctet() {
  // Uniform over 1..254: reject the bytes that would bias the remainder.
  for (;;) {
    std::uint8_t b = 0;
    if (!platform::RandomBytes(&b, 1).ok()) return 1;
    if (b < 254) return b + 1;
  }
}

std::string PortalFrom(const std::string& server) {
  std::size_t scheme = server.find("://");
  std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  if (server.compare(host, 4, "api.") != 0) return server;
  std::string out = server;
  out.replace(out.find("api"), 3, "app");
  return out;
}

}  // namespace

// ---- access lists ----

std::string ACL::LegacyForm() const { return FlattenACL(*this); }

common::Status DecodeJsonValue(const Json& value, ACL& out) {
  if (value.is_string()) legacyACLCount.fetch_add(1);
  auto acl = ParseACLValue(value);
  if (!acl) return acl.error();
  out = std::move(*acl);
  return {};
}

common::Result<ACL> ParseACLValue(const Json& value) {
  if (value.is_null()) return ACL{};
  if (value.is_string()) {
    auto entries = ParseLegacyACL(value.get_ref<const std::string&>());
    return ACL(entries.begin(), entries.end());
  }
  if (value.is_array()) {
    auto entries = ParseACLEntries(value);
    if (!entries) return entries.error();
    return ACL(entries->begin(), entries->end());
  }
  return common::Error(fmt::format("acl: unsupported value type {}", ValueKindName(value)), common::ErrorKind::kInvalid);
}

std::vector<ACLEntry> ParseLegacyACL(std::string_view text) {
  std::vector<ACLEntry> out;
  text = Trim(text);
  if (text.empty()) return out;
  std::set<std::string, std::less<>> seen;
  for (;;) {
    std::size_t comma = text.find(',');
    std::string_view piece = Trim(text.substr(0, comma));
    if (!piece.empty() && seen.insert(std::string(piece)).second) out.push_back({std::string(piece), true, true});
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

common::Result<std::vector<ACLEntry>> ParseACLEntries(const Json& list) {
  std::vector<ACLEntry> out;
  if (!list.is_array()) return common::Error("acl: unsupported value type " + std::string(ValueKindName(list)));
  std::size_t i = 0;
  for (const auto& e : list) {
    if (!e.is_object())
      return common::Error(fmt::format("acl: entry {} is not an object (got {})", i, ValueKindName(e)),
                           common::ErrorKind::kInvalid);
    auto id = e.find("id");
    if (id == e.end() || !id->is_string() || Trim(id->get_ref<const std::string&>()).empty())
      return common::Error(fmt::format("acl: entry {} missing or empty id", i), common::ErrorKind::kInvalid);
    ACLEntry entry;
    entry.ID = id->get<std::string>();
    if (auto d = e.find("device"); d != e.end() && d->is_boolean()) entry.Device = d->get<bool>();
    if (auto n = e.find("network"); n != e.end() && n->is_boolean()) entry.Network = n->get<bool>();
    out.push_back(std::move(entry));
    ++i;
  }
  return out;
}

std::string FlattenACL(const std::vector<ACLEntry>& entries) {
  std::string out;
  std::set<std::string, std::less<>> seen;
  for (const auto& e : entries) {
    if (!e.Device) continue;
    std::string_view id = Trim(e.ID);
    if (id.empty() || !seen.insert(std::string(id)).second) continue;
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}

int ConsumeLegacyACLCount() { return legacyACLCount.exchange(0); }

// ---- alerts ----

void Alerts::AfterDecode() {
  if (Webhooks.empty() && !LegacyURL.empty()) {
    Webhooks.push_back({LegacyURL, LegacyTypes, LegacyAPIKey});
    logging::Infof("daemon", "Alerts: migrated legacy webhook {} to the webhook list", RedactURL(LegacyURL));
  }
  if (!LegacyTypes.empty())
    for (auto& w : Webhooks)
      if (w.NodeTypes.empty()) w.NodeTypes = LegacyTypes;
  LegacyURL.clear();
  LegacyAPIKey.clear();
  LegacyTypes.clear();
}

// ---- peers ----

bool Peer::HasCapability(std::string_view word) const { return conntest::Has(Capabilities, word); }

bool Peer::HasCloak() const {
  if (HasCapability("cloak")) return true;
  if (Version.empty()) return false;
  std::vector<std::string_view> parts;
  std::string_view rest = Version;
  while (parts.size() < 3) {
    std::size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() < 3) return false;
  long n[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    for (char c : parts[i]) {
      if (c < '0' || c > '9') break;
      if (n[i] < 1'000'000) n[i] = n[i] * 10 + (c - '0');
    }
  }
  const long major = n[0], minor = n[1], patch = n[2];
  return major > 1 || (major == 1 && minor > 3) || (major == 1 && minor == 3 && patch > 0);
}

bool Peer::HasProbe() const { return HasCapability("probe") || HasCloak(); }
bool Peer::HasTunnelID() const { return HasCapability("peerid") || HasCloak(); }
bool Peer::IsOnline() const { return peer::HubOnline(ConnectedHub); }

// ---- routes ----

bool Route::Active() const {
  if (Dest == kAllTrafficDest) return Enabled && AllTrafficPause().empty();
  if (!Enabled) return false;
  return !CoversLocalAddr(*this);
}

std::vector<std::string> Routes::OwnedIPs(std::size_t i) const {
  std::set<std::string> taken;
  for (std::size_t k = 0; k < i && k < List.size(); ++k)
    if (List[k].Active())
      for (const auto& ip : List[k].ResolvedIPs) taken.insert(HostPrefix(ip));
  std::vector<std::string> out;
  if (i >= List.size()) return out;
  for (const auto& ip : List[i].ResolvedIPs)
    if (!taken.count(HostPrefix(ip))) out.push_back(ip);
  return out;
}

bool Config::UsesIPTables() const { return LegacyFirewall && config::BuildNodeType == "EdgeNode"; }

std::optional<Route> Config::AllTrafficRoute() const {
  if (!Routes.Enabled) return std::nullopt;
  for (const auto& r : Routes.List)
    if (r.Dest == kAllTrafficDest && r.Enabled) return r;
  return std::nullopt;
}

bool Config::AllTrafficActive() const {
  auto r = AllTrafficRoute();
  return r && r->Active();
}

std::vector<std::string> Config::AllTrafficDNSServers() const {
  auto r = AllTrafficRoute();
  if (!r) return {};
  for (const auto& p : Wireguard.Peers)
    if ((p.NodeID == r->Gateway || p.Name == r->Gateway) && p.HasCapability("dns") && !p.SecureIP.empty())
      return {p.SecureIP};
  return {};
}

void SetLocalIP(std::string_view address) {
  if (!endpoint::ParseAddr(address)) return;
  localIP.store(std::make_shared<const std::string>(address));
}

void SetLocalIPsFunc(std::function<std::vector<std::string>()> fn) {
  std::lock_guard lock(localIPsFuncMu);
  LocalIPsFuncSlot() = std::move(fn);
}

std::vector<std::string> LocalIPs() {
  std::function<std::vector<std::string>()> fn;
  {
    std::lock_guard lock(localIPsFuncMu);
    fn = LocalIPsFuncSlot();
  }
  if (fn) return fn();
  auto ip = localIP.load();
  if (ip) return {*ip};
  return {};
}

std::string AllTrafficPause() {
  if (allTrafficHome.load()) return "home";
  if (allTrafficPausedUntilNs.load() != 0) return "paused";
  return "";
}

void SetAllTrafficHome(bool home) { allTrafficHome.store(home); }

void SetAllTrafficPausedUntil(Time until) {
  allTrafficPausedUntilNs.store(
      until == Time{} ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count());
}

Time AllTrafficPausedUntil() {
  std::int64_t ns = allTrafficPausedUntilNs.load();
  if (ns == 0) return Time{};
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns)));
}

// ---- the record ----

Config NewConfig() {
  Config c;
  if (auto kp = crypto::GenerateKeyPair()) {
    c.Wireguard.PrivateKey = kp->PrivateKey;
    c.Wireguard.PublicKey = kp->PublicKey;
  } else {
    logging::Errorf("daemon", "cannot generate WireGuard key pair: {}", kp.error().Message());
  }
  c.GUID = uuid::GetUUID();
  c.ConfigServer = config::DefaultConfigServer;
  c.PortalServer = PortalFrom(c.ConfigServer);
  c.AutoStart = true;
  c.LogLevel = "info";
  c.SyncInterval = 60;
  c.Wireguard.Interface = config::WgInterface();
  c.Wireguard.SecureIP = fmt::format("169.254.{}.{}", RandomOctet(), RandomOctet());
  c.Wireguard.Self = models::Self{};
  return c;
}

std::string EncodeConfig(const Config& cfg) { return json::ToText(cfg, 2); }

common::Status DecodeConfig(std::string_view text, Config& cfg) { return json::FromText(text, cfg); }

common::Result<int> ParseTunnelMTU(std::string_view text) {
  std::string t(Trim(text));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "default" || t == "auto") return 0;
  const common::Error bad(fmt::format("mtu must be {} to {}, or 'default'", kMinTunnelMTU, kMaxTunnelMTU),
                          common::ErrorKind::kInvalid);
  if (t.empty() || t.size() > 5) return bad;
  std::size_t start = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (start == t.size()) return bad;
  int v = 0;
  for (std::size_t i = start; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return bad;
    v = v * 10 + (t[i] - '0');
  }
  if (t[0] == '-') v = -v;
  if (v < kMinTunnelMTU || v > kMaxTunnelMTU) return bad;
  return v;
}

int EffectiveTunnelMTU(std::int64_t mtu) {
  return mtu >= kMinTunnelMTU && mtu <= kMaxTunnelMTU ? static_cast<int>(mtu) : kMinTunnelMTU;
}

bool IsUndialableEndpoint(std::string_view endpoint) { return endpoint::IsUndialable(endpoint); }

int SanitizePeerEndpoints(std::vector<Peer>& peers) {
  int cleared = 0;
  for (auto& p : peers) {
    if (endpoint::IsUndialable(p.Endpoint)) {
      p.Endpoint.clear();
      ++cleared;
    }
    if (endpoint::IsUndialable(p.DiscoveredEndpoint)) {
      p.DiscoveredEndpoint.clear();
      ++cleared;
    }
  }
  return cleared;
}

std::vector<services::Def> ParsePortDefs(const Json& value) {
  std::vector<services::Def> defs;
  if (value.is_null() || value.is_discarded()) return {};
  if (!json::Decode(value, defs, "PortDefs").ok()) return {};
  std::vector<services::Def> out;
  for (auto& d : defs)
    if (services::Valid(d.Port, d.Proto, d.Label)) out.push_back(std::move(d));
  return out;
}

}  // namespace lumarest::models
