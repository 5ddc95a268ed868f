#include "cmd/lumarest/daemon/download/config-apply.h"
#include "cmd/lumarest/daemon/connection/connection-config.h"

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string_view>
#include <unordered_map>

#include "intern/common/fields.h"
#include "intern/common/quote.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "pkg/endpoint/endpoint.h"

namespace lumarest::daemon {

namespace {

constexpr const char* kArea = "sync";
constexpr std::int64_t kHostIDServerPort = 51820;
constexpr auto kHubAliveWindow = std::chrono::seconds(240);

const Json* Get(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
std::optional<std::string> Text(const Json& obj, const char* key) {
  const Json* v = Get(obj, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}
std::optional<bool> Flag(const Json& obj, const char* key) {
  const Json* v = Get(obj, key);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}
void SetText(const Json& obj, const char* key, std::string& field) {
  if (auto t = Text(obj, key)) field = *t;
}

// The members of one reply object, found by name in one hashed pass: a peer is read by some thirty
// names, and a search of the object for each costs a scan of all its members.
class Members {
 public:
  explicit Members(const Json& obj) : obj_(obj) {
    if (obj.size() > kSlots / 2) return;  // unusual: the object's own search serves
    indexed_ = true;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const std::string& k = it.key();
      std::size_t i = Hash(k) & (kSlots - 1);
      while (slots_[i].value) i = (i + 1) & (kSlots - 1);
      slots_[i] = {k, &it.value()};
    }
  }
  const Json* Find(std::string_view key) const {
    if (!indexed_) return Get(obj_, std::string(key).c_str());
    for (std::size_t i = Hash(key) & (kSlots - 1); slots_[i].value; i = (i + 1) & (kSlots - 1))
      if (slots_[i].key == key) return slots_[i].value;
    return nullptr;
  }

 private:
  static constexpr std::size_t kSlots = 64;
  static std::size_t Hash(std::string_view k) {
    std::size_t h = 1469598103934665603ull;
    for (unsigned char c : k) h = (h ^ c) * 1099511628211ull;
    return h;
  }
  struct Slot {
    std::string_view key;
    const Json* value = nullptr;
  };
  const Json& obj_;
  bool indexed_ = false;
  std::array<Slot, kSlots> slots_{};
};

const Json* Get(const Members& m, const char* key) { return m.Find(key); }
const std::string* Str(const Members& m, const char* key) {
  const Json* v = m.Find(key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}
std::string TextOr(const Members& m, const char* key, const char* def) {
  const std::string* t = Str(m, key);
  return t ? *t : std::string(def);
}
void SetText(const Members& m, const char* key, std::string& field) {
  if (const std::string* t = Str(m, key)) field = *t;
}

using common::Quote;

std::vector<models::PeerVDev> ParseVDevs(const Json& list) {
  std::vector<models::PeerVDev> out;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    models::PeerVDev d;
    SetText(e, "SecureIP", d.SecureIP);
    if (d.SecureIP.empty()) continue;
    SetText(e, "Name", d.Name);
    SetText(e, "Description", d.Description);
    SetText(e, "PreviewPorts", d.PreviewPorts);
    out.push_back(std::move(d));
  }
  return out;
}

std::string JoinComma(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (s.empty()) continue;
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

std::string LowerCopy(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string LocalTimeText(common::TimePoint t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

models::Peer BuildServer(const Json& e, common::TimePoint now) {
  models::Peer s;
  s.HostIDPort = kHostIDServerPort;
  SetText(e, "Name", s.Name);
  SetText(e, "Description", s.Description);
  SetText(e, "NodeID", s.NodeID);
  SetText(e, "PrivateDNS", s.PrivateDNS);
  SetText(e, "Endpoint", s.Endpoint);
  SetText(e, "SecureIP", s.SecureIP);
  SetText(e, "PublicKey", s.PublicKey);
  SetText(e, "AllowedIPs", s.AllowedIPs);
  SetText(e, "GUID", s.GUID);
  SetText(e, "NodeType", s.NodeType);
  SetText(e, "Capabilities", s.Capabilities);
  SetText(e, "Keepalive", s.PersistentKeepalive);
  s.RelayHost = ParseBool(Get(e, "RelayHost"));
  s.Cloak = ParseBool(Get(e, "Cloak"));
  s.HostIDPort = ParseInt(Get(e, "HostIDPort"), kHostIDServerPort);
  s.TLSURL = Text(e, "TLSURL").value_or("");
  s.ConnectedHub = now;
  return s;
}

// The endpoint rule (step 16.4) for a reply endpoint that was text (after the undialable rule).
// No key sets the proxy's port: the proxy's refresh after the apply puts the running proxy's back.
// The old record's port stays when the running proxy still has it, so that the refresh has nothing
// to publish and the next save nothing to encode again; otherwise it is left for that refresh.
int KeptProxyPort(const std::optional<models::Self>& old, DownloadDeps& deps) {
  return old && deps.proxyPort && deps.proxyPort() == old->ProxyPort ? old->ProxyPort : 0;
}

void ApplyEndpointRule(models::Peer& p, const std::string& replyEp, DownloadDeps& deps) {
  const std::string& name = p.Name;
  auto [state, known] = deps.peerStates->GetPeerState(p.NodeID);
  if (known && state.ConnectMethod == models::kStateLocal && !p.LocalEndpoint.empty()) {
    p.Endpoint = p.LocalEndpoint;
    logging::Tracef(kArea, "{} - using local endpoint {} (ConnectMethod={})", name, p.Endpoint,
                    models::ConnectionStateString(state.ConnectMethod));
  } else if (known && state.ConnectMethod == models::kStateLocal) {
    if (!replyEp.empty()) p.Endpoint = replyEp;
    logging::Warnf(kArea, "{} - local mode but no LocalEndpoint, using {}", name, p.Endpoint);
  } else {
    if (!replyEp.empty()) p.Endpoint = replyEp;
    if (known)
      logging::Tracef(kArea, "{} - using endpoint {} (ConnectMethod={})", name, p.Endpoint,
                      models::ConnectionStateString(state.ConnectMethod));
  }
}

// Steps 16.8 to 16.10: the allowed networks by the peer's state, and its hub-alive flag stored.
void ApplyPeerState(models::Peer& p, const models::Config& cfg, common::TimePoint now, DownloadDeps& deps) {
  const bool hubAlive = p.LastHandshakeHub != common::TimePoint{} && now - p.LastHandshakeHub < kHubAliveWindow;
  // Read and written under the store's lock: a connection test that changes this peer's state
  // meanwhile keeps its change.
  deps.peerStates->ModifyPeerState(p.NodeID, [&](models::PeerState& state, bool known) {
    if (known) {
      p.AllowedIPs = ComputeAllowedIPs(p, state.ConnectMethod, cfg.Wireguard.Network, cfg.Routes);
      logging::Tracef(kArea, "{} - computed AllowedIPs={} for state={} (vdevs={})", p.Name, p.AllowedIPs,
                      models::ConnectionStateString(state.ConnectMethod), p.VirtualDevices.size());
    } else {
      p.AllowedIPs.clear();
      logging::Tracef(kArea, "{} - new peer, starting in relay mode", p.Name);
    }
    state.IsAliveWGHub = hubAlive;
  });
}

// The record without its peer and server lists: what the pending changes may touch.
models::Config WithoutLists(models::Config& cfg) {
  std::vector<models::Peer> peers, servers;
  std::swap(peers, cfg.Wireguard.Peers);
  std::swap(servers, cfg.Wireguard.Servers);
  models::Config head = cfg;
  std::swap(peers, cfg.Wireguard.Peers);
  std::swap(servers, cfg.Wireguard.Servers);
  return head;
}

// A digest of every stored field of a record: the last apply's result is known by it, not kept
// (a copy of a large record would cost more memory than the decode it spares).
template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T> struct IsPair : std::false_type {};
template <typename A, typename B> struct IsPair<std::pair<A, B>> : std::true_type {};
template <typename T> struct IsTime : std::false_type {};
template <typename C, typename D> struct IsTime<std::chrono::time_point<C, D>> : std::true_type {};

void Mix(std::uint64_t& h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
}

template <typename T>
void Digest(std::uint64_t& h, const T& v) {
  if constexpr (common::Record<T>) {
    common::ForEachField<T>([&](const auto& def) { Digest(h, def.Get(v)); });
  } else if constexpr (std::is_same_v<T, std::string>) {
    Mix(h, v.size());
    Mix(h, std::hash<std::string_view>{}(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    Mix(h, std::bit_cast<std::uint64_t>(static_cast<double>(v)));
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    Mix(h, static_cast<std::uint64_t>(v));
  } else if constexpr (IsTime<T>::value) {
    Mix(h, static_cast<std::uint64_t>(v.time_since_epoch().count()));
  } else if constexpr (IsOptional<T>::value) {
    Mix(h, v.has_value());
    if (v) Digest(h, *v);
  } else if constexpr (IsPair<T>::value) {
    Digest(h, v.first);
    Digest(h, v.second);
  } else if constexpr (requires { v.size(); v.begin(); v.end(); }) {
    Mix(h, v.size());
    for (const auto& e : v) Digest(h, e);
  } else {
    static_assert(sizeof(T) == 0, "a field kind without a digest");
  }
}

std::uint64_t RecordDigest(const models::Config& cfg) {
  std::uint64_t h = 0;
  Digest(h, cfg);
  return h;
}

// What the last apply of a reply without anything refused or logged as wrong left behind: the
// same bytes again need only the inputs beyond the reply looked at (peer states, the gateway,
// the pending changes, the time).
struct AppliedReply {
  const models::ConfigManager* manager = nullptr;
  const models::PeerStateManager* peerStates = nullptr;
  std::size_t size = 0;
  std::size_t digest = 0;
  std::uint64_t result = 0;  // the digest of the live record as that apply saved it
  // Per peer of result, the reply's "Endpoint" (after the undialable rule), kept small: most equal
  // the peer's stored endpoint, and a thousand small texts left on the heap keep its pages resident.
  std::vector<std::uint8_t> endpointKinds;
  std::vector<std::pair<std::size_t, std::string>> otherEndpoints;  // kOtherEndpoint, by peer index
};
enum : std::uint8_t { kNoEndpoint, kStoredEndpoint, kEmptyEndpoint, kOtherEndpoint };
std::mutex appliedMu;
std::optional<AppliedReply>& Applied() {
  static std::optional<AppliedReply> a;
  return a;
}

void Forget() {
  std::lock_guard lock(appliedMu);
  Applied().reset();
}

}  // namespace

std::size_t ReplyDigest(std::string_view text) { return std::hash<std::string_view>{}(text); }

void ForgetAppliedReplyForTest() { Forget(); }

// With appliedMu held: the kept apply was of these reply bytes, for this store.
bool AppliedMatchesLocked(const models::ConfigManager& manager, const ApplyContext& ctx) {
  const auto& a = Applied();
  return a && a->manager == &manager && a->peerStates == ctx.deps->peerStates && a->size == ctx.replySize &&
         a->digest == ctx.replyDigest;
}

bool SameAsAppliedReply(const models::ConfigManager& manager, const ApplyContext& ctx) {
  std::lock_guard lock(appliedMu);
  return AppliedMatchesLocked(manager, ctx);
}

bool ApplySameReply(models::ConfigManager& manager, models::Config& cfg, ApplyContext& ctx, common::Status& status) {
  DownloadDeps& deps = *ctx.deps;
  std::lock_guard appliedLock(appliedMu);
  if (!AppliedMatchesLocked(manager, ctx)) return false;
  auto& a = Applied();
  // Anything changed since that apply (a setting, a peer, a reload from a changed file) needs the
  // full rules: they start from the stored record.
  if (!cfg.Wireguard.Self || a->endpointKinds.size() != cfg.Wireguard.Peers.size() || RecordDigest(cfg) != a->result)
    return false;
  const std::string gateway = deps.defaultGateway();
  if (gateway != cfg.Wireguard.Self->Gateway) return false;
  if (ctx.reapplyPending) {
    models::Config head = WithoutLists(cfg);
    models::Config changed = head;
    ctx.reapplyPending(changed);
    if (!(changed == head)) return false;
  }

  const auto hook = [&](ApplyStage s) {
    if (deps.stageHookForTest) deps.stageHookForTest(s);
  };
  const auto now = deps.clock->Now();
  logging::Tracef(kArea, "reply unchanged since the last apply");
  hook(ApplyStage::kLocked);
  // The own record as the rules would build it again.
  cfg.Wireguard.Self->ProxyPort = KeptProxyPort(cfg.Wireguard.Self, deps);
  hook(ApplyStage::kSelfApplied);
  for (auto& s : cfg.Wireguard.Servers) s.ConnectedHub = now;
  std::size_t other = 0;  // otherEndpoints is in peer order
  std::vector<std::pair<std::size_t, std::string>> moved;
  for (std::size_t i = 0; i < cfg.Wireguard.Peers.size(); ++i) {
    models::Peer& p = cfg.Wireguard.Peers[i];
    switch (a->endpointKinds[i]) {
      case kStoredEndpoint: {
        std::string ep = p.Endpoint;
        ApplyEndpointRule(p, ep, deps);
        if (p.Endpoint != ep) {  // the peer went local: the reply's endpoint is kept aside
          a->endpointKinds[i] = kOtherEndpoint;
          moved.emplace_back(i, std::move(ep));
        }
        break;
      }
      case kEmptyEndpoint:
        ApplyEndpointRule(p, "", deps);
        break;
      case kOtherEndpoint:
        while (other < a->otherEndpoints.size() && a->otherEndpoints[other].first < i) ++other;
        if (other < a->otherEndpoints.size() && a->otherEndpoints[other].first == i)
          ApplyEndpointRule(p, a->otherEndpoints[other].second, deps);
        break;
      default:
        break;
    }
    ApplyPeerState(p, cfg, now, deps);
  }
  if (!moved.empty()) {
    for (auto& m : moved) a->otherEndpoints.push_back(std::move(m));
    std::sort(a->otherEndpoints.begin(), a->otherEndpoints.end());
  }
  hook(ApplyStage::kPeersBuilt);
  logging::Tracef(kArea, "downloaded {} peers", cfg.Wireguard.Peers.size());
  cfg.Updated = LocalTimeText(now);
  cfg.LoginPending = false;
  hook(ApplyStage::kBeforeSave);
  if (auto st = manager.SaveWhileLocked(); !st.ok()) {
    a.reset();
    deps.peerStates->Save();
    status = common::Error("error saving config: " + st.Message(), st.error().Kind());
    return true;
  }
  deps.peerStates->Save();
  hook(ApplyStage::kSaved);
  a->result = RecordDigest(cfg);
  status = {};
  return true;
}

std::int64_t ParseInt(const Json* v, std::int64_t def) {
  if (!v) return def;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return def;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v->is_string()) {
    const std::string s = v->get<std::string>();
    std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (i == s.size() || s.size() > 18) return def;
    for (std::size_t k = i; k < s.size(); ++k)
      if (!std::isdigit(static_cast<unsigned char>(s[k]))) return def;
    return std::stoll(s);
  }
  return def;
}

bool ParseBool(const Json* v) {
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  return v->is_string() && v->get<std::string>() == "true";
}

std::int64_t ClampSyncInterval(double raw, std::string_view label) {
  const double t = std::trunc(raw);
  if (t < 30) {
    logging::Warnf(kArea, "{} {:.0f} too low, clamped to 30s", label, raw);
    return 30;
  }
  if (t > 300) {
    logging::Warnf(kArea, "{} {:.0f} too high, clamped to 300s", label, raw);
    return 300;
  }
  return static_cast<std::int64_t>(t);
}

common::Result<common::TimePoint> ParseHubTime(const std::string& text) {
  // date, blank, time[.fraction], blank, +hhmm, blank, zone name
  int y, mo, d, h, mi, s;
  char tail[128] = {};
  const auto bad = [&] {
    return common::Error("parsing time " + Quote(text) + ": not in the form \"2006-01-02 15:04:05 -0700 MST\"",
                         common::ErrorKind::kInvalid);
  };
  if (text.size() > 100) return bad();
  std::string rest;
  const auto digits = [&](std::size_t at, std::size_t n, int& v) {
    v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
      v = v * 10 + (text[i] - '0');
    }
    return true;
  };
  // The form the server writes is read by hand (a reply holds two per peer); anything else goes
  // through the lenient scan.
  if (text.size() > 19 && text[4] == '-' && text[7] == '-' && text[10] == ' ' && text[13] == ':' && text[16] == ':' &&
      text[19] != '\n' && digits(0, 4, y) && digits(5, 2, mo) && digits(8, 2, d) && digits(11, 2, h) &&
      digits(14, 2, mi) && digits(17, 2, s)) {
    rest = text.substr(19, std::min(text.find('\n', 19), text.size()) - 19);
  } else {
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%99[^\n]", &y, &mo, &d, &h, &mi, &s, tail) < 7) return bad();
    rest = tail;
  }
  std::int64_t nanos = 0;
  if (!rest.empty() && rest[0] == '.') {
    std::size_t i = 1;
    std::string frac;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) frac += rest[i++];
    if (frac.empty() || frac.size() > 9) return bad();
    frac.resize(9, '0');
    nanos = std::stoll(frac);
    rest = rest.substr(i);
  }
  if (rest.size() < 7 || rest[0] != ' ' || (rest[1] != '+' && rest[1] != '-')) return bad();
  for (int k = 2; k < 6; ++k)
    if (!std::isdigit(static_cast<unsigned char>(rest[k]))) return bad();
  if (rest[6] != ' ' || rest.size() < 8) return bad();
  const int offH = std::stoi(rest.substr(2, 2)), offM = std::stoi(rest.substr(4, 2));
  const int sign = rest[1] == '-' ? -1 : 1;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return bad();
  using namespace std::chrono;
  const auto days = sys_days(year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)});
  auto t = time_point_cast<common::Duration>(days) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(nanos);
  t -= (hours(offH) + minutes(offM)) * sign;
  return common::TimePoint(duration_cast<common::TimePoint::duration>(t.time_since_epoch()));
}

std::vector<std::string> GetRouteIPsForGateway(const models::Peer& peer, const models::Routes& routes) {
  std::vector<std::string> out;
  if (!routes.Enabled) return out;
  std::string firstLabel;
  if (!peer.PrivateDNS.empty()) firstLabel = peer.PrivateDNS.substr(0, peer.PrivateDNS.find('.'));
  for (std::size_t i = 0; i < routes.List.size(); ++i) {
    const auto& r = routes.List[i];
    if (!r.Active()) continue;
    const std::string gw = LowerCopy(r.Gateway.empty() ? routes.Gateway : r.Gateway);
    const bool match = (!gw.empty() && (gw == LowerCopy(peer.NodeID) || gw == LowerCopy(peer.PrivateDNS) ||
                                        gw == LowerCopy(peer.Name))) ||
                       (!firstLabel.empty() && gw == LowerCopy(firstLabel));
    if (!match) continue;
    for (const auto& ip : routes.OwnedIPs(i)) {
      if (ip.empty()) continue;
      out.push_back(ip.find('/') == std::string::npos ? ip + "/32" : ip);
    }
  }
  return out;
}

std::vector<std::string> GetRouteIPsForGateway(const models::Peer& peer) {
  return GetRouteIPsForGateway(peer, models::GetConfigSnapshot()->Routes);
}

std::string ComputeAllowedIPs(const models::Peer& peer, models::ConnectionState state, const std::string& network,
                              const models::Routes& routes) {
  std::vector<std::string> routeIPs;
  if (peer.NetworkGateway) routeIPs = GetRouteIPsForGateway(peer, routes);
  const auto c = peer.RelayHost ? connection::GetRelayHostConfig(peer, network, routeIPs)
                                : connection::GetConnectionConfig(peer, state, routeIPs);
  std::vector<std::string> nets;
  for (const auto& n : c.allowed) {
    if (!n) continue;
    bool seen = false;
    for (const auto& t : nets) seen = seen || t == n->String();
    if (!seen) nets.push_back(n->String());
  }
  return JoinComma(nets);
}

void ClearAccountState(models::Config& cfg, DownloadDeps& deps) {
  deps.peerStates->Clear();
  deps.clearTestModes();
  cfg.Routes = models::Routes{};
  deps.clearVirtualDevices();
  if (cfg.Wireguard.Self) {
    cfg.Wireguard.Self->ACL.clear();
    cfg.Wireguard.Self->AccessControl = false;
  }
  cfg.AccessControl = false;
  deps.clearPendingFields();
}

bool OwnSecureIPChanged(const std::string& oldIP, const std::string& newIP) {
  if (oldIP.empty() || newIP.empty() || oldIP == newIP) return false;
  auto a = endpoint::ParseAddr(oldIP);
  if (!a) return false;
  const bool linkLocal = a->v6 ? (a->bytes[0] == 0xfe && (a->bytes[1] & 0xc0) == 0x80)
                               : (a->bytes[0] == 169 && a->bytes[1] == 254);
  return !linkLocal;
}

std::string DiscoveredEndpoint(const std::string& peerName, const Json& peer) {
  std::string ep = Text(peer, "DiscoveredEndpoint").value_or("");
  if (!ep.empty() && endpoint::IsUndialable(ep)) {
    logging::Debugf(kArea, "{} - ignoring undialable discovered endpoint {}", peerName, ep);
    return "";
  }
  return ep;
}

namespace {

// What one apply carries from rule to rule.
struct ReplyApply {
  models::ConfigManager& manager;
  models::Config& cfg;
  const Json& reply;
  ApplyContext& ctx;
  DownloadDeps& deps;
  common::TimePoint now;
  // Whether the same bytes next time may skip the decode: nothing in the reply was refused or
  // logged as wrong, and it ran no command.
  bool repeatable = false;
  std::vector<std::uint8_t> endpointKinds;
  std::vector<std::pair<std::size_t, std::string>> otherEndpoints;
  std::string restartReason;
  std::vector<models::Peer> servers;
  std::vector<models::Peer> peers;

  void Hook(ApplyStage s) const {
    if (deps.stageHookForTest) deps.stageHookForTest(s);
  }
};

// 1. Commands, then the token.
common::Status ApplyCommands(ReplyApply& a) {
  auto commands = a.deps.applyCommands(a.cfg, a.reply);
  if (!commands.status.ok()) return commands.status;
  if (!commands.tokenSet) SetText(a.reply, "AuthToken", a.cfg.AuthToken);
  return {};
}

// 2.
void ApplyAccount(ReplyApply& a) {
  auto account = Text(a.reply, "AccountID");
  if (!account) return;
  if (!a.cfg.AccountID.empty() && a.cfg.AccountID != *account) {
    logging::Infof(kArea, "Account switch detected: {} -> {}, clearing stale state", a.cfg.AccountID, *account);
    ClearAccountState(a.cfg, a.deps);
    a.ctx.reconnect = true;
    a.repeatable = false;
  }
  a.cfg.AccountID = *account;
}

// 3-5. Port definitions and timing.
void ApplyPortDefsAndTiming(ReplyApply& a) {
  const Json* portDefs = Get(a.reply, "PortDefs");
  a.cfg.PortDefs = models::ParsePortDefs(portDefs ? *portDefs : Json());
  if (const Json* si = Get(a.reply, "SyncInterval"); si && si->is_number()) {
    if (const double t = std::trunc(si->get<double>()); !(t >= 30 && t <= 300)) a.repeatable = false;
    const std::int64_t v = ClampSyncInterval(si->get<double>(), "SyncInterval");
    a.cfg.SyncInterval = v;
    logging::Tracef(kArea, "server updated SyncInterval to {} seconds", v);
  }
  const Json* so = Get(a.reply, "SyncOffset");
  a.cfg.SyncOffset = so && so->is_number() ? so->get<double>() : 0;
}

// 6. A new configuration server only once it answers as one.
void ApplyConfigServer(ReplyApply& a) {
  auto server = Text(a.reply, "ConfigServer");
  if (!server || server->empty() || *server == a.cfg.ConfigServer) return;
  logging::Infof(kArea, "server provided new ConfigServer: {}", *server);
  a.repeatable = false;
  auto st = a.deps.validateConfigServer(*server, a.cfg.GUID);
  if (!st.ok()) {
    logging::Warnf(kArea, "ConfigServer validation failed: {}", st.Message());
  } else {
    logging::Infof(kArea, "ConfigServer validated successfully, updating to: {}", *server);
    a.cfg.ConfigServer = *server;
  }
}

// 7.
void ApplyPortalAndHub(ReplyApply& a) {
  if (auto portal = Text(a.reply, "PortalServer"); portal && !portal->empty()) {
    a.cfg.PortalServer = *portal;
    logging::Tracef(kArea, "server provided PortalServer: {}", *portal);
  }
  if (auto hub = Text(a.reply, "SignalHub"); hub && !hub->empty()) {
    a.cfg.SignalHub = *hub;
    logging::Tracef(kArea, "server provided SignalHub: {}", *hub);
  }
}

// 8.
void ApplyUpgrade(ReplyApply& a) {
  models::Config& cfg = a.cfg;
  cfg.UpgradeBuild.clear();
  cfg.UpgradeVersion.clear();
  SetText(a.reply, "UpgradeBuild", cfg.UpgradeBuild);
  SetText(a.reply, "UpgradeVersion", cfg.UpgradeVersion);
  cfg.UpgradeAvailable = !cfg.UpgradeBuild.empty() && cfg.UpgradeBuild > config::BuildNumber;
  if (cfg.UpgradeAvailable)
    logging::Tracef(kArea, "upgrade available: {} (build {}) > installed {}", cfg.UpgradeVersion, cfg.UpgradeBuild,
                    config::BuildNumber);
}

// 9. The keys of "Wireguard.Self" on the new record.
void ApplySelfKeys(ReplyApply& a, const Json& o, models::Self& self) {
  models::Config& cfg = a.cfg;
  logging::Tracef(kArea, "processing Wireguard.Self object");
  if (auto t = Text(o, "NodeID")) {
    self.NodeID = *t;
    cfg.NodeID = *t;
    cfg.Wireguard.Name = *t;
    cfg.InviteName.clear();
  }
  if (auto t = Text(o, "Name")) {
    self.Name = *t;
    cfg.NodeName = *t;
  }
  if (auto f = Flag(o, "AccessControl")) {
    self.AccessControl = *f;
    cfg.AccessControl = *f;
  }
  if (const Json* acl = Get(o, "ACL")) {
    auto parsed = models::ParseACLValue(*acl);
    if (parsed) self.ACL = *parsed;
    else {
      logging::Warnf(kArea, "Self.ACL parse failed: {}", parsed.error().Message());
      a.repeatable = false;
    }
  }
  if (auto t = Text(o, "SecureIP")) {
    if (OwnSecureIPChanged(cfg.Wireguard.SecureIP, *t)) a.restartReason = cfg.Wireguard.SecureIP + " -> " + *t;
    self.SecureIP = *t;
    cfg.Wireguard.SecureIP = *t;
  }
  SetText(o, "PublicIP", cfg.Wireguard.PublicIP);
  SetText(o, "LocalIP", self.LocalIP);
  if (auto t = Text(o, "PublicEndpoint")) {
    self.PublicEndpoint = *t;
    logging::Tracef(kArea, "server sent PublicEndpoint: {}", *t);
  }
  if (auto t = Text(o, "Endpoint"); t && !t->starts_with("127.") && t->find('[') == std::string::npos)
    self.Endpoint = *t;
  SetText(o, "AllowedIPs", self.AllowedIPs);
  if (auto f = Flag(o, "RelayHost")) self.RelayHost = *f;
  if (auto f = Flag(o, "NetworkGateway")) self.NetworkGateway = *f;
  if (auto t = Text(o, "PrivateDNS")) {
    self.PrivateDNS = *t;
    cfg.Wireguard.PrivateDNS = *t;
  }
  SetText(o, "PublicDNS", cfg.Wireguard.PublicDNS);
  SetText(o, "PublicKey", self.PublicKey);
  SetText(o, "GUID", self.GUID);
  SetText(o, "Description", self.Description);
  SetText(o, "NodeType", self.NodeType);
  SetText(o, "PersistentKeepalive", self.PersistentKeepalive);
  SetText(o, "Version", self.Version);
  SetText(o, "Build", self.Build);
  SetText(o, "LastHandshakeHub", self.LastHandshakeHub);
  SetText(o, "LastHandshake", self.LastHandshake);
  SetText(o, "Keepalive", self.Keepalive);
  SetText(o, "LocalHTTPPort", self.LocalHTTPPort);
  SetText(o, "PreviewPorts", self.PreviewPorts);
  SetText(o, "Capabilities", self.Capabilities);
  self.HostIDPort = ParseInt(Get(o, "HostIDPort"), kHostIDServerPort);
  self.Cloak = ParseBool(Get(o, "Cloak"));
  self.TLS = Text(o, "TLS").value_or("");
  const Json* vd = Get(o, "VirtualDevices");
  const bool vdList = vd && vd->is_array();
  if (vdList) self.VirtualDevices = ParseVDevs(*vd);
  if (self.NetworkGateway) logging::Tracef(kArea, "this node is a NetworkGateway");
  if (self.Cloak) logging::Tracef(kArea, "Self.Cloak: enabled by server");
  if (!self.Capabilities.empty()) logging::Tracef(kArea, "Self.Capabilities: {}", self.Capabilities);
  if (vdList) logging::Tracef(kArea, "Self.VirtualDevices: {} from server", self.VirtualDevices.size());
  else logging::Tracef(kArea, "Self.VirtualDevices: not sent by server (nil)");
}

// 9. This device's own record, built anew.
void ApplyOwnRecord(ReplyApply& a) {
  models::Self self;
  self.HostIDPort = kHostIDServerPort;
  if (const Json* selfObj = Get(a.reply, "Wireguard.Self"); selfObj && selfObj->is_object()) {
    ApplySelfKeys(a, *selfObj, self);
  } else {
    logging::Warnf(kArea, "server didn't send Wireguard.Self, using empty");
    a.repeatable = false;
  }
  self.ProxyPort = KeptProxyPort(a.cfg.Wireguard.Self, a.deps);
  a.cfg.Wireguard.Self = std::move(self);
  a.Hook(ApplyStage::kSelfApplied);
}

// 10-12. A pending change that still lands on the record makes the next apply a full one.
void ApplyPendingGatewayNetwork(ReplyApply& a) {
  if (a.ctx.reapplyPending) {
    const models::Config head = WithoutLists(a.cfg);
    a.ctx.reapplyPending(a.cfg);
    if (a.repeatable && !(WithoutLists(a.cfg) == head)) a.repeatable = false;
  }
  a.cfg.Wireguard.Self->Gateway = a.deps.defaultGateway();
  SetText(a.reply, "Wireguard.Network", a.cfg.Wireguard.Network);
}

// 14. Hub servers. ConfigLock stays held from here to the save: a settings writer that got
// in between would have its change overwritten, or wipe the half-applied reply by reloading.
void BuildServers(ReplyApply& a) {
  const Json* serverList = Get(a.reply, "Wireguard.Servers");
  if (!serverList || !serverList->is_array()) {
    logging::Warnf(kArea, "no Wireguard.Servers in response");
    a.repeatable = false;
    return;
  }
  for (const auto& e : *serverList) {
    if (!e.is_object()) {
      logging::Warnf(kArea, "invalid server data format");
      a.repeatable = false;
      continue;
    }
    const std::string name = Text(e, "Name").value_or("unknown");
    logging::Tracef(kArea, "adding server {}", name);
    if (auto ep = Text(e, "Endpoint")) logging::Debugf(kArea, "server {} endpoint: {}", name, *ep);
    else logging::Debugf(kArea, "server {} has no Endpoint field", name);
    a.servers.push_back(BuildServer(e, a.now));
  }
}

using StoredPeers = std::unordered_map<std::string_view, const models::Peer*>;
// Two peers with one key would each start from the other's stored record next time.
using ReplyKeys = std::unordered_map<std::string_view, bool>;

// 15. Stored peers by key; the later of two with one key counts. The stored list stays as it is
// until step 18, so the index points into it and a peer is copied once, when it is used.
StoredPeers IndexStoredPeers(const models::Config& cfg) {
  StoredPeers storedByKey;
  storedByKey.reserve(cfg.Wireguard.Peers.size());
  for (const auto& p : cfg.Wireguard.Peers) storedByKey[p.PublicKey] = &p;
  return storedByKey;
}

// 16.2
models::Peer StartingRecord(const Members& m, const StoredPeers& stored) {
  if (logging::TraceOn(kArea)) logging::Tracef(kArea, "adding peer {}", TextOr(m, "Name", "unknown"));
  models::Peer p;
  p.HostIDPort = kHostIDServerPort;
  if (const std::string* key = Str(m, "PublicKey"); key && !key->empty()) {
    if (auto it = stored.find(*key); it != stored.end()) p = *it->second;
  }
  SetText(m, "Name", p.Name);
  SetText(m, "Description", p.Description);
  return p;
}

// 16.3; false: the peer is skipped.
bool ApplyPeerIdentity(ReplyApply& a, const Members& m, models::Peer& p) {
  const std::string* nodeID = Str(m, "NodeID");
  if (!nodeID) {
    logging::Warnf(kArea, "Peer missing NodeID, skipping");
    a.repeatable = false;
    return false;
  }
  p.NodeID = *nodeID;
  SetText(m, "PrivateDNS", p.PrivateDNS);
  SetText(m, "GUID", p.GUID);
  const Json* relay = Get(m, "RelayHost");
  p.RelayHost = relay && !relay->is_null() ? ParseBool(relay) : ParseBool(Get(m, "Relay"));
  p.NetworkGateway = ParseBool(Get(m, "NetworkGateway"));
  if (const Json* acl = Get(m, "ACL")) {
    auto parsed = models::ParseACLValue(*acl);
    if (parsed) p.ACL = *parsed;
    else {
      logging::Warnf(kArea, "peer.ACL parse failed for {}: {}", p.NodeID, parsed.error().Message());
      a.repeatable = false;
    }
  }
  SetText(m, "NodeType", p.NodeType);
  SetText(m, "SecureIP", p.SecureIP);
  SetText(m, "LocalIP", p.LocalIP);
  SetText(m, "LocalEndpoint", p.LocalEndpoint);
  SetText(m, "PublicEndpoint", p.PublicEndpoint);
  return true;
}

// 16.4; answers the reply's endpoint after the undialable rule, when it was text.
std::optional<std::string> ApplyPeerEndpoint(ReplyApply& a, const Members& m, models::Peer& p) {
  const std::string* ep = Str(m, "Endpoint");
  if (!ep) return std::nullopt;
  std::string replyEp = *ep;
  if (!replyEp.empty() && endpoint::IsUndialable(replyEp)) {
    logging::Debugf(kArea, "{} - ignoring undialable endpoint {}", p.Name, replyEp);
    replyEp.clear();
    a.repeatable = false;
  }
  ApplyEndpointRule(p, replyEp, a.deps);
  return replyEp;
}

// 16.5; false: the peer is skipped.
bool ApplyPeerDetails(ReplyApply& a, const Members& m, const Json& e, ReplyKeys& replyKeys, models::Peer& p) {
  const std::string* key = Str(m, "PublicKey");
  if (!key) {
    logging::Warnf(kArea, "Peer {} missing PublicKey, skipping", p.NodeID);
    a.repeatable = false;
    return false;
  }
  if (a.repeatable && !replyKeys.emplace(*key, true).second) a.repeatable = false;
  p.PublicKey = *key;
  p.PersistentKeepalive = TextOr(m, "Keepalive", "25");
  SetText(m, "Version", p.Version);
  SetText(m, "Build", p.Build);
  SetText(m, "LocalHTTPPort", p.LocalHTTPPort);
  p.HostIDPort = ParseInt(Get(m, "HostIDPort"), kHostIDServerPort);
  p.PreviewPorts = TextOr(m, "PreviewPorts", "");
  p.Cloak = ParseBool(Get(m, "Cloak"));
  p.TLSURL = TextOr(m, "TLSURL", "");
  SetText(m, "Capabilities", p.Capabilities);
  p.DiscoveredEndpoint = DiscoveredEndpoint(p.Name, e);
  if (p.DiscoveredEndpoint.empty() && !TextOr(m, "DiscoveredEndpoint", "").empty()) a.repeatable = false;
  // Its texts are built only when the line is written.
  if (logging::TraceOn(kArea))
    logging::Tracef(kArea, "Peer {}: server[ep={} disc={} pubEP={}] using[ep={} disc={} localEP={}]", p.Name,
                    Quote(Text(e, "Endpoint").value_or("")), Quote(Text(e, "DiscoveredEndpoint").value_or("")),
                    Quote(Text(e, "PublicEndpoint").value_or("")), Quote(p.Endpoint), Quote(p.DiscoveredEndpoint),
                    Quote(p.LocalEndpoint));
  return true;
}

// 16.6
void ApplyPeerVDevs(const Members& m, models::Peer& p) {
  p.VirtualDevices.clear();
  if (const Json* vd = Get(m, "VirtualDevices"); vd && vd->is_array()) p.VirtualDevices = ParseVDevs(*vd);
}

// 16.7
void ApplyHubTimes(ReplyApply& a, const Members& m, models::Peer& p) {
  if (const std::string* t = Str(m, "LastHandshake")) {
    auto parsed = ParseHubTime(*t);
    if (parsed) p.LastHandshakeHub = *parsed;
    else {
      logging::Warnf(kArea, "Error parsing LastHandshake time: {}", parsed.error().Message());
      a.repeatable = false;
    }
  }
  if (const std::string* t = Str(m, "ConnectedHub")) {
    auto parsed = ParseHubTime(*t);
    if (parsed) p.ConnectedHub = *parsed;
    else {
      logging::Warnf(kArea, "Error parsing ConnectedHub time: {}", parsed.error().Message());
      a.repeatable = false;
    }
  }
}

// 16.11, with what the next apply of the same bytes needs of the reply's endpoint.
void AppendPeer(ReplyApply& a, models::Peer p, std::optional<std::string> replyEndpoint) {
  a.peers.push_back(std::move(p));
  if (!replyEndpoint) {
    a.endpointKinds.push_back(kNoEndpoint);
  } else if (replyEndpoint->empty()) {
    a.endpointKinds.push_back(kEmptyEndpoint);
  } else if (*replyEndpoint == a.peers.back().Endpoint) {
    a.endpointKinds.push_back(kStoredEndpoint);
  } else {
    a.otherEndpoints.emplace_back(a.endpointKinds.size(), std::move(*replyEndpoint));
    a.endpointKinds.push_back(kOtherEndpoint);
  }
}

// 16. One element of "Wireguard.Peers".
void BuildPeer(ReplyApply& a, const Json& e, const StoredPeers& stored, ReplyKeys& replyKeys) {
  if (!e.is_object()) {  // 16.1
    logging::Warnf(kArea, "invalid peer data format");
    a.repeatable = false;
    return;
  }
  const Members m(e);
  models::Peer p = StartingRecord(m, stored);                     // 16.2
  if (!ApplyPeerIdentity(a, m, p)) return;                        // 16.3
  auto replyEndpoint = ApplyPeerEndpoint(a, m, p);                // 16.4
  if (!ApplyPeerDetails(a, m, e, replyKeys, p)) return;           // 16.5
  ApplyPeerVDevs(m, p);                                           // 16.6
  ApplyHubTimes(a, m, p);                                         // 16.7
  ApplyPeerState(p, a.cfg, a.now, a.deps);                        // 16.8-16.10
  AppendPeer(a, std::move(p), std::move(replyEndpoint));          // 16.11
}

// 15-16.
void BuildPeers(ReplyApply& a) {
  const StoredPeers stored = IndexStoredPeers(a.cfg);
  ReplyKeys replyKeys;
  const Json* peerList = Get(a.reply, "Wireguard.Peers");
  if (!peerList || !peerList->is_array()) {
    logging::Warnf(kArea, "no Wireguard.Peers in response");
    a.repeatable = false;
  }
  for (const auto& e : peerList && peerList->is_array() ? *peerList : Json::array()) BuildPeer(a, e, stored, replyKeys);
  a.Hook(ApplyStage::kPeersBuilt);
}

// 17-20. The peer states are saved once, after config.json (step 21).
void ReplaceLists(ReplyApply& a) {
  models::Config& cfg = a.cfg;
  logging::Tracef(kArea, "downloaded {} peers", a.peers.size());
  cfg.Wireguard.Servers = std::move(a.servers);
  cfg.Wireguard.Peers = std::move(a.peers);
  cfg.Updated = LocalTimeText(a.now);
  cfg.LoginPending = false;
  if (cfg.LoginNewDevice) {
    cfg.LoginNewDevice = false;
    cfg.LoginNote = fmt::format("Registered as a new device in {}. Its previous record stays in the old account.",
                                cfg.AccountID);
    if (a.restartReason.empty()) a.restartReason = "new device identity";
  }
  a.Hook(ApplyStage::kBeforeSave);
}

// 21. The peer states changed above whether or not config.json can be written.
common::Status SaveApplied(ReplyApply& a) {
  if (auto st = a.manager.SaveWhileLocked(); !st.ok()) {
    a.deps.peerStates->Save();
    return common::Error("error saving config: " + st.Message(), st.error().Kind());
  }
  a.deps.peerStates->Save();
  a.Hook(ApplyStage::kSaved);
  if (a.repeatable && a.restartReason.empty()) {
    std::lock_guard lock(appliedMu);
    Applied() = AppliedReply{.manager = &a.manager,
                             .peerStates = a.deps.peerStates,
                             .size = a.ctx.replySize,
                             .digest = a.ctx.replyDigest,
                             .result = RecordDigest(a.cfg),
                             .endpointKinds = std::move(a.endpointKinds),
                             .otherEndpoints = std::move(a.otherEndpoints)};
  }
  return {};
}

// 22.
void RestartForNewAddress(ReplyApply& a) {
  if (a.restartReason.empty()) return;
  logging::Warnf(kArea, "this device's SecureIP changed ({}); restarting the agent to use it everywhere",
                 a.restartReason);
  if (auto st = a.deps.restartAgent(); !st.ok())
    logging::Errorf(kArea, "agent restart for the new SecureIP: {}", st.Message());
}

}  // namespace

common::Status ApplyConfigReply(models::ConfigManager& manager, models::Config& cfg, const Json& reply,
                                ApplyContext& ctx) {
  ReplyApply a{.manager = manager, .cfg = cfg, .reply = reply, .ctx = ctx, .deps = *ctx.deps,
               .now = ctx.deps->clock->Now()};
  a.Hook(ApplyStage::kLocked);
  Forget();
  a.repeatable = ctx.replySize > 0 && !Get(reply, "Commands");

  if (auto st = ApplyCommands(a); !st.ok()) return st;  // 1
  ApplyAccount(a);                                      // 2
  ApplyPortDefsAndTiming(a);                            // 3-5
  ApplyConfigServer(a);                                 // 6
  ApplyPortalAndHub(a);                                 // 7
  ApplyUpgrade(a);                                      // 8
  ApplyOwnRecord(a);                                    // 9
  ApplyPendingGatewayNetwork(a);                        // 10-12
  BuildServers(a);                                      // 14
  BuildPeers(a);                                        // 15-16
  ReplaceLists(a);                                      // 17-20
  if (auto st = SaveApplied(a); !st.ok()) return st;    // 21
  RestartForNewAddress(a);                              // 22
  return {};                                            // 23
}

}  // namespace lumarest::daemon
