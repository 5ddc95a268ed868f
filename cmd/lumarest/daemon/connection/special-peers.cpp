#include "cmd/lumarest/daemon/connection/special-peers.h"

#include <algorithm>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/lumarest/daemon/connection/identity.h"
#include "cmd/lumarest/daemon/core/duration-text.h"
#include "cmd/lumarest/daemon/datapath/port-roll.h"
#include "cmd/lumarest/daemon/datapath/proxy-control.h"
#include "cmd/lumarest/daemon/download/config-apply.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/models/json-record.h"
#include "intern/signal/signal.h"
#include "intern/wireguard/device-ops.h"
#include "intern/wireguard/peer-cache.h"
#include "pkg/connproxy/packet.h"
#include "pkg/connproxy/proxy.h"
#include "pkg/peer/peer.h"

namespace lumarest::daemon::signalling {

namespace {

using namespace std::chrono_literals;

constexpr common::Duration kStaleHandshake = 120s;
constexpr common::Duration kRelayStatusWindow = 300s;

class ProxyAdapter : public SpecialProxy {
 public:
  explicit ProxyAdapter(std::shared_ptr<connproxy::Proxy> p) : p_(std::move(p)) {}
  std::vector<std::string> GetPeerCandidates(const std::string& guid) override { return FlatPeerCandidates(*p_, guid); }
  std::string GetEndpointByGUID(const std::string& guid) override { return p_->GetEndpointByGUID(guid); }
  common::Status SendProbe(const std::string& address, const connproxy::Nonce& nonce, const std::string& guid) override {
    return p_->SendProbe(address, nonce, guid);
  }
  std::pair<int, common::TimePoint> HandshakeStall(const std::string& guid) override { return p_->HandshakeStall(guid); }
  common::Result<int> RePort() override { return datapath::RePortProxy(); }
  common::Status Rebind() override { return p_->RebindPublicSocket(); }

 private:
  std::shared_ptr<connproxy::Proxy> p_;
};

std::mutex envMu;
SpecialPeerHooks hooks;
std::shared_ptr<const SpecialPeerEnv> testEnv;
std::shared_ptr<const SpecialPeerEnv> agentEnv;

std::vector<models::Peer> ConfiguredRelayHosts(const std::shared_ptr<const models::Config>& cfg) {
  std::vector<models::Peer> out;
  if (!cfg) return out;
  for (const auto& p : cfg->Wireguard.Peers)
    if (p.RelayHost) out.push_back(p);
  return out;
}

std::shared_ptr<const SpecialPeerEnv> MakeAgentEnv(const SpecialPeerHooks& h) {
  auto e = std::make_shared<SpecialPeerEnv>();
  e->clock = common::RealClock();
  e->configSnapshot = [] { return models::GetConfigSnapshot(); };
  e->peerStates = &models::GetPeerStateManager();
  e->proxy = []() -> std::shared_ptr<SpecialProxy> {
    auto p = datapath::GetProxy();
    return p ? std::make_shared<ProxyAdapter>(p) : nullptr;
  };
  e->probeWaiters = h.probeWaiters;
  e->lastHandshake = [](const std::string& key) { return wireguard::GetWgPeerLastHandshake(key); };
  e->tunnelIdentity = [](const models::Peer& p) {
    connection::IdentityChecks checks;
    return checks.UpdateRemoteHostWithPeer(p);
  };
  e->applyConfiguration = [](const models::Peer& p, const std::string& endpoint,
                             const std::vector<connection::Network>& allowed) {
    connection::WireGuardConfigurator configurator;
    return configurator.ApplyConfiguration(p, endpoint, allowed);
  };
  e->routeIPsForGateway = [](const models::Peer& p) { return GetRouteIPsForGateway(p); };
  e->relayHosts = h.relayHosts ? h.relayHosts : [] { return ConfiguredRelayHosts(models::GetConfigSnapshot()); };
  e->signalConnected = [] { return signal::IsConnected(); };
  e->signalConnectedSince = [] { return signal::ConnectedSince(); };
  e->tunnelPing = h.tunnelPing;
  e->setAllowedIPs = [](const std::string& key, const std::vector<wireguard::IPNet>& nets) {
    return wireguard::SetAllowedIPs(config::WgInterface(), key, nets);
  };
  e->modifyConfig = [](const std::function<void(models::Config&)>& change) {
    auto& cm = models::GetConfigManager();
    models::Config* live = cm.GetConfigInstance();
    common::Status saved;
    {
      std::unique_lock lock(models::ConfigLock);
      change(*live);
      saved = cm.SaveWhileLocked();
    }
    if (!saved.ok()) logging::Warnf("daemon", "saving the configuration failed: {}", saved.Message());
  };
  e->testAllPeers = h.testAllPeers;
  return e;
}

std::mutex relayProbesMu;
std::map<std::string, RelayProbe> relayProbes;

bool isListenPortPinned(const std::shared_ptr<const models::Config>& cfg) {
  if (!cfg) return false;
  const auto& text = cfg->Wireguard.ListenPort;
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::stol(text) > 0;
}

bool isSelfRelayHost(const std::shared_ptr<const models::Config>& cfg) {
  return cfg && cfg->Wireguard.Self && cfg->Wireguard.Self->RelayHost;
}

std::string ClockText(common::TimePoint t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Days since 1970-01-01 of a civil date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Marks the peer alive or not as of now; no save (the connection check saves).
void updatePeerState(const SpecialPeerEnv& e, const std::string& nodeID, models::ConnectionState state, bool alive) {
  const auto now = e.clock->Now();
  e.peerStates->ModifyPeerState(nodeID, [&](models::PeerState& s, bool found) {
    s.ConnectMethod = state;
    s.IsAlive = alive;
    s.LastContact = now;
    if (!found) s.FirstSync = now;
  });
}

}  // namespace

std::vector<std::string> FlatPeerCandidates(const connproxy::Proxy& proxy, const std::string& guid) {
  auto [first, rest] = proxy.GetPeerCandidates(guid);
  std::vector<std::string> out;
  if (!first.empty()) out.push_back(first);
  for (auto& r : rest)
    if (r != first) out.push_back(std::move(r));
  return out;
}

std::shared_ptr<const SpecialPeerEnv> CurrentSpecialPeerEnv() {
  std::lock_guard lock(envMu);
  if (testEnv) return testEnv;
  if (!agentEnv) agentEnv = MakeAgentEnv(hooks);
  return agentEnv;
}

void SetSpecialPeerHooks(SpecialPeerHooks h) {
  std::lock_guard lock(envMu);
  hooks = std::move(h);
  agentEnv.reset();
}

void SetSpecialPeerEnvForTest(std::shared_ptr<SpecialPeerEnv> env) {
  std::lock_guard lock(envMu);
  testEnv = std::move(env);
}

void ResetRelayProbesForTest() {
  std::lock_guard lock(relayProbesMu);
  relayProbes.clear();
}

// ---- relay probes

void recordRelayProbe(const models::Peer& peer, const std::string& endpoint, bool ok, common::Duration rtt,
                      common::TimePoint at) {
  std::lock_guard lock(relayProbesMu);
  RelayProbe r = relayProbes[peer.NodeID];
  if (ok)
    r.FailingSince = {};
  else if (r.FailingSince == common::TimePoint{})
    r.FailingSince = at;
  r.Name = peer.Name;
  r.Endpoint = endpoint;
  r.OK = ok;
  r.RTTms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
  r.Checked = at;
  relayProbes[peer.NodeID] = std::move(r);
}

std::vector<RelayProbe> currentRelayProbes(common::TimePoint now, common::Duration window) {
  std::vector<RelayProbe> out;
  {
    std::lock_guard lock(relayProbesMu);
    for (const auto& [id, r] : relayProbes)
      if (now - r.Checked <= window) out.push_back(r);
  }
  std::sort(out.begin(), out.end(), [](const RelayProbe& a, const RelayProbe& b) { return a.Name < b.Name; });
  return out;
}

bool relayProbeFailedSince(const std::string& nodeID, common::TimePoint t) {
  std::lock_guard lock(relayProbesMu);
  auto it = relayProbes.find(nodeID);
  return it != relayProbes.end() && !it->second.OK && it->second.Checked >= t;
}

std::string LocalTimeText(common::TimePoint t) {
  if (t == common::TimePoint{}) return models::json::FormatTime(t);
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm local{}, utc{};
#ifdef _WIN32
  localtime_s(&local, &tt);
  gmtime_s(&utc, &tt);
#else
  localtime_r(&tt, &local);
  gmtime_r(&tt, &utc);
#endif
  auto secondsOf = [](const std::tm& tm) {
    return DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)) *
               86400 +
           tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  };
  const std::int64_t offset = secondsOf(local) - secondsOf(utc);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset == 0) return out + "Z";
  const std::int64_t a = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::string RelayStatusJSON(common::TimePoint now) {
  const auto probes = currentRelayProbes(now, kRelayStatusWindow);
  if (probes.empty()) return "null";
  auto list = nlohmann::ordered_json::array();
  for (const auto& r : probes) {
    nlohmann::ordered_json o;
    o["name"] = r.Name;
    o["endpoint"] = r.Endpoint;
    o["ok"] = r.OK;
    o["rttMs"] = r.RTTms;
    o["failingSince"] = LocalTimeText(r.FailingSince);
    o["checked"] = LocalTimeText(r.Checked);
    list.push_back(std::move(o));
  }
  // Names come from the configuration and may hold any bytes: replace what is not UTF-8.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- hubs and relay hosts

bool portRollAllowed(const std::string& guid, const std::string& name) {
  const auto d = datapath::PortRollAllowed(guid);
  if (!d.allowed)
    logging::Debugf("conn", "{} - port roll in backoff ({} of {} since last roll)", name,
                    DurationText(std::chrono::round<std::chrono::seconds>(d.sinceLast)), DurationText(d.backoff));
  return d.allowed;
}

void nudgeAllPeers() {
  const auto e = CurrentSpecialPeerEnv();
  const auto cfg = e->configSnapshot();
  if (!cfg) return;
  const auto now = e->clock->Now();
  int n = 0;
  auto nudge = [&](const std::vector<models::Peer>& list) {
    for (const auto& p : list) {
      if (!peer::HubOnline(p.ConnectedHub, now)) continue;
      if (e->tunnelPing) e->tunnelPing(p.SecureIP);
      ++n;
    }
  };
  nudge(cfg->Wireguard.Peers);
  nudge(cfg->Wireguard.Servers);
  logging::Infof("conn", "nudged {} peers after port rebind", n);
}

void probeSpecialPeer(const models::Peer& peer) {
  const auto e = CurrentSpecialPeerEnv();
  auto proxy = e->proxy ? e->proxy() : nullptr;
  if (!proxy) return;
  const char* kind = peer.RelayHost ? "relay" : "hub";
  std::string target;
  if (auto c = proxy->GetPeerCandidates(peer.GUID); !c.empty()) target = c.front();
  if (target.empty()) target = proxy->GetEndpointByGUID(peer.GUID);
  if (target.empty()) return;

  auto waiters = e->probeWaiters ? e->probeWaiters() : nullptr;
  if (!waiters) {
    logging::Debugf("conn", "{} - {} probe: no probe dispatcher", peer.Name, kind);
    return;
  }
  const connproxy::Nonce nonce = connproxy::GenerateNonce();
  auto waiter = waiters->Register(nonce);
  logging::Tracef("conn", "{} - {} probe: sending to {}", peer.Name, kind, target);
  if (auto st = proxy->SendProbe(target, nonce, peer.GUID); !st.ok()) {
    waiter->Cancel();
    logging::Debugf("conn", "{} - {} probe: send failed: {}", peer.Name, kind, st.Message());
    if (peer.RelayHost) recordRelayProbe(peer, target, false, 0s, e->clock->Now());
    return;
  }
  auto [result, answered] = waiter->Wait(e->probeWait);
  if (peer.RelayHost)
    recordRelayProbe(peer, target, answered && result.success, answered ? result.rtt : 0s, e->clock->Now());
  if (answered) {
    if (result.success) {
      logging::Debugf("conn", "{} - {} probe: ok (rtt={})", peer.Name, kind, DurationText(result.rtt));
      if (result.guid == peer.GUID) datapath::ResetPortRollBackoff(peer.GUID);
    }
    return;
  }

  logging::Debugf("conn", "{} - {} probe: timeout", peer.Name, kind);
  const auto lastHS = e->lastHandshake ? e->lastHandshake(peer.PublicKey) : common::TimePoint{};
  const auto now = e->clock->Now();
  if (lastHS == common::TimePoint{} || now - lastHS <= kStaleHandshake) return;
  const auto hsAge = std::chrono::round<std::chrono::seconds>(now - lastHS);
  if (peer.NodeType != "Server") return;  // a relay host's path is not repaired here

  const auto cfg = e->configSnapshot();
  if (!isListenPortPinned(cfg) && !isSelfRelayHost(cfg)) {
    const auto [inits, stallStart] = proxy->HandshakeStall(peer.GUID);
    const bool connected = e->signalConnected && e->signalConnected();
    const auto since = e->signalConnectedSince ? e->signalConnectedSince() : common::TimePoint{};
    if (!datapath::ShouldRePort(inits, stallStart, since, connected)) {
      logging::Debugf("conn", "{} - stall inits={} since={} signal={}: not re-porting", peer.Name, inits,
                      ClockText(stallStart), connected);
      return;
    }
    if (!portRollAllowed(peer.GUID, peer.Name)) return;
    auto port = proxy->RePort();
    if (!port.ok()) {
      logging::Errorf("conn", "{} - re-port failed: {}", peer.Name, port.error().Message());
      return;
    }
    const int rolls = datapath::RecordPortRoll(peer.GUID);
    logging::Warnf("conn",
                   "{} - dead path ({} initiations unanswered for {}, LastHS {}), re-ported public socket to :{} (roll "
                   "{} since healthy)",
                   peer.Name, inits, DurationText(std::chrono::round<std::chrono::seconds>(now - stallStart)),
                   DurationText(hsAge), *port, rolls);
    if (auto ep = proxy->GetEndpointByGUID(peer.GUID); !ep.empty())
      (void)proxy->SendProbe(ep, connproxy::GenerateNonce(), peer.GUID);
    nudgeAllPeers();
    return;
  }
  logging::Warnf("conn", "{} - probe timeout + stale handshake (LastHS {}), rebinding local socket (same port)",
                 peer.Name, DurationText(hsAge));
  if (auto st = proxy->Rebind(); !st.ok()) logging::Errorf("conn", "{} - rebind failed: {}", peer.Name, st.Message());
}

bool HandleSpecialPeer(const models::Peer& peer) {
  if (!peer.RelayHost && peer.NodeType != "Server") return false;
  const auto e = CurrentSpecialPeerEnv();
  const auto t = e->clock->Now();
  const bool probed = peer.HasProbe() && e->proxy && e->proxy();
  if (probed) probeSpecialPeer(peer);
  const auto self = connection::ParseIPNet(peer.SecureIP + "/32");

  if (peer.RelayHost) {
    // Unprobed, the identity check alone decides: counted as up, a dead relay host would take
    // every relayed peer's traffic with it.
    const bool down = (!probed || relayProbeFailedSince(peer.NodeID, t)) &&
                      !(e->tunnelIdentity && e->tunnelIdentity(peer));
    if (down) {
      if (models::SetRelayDown(peer.NodeID, true))
        logging::Infof("conn", "{} - relay host unreachable, the hub carries relayed traffic", peer.Name);
      if (auto st = e->applyConfiguration(peer, "", {self}); !st.ok())
        logging::Errorf("conn", "{} - Failed to release the relay subnet: {}", peer.Name, st.Message());
      updatePeerState(*e, peer.NodeID, models::kStateDead, false);
      return true;
    }
    if (models::SetRelayDown(peer.NodeID, false))
      logging::Infof("conn", "{} - relay host reachable again, it carries relayed traffic", peer.Name);
    logging::Tracef("conn", "{} - relay host, applying config", peer.Name);
    if (auto cfg = e->configSnapshot()) {
      const auto routes =
          peer.NetworkGateway && e->routeIPsForGateway ? e->routeIPsForGateway(peer) : std::vector<std::string>{};
      const auto rc = connection::GetRelayHostConfig(peer, cfg->Wireguard.Network, routes);
      if (auto st = e->applyConfiguration(peer, rc.endpoint, rc.allowed); !st.ok()) {
        logging::Errorf("conn", "{} - Failed to apply relay host configuration: {}", peer.Name, st.Message());
        return false;
      }
    }
    updatePeerState(*e, peer.NodeID, models::kStateRHost, true);
    return true;
  }

  logging::Tracef("conn", "{} - server peer, applying direct config", peer.Name);
  std::vector<connection::Network> allowed{self};
  // With no relay host in the network the hub is the only way for relayed traffic.
  const std::vector<models::Peer> relays = e->relayHosts ? e->relayHosts() : std::vector<models::Peer>{};
  const bool anyRelay = std::any_of(relays.begin(), relays.end(), [](const models::Peer& p) { return p.RelayHost; });
  if (auto cfg = e->configSnapshot(); cfg && (!anyRelay || models::NoRelayReachable(relays)))
    if (auto net = connection::ParseIPNet(cfg->Wireguard.Network)) allowed.push_back(net);
  if (auto st = e->applyConfiguration(peer, "", allowed); !st.ok()) {
    logging::Errorf("conn", "{} - Failed to apply server configuration: {}", peer.Name, st.Message());
    return false;
  }
  updatePeerState(*e, peer.NodeID, models::kStateDirect, true);
  return true;
}

}  // namespace lumarest::daemon::signalling
