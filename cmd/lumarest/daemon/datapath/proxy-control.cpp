#include "cmd/lumarest/daemon/datapath/proxy-control.h"

#include <atomic>
#include <charconv>
#include <mutex>

#include "cmd/lumarest/daemon/datapath/proxy-state.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/models/json-record.h"
#include "intern/models/peer-state.h"
#include "intern/netwk/dial.h"
#include "intern/wireguard/device-ops.h"
#include "intern/wireguard/ipnet.h"
#include "intern/wireguard/peer-cache.h"
#include "intern/wireguard/tunnel.h"
#include "pkg/connproxy/transform.h"

namespace lumarest::daemon::datapath {

namespace {

constexpr const char* kArea = "proxy";

std::mutex proxyMu;
std::shared_ptr<connproxy::Proxy> runningProxy;
// Changed under proxyMu; atomic so that a holder of the configuration lock may read it.
std::atomic<int> proxyListenPort{0};
int proxyPortIntent = 0;
std::shared_ptr<connproxy::ProbeChannel> probeResults;
std::atomic<int> proxyPublicPort{0};

std::mutex hubEndpointMu;
std::string hubProxyEndpoint;

std::mutex hooksMu;
ControlHooks hooks;
ProxyTestSeams seams;

ControlHooks Hooks() {
  std::lock_guard lock(hooksMu);
  return hooks;
}

ProxyTestSeams Seams() {
  std::lock_guard lock(hooksMu);
  return seams;
}

// Only a number from 1 to 65535 fixes the port; anything else lets the proxy pick one.
int PortIntent(const std::string& text) {
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < 1 || v > 65535) return 0;
  return v;
}

std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

std::string ShortGUID(const std::string& guid) { return guid.size() > 8 ? guid.substr(0, 8) : guid; }

// Endpoint texts that name hosts, looked up before proxyMu is taken (a slow resolver must not hold
// up every user of the proxy): text -> "ip:port", empty when the name does not resolve.
using Names = std::map<std::string, std::string>;

void LookUp(Names& names, const std::string& text) {
  if (text.empty() || names.count(text) || platform::UdpAddr::Parse(text)) return;
  auto r = netwk::ResolveUDP(text);
  names[text] = r.ok() ? r->String() : std::string();
}

void LookUpPeer(Names& names, const models::Peer& p) {
  for (const auto* t : {&p.LocalEndpoint, &p.PublicEndpoint, &p.DiscoveredEndpoint, &p.Endpoint}) LookUp(names, *t);
}

// The resolved "ip:port" of an endpoint text; empty when it does not resolve. Numeric texts need
// no lookup; a name that was not looked up ahead is not looked up here.
std::string Resolved(const Names& names, const std::string& endpoint) {
  if (auto a = platform::UdpAddr::Parse(endpoint)) return a->String();
  auto it = names.find(endpoint);
  if (it != names.end()) return it->second;
  std::string host, port;
  if (!netwk::SplitHostPort(endpoint, host, port) || !netwk::IsIPLiteral(host)) return {};
  auto r = netwk::ResolveUDP(endpoint);
  return r.ok() ? r->String() : std::string();
}

bool ValidHostPort(const std::string& text) {
  std::string host, port;
  if (!netwk::SplitHostPort(text, host, port) || host.empty() || port.empty()) return false;
  int v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  return ec == std::errc() && p == port.data() + port.size();
}

bool IsLoopbackEndpoint(const std::string& text) {
  std::string host, port;
  if (!netwk::SplitHostPort(text, host, port)) return false;
  auto ip = wireguard::IPAddr::Parse(host);
  return ip && ip->IsLoopback();
}

bool InCIDR(std::string cidr, const wireguard::IPAddr& ip) {
  if (cidr.find('/') == std::string::npos) cidr += "/32";
  auto net = wireguard::IPNet::ParseCIDR(cidr);
  if (!net.ok() || net->addr.v4 != ip.v4) return false;
  const int bits = net->prefix;
  const std::size_t len = ip.v4 ? 4 : 16;
  for (int i = 0; i < bits && static_cast<std::size_t>(i / 8) < len; ++i) {
    const int byte = i / 8, bit = 7 - i % 8;
    if (((net->addr.bytes[byte] >> bit) & 1) != ((ip.bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool PeerCloaked(bool selfCloak, const models::Peer& p) { return selfCloak && p.HasCloak() ? true : p.Cloak; }

std::string Quote(const std::string& s) { return fmt::format("{:?}", s); }

std::string ListText(const std::vector<std::string>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

connproxy::LogFunc LineTo(int level) {
  switch (level) {
    case logging::kTrace:
      return [](const std::string& line) { logging::Trace(kArea, line); };
    case logging::kDebug:
      return [](const std::string& line) { logging::Debug(kArea, line); };
    default:
      return [](const std::string& line) { logging::Info(kArea, line); };
  }
}

void RefreshProxyPortInConfigLocked() {
  if (proxyListenPort == 0) return;
  auto& cm = models::GetConfigManager();
  models::Config* live = cm.GetConfigInstance();
  {
    std::unique_lock lock(models::ConfigLock);
    // Published again only when it moved: a copy of the whole record for an unchanged port.
    if (!live->Wireguard.Self || live->Wireguard.Self->ProxyPort == proxyListenPort) return;
    live->Wireguard.Self->ProxyPort = proxyListenPort;
  }
  cm.SyncInstanceCopy();
}

// WireGuard picks a free port; 0 when it cannot.
int PickWgInternalPort() {
  auto r = wireguard::SetListenPort(config::WgInterface(), 0);
  return r.ok() ? *r : 0;
}

void GiveWireGuardPort(int intent) {
  if (auto r = wireguard::SetListenPort(config::WgInterface(), intent); !r.ok())
    logging::Debugf(kArea, "cannot give WireGuard its port back: {}", r.error().Message());
}

void EnsureProxy(const models::Config& cfg) {
  std::lock_guard lock(proxyMu);
  if (!wireguard::GetTunnelState()) return;
  const int intent = PortIntent(cfg.Wireguard.ListenPort);
  if (runningProxy && runningProxy->Dead()) {
    // Its read loop or a timer ended by an exception. The saved hints give the new proxy the same
    // loopback ports, so WireGuard's endpoints stay valid; the full sync re-registers the peers.
    logging::Warnf(kArea, "proxy died, rebuilding it");
    SaveProxyStateOf(*runningProxy, cfg);
    runningProxy->Stop();
    runningProxy.reset();
    proxyListenPort = 0;
    proxyPortIntent = 0;
  }
  if (runningProxy) {
    if (intent == proxyPortIntent) return;
    logging::Infof(kArea, "proxy port intent changed ({} -> {}), restarting proxy", proxyPortIntent, intent);
    runningProxy->Stop();
    runningProxy.reset();
    proxyListenPort = 0;
    proxyPortIntent = 0;
  }

  const int wgPort = PickWgInternalPort();
  if (wgPort == 0) {
    logging::Warnf(kArea, "cannot allocate internal WG port");
    return;
  }

  const std::string guid = cfg.Wireguard.Self ? cfg.Wireguard.Self->GUID : std::string();
  const ProxyTestSeams test = Seams();
  const ControlHooks h = Hooks();
  connproxy::Config pc;
  pc.listenPort = intent;
  pc.wgPort = wgPort;
  pc.transform = test.transform ? test.transform
                                : connproxy::NewXORTransform(connproxy::kAgentMaxPad, connproxy::kSharedMaskKey);
  pc.wgListenPort = [] { return wireguard::GetListenPort(config::WgInterface()); };
  pc.log = LineTo(logging::kInfo);
  pc.logDebug = LineTo(logging::kDebug);
  pc.logTrace = LineTo(logging::kTrace);
  pc.guid = guid;
  pc.isHub = false;
  pc.traceOn = [] { return logging::TraceOn(kArea); };
  pc.debugOn = [] { return logging::DebugOn(kArea); };
  pc.control = h.bypassDialControl;
  pc.clock = test.clock;
  auto created = connproxy::NewProxy(std::move(pc));
  if (!created.ok()) {
    logging::Warnf(kArea, "cannot create proxy: {}", created.error().Message());
    GiveWireGuardPort(intent);
    return;
  }
  auto proxy = *created;
  if (test.listen) proxy->SetListenFuncForTest(test.listen);
  if (!probeResults) probeResults = connproxy::NewProbeResultChannel(static_cast<int>(cfg.Wireguard.Peers.size()));
  proxy->SetProbeCallback(probeResults);
  if (auto st = proxy->Start(); !st.ok()) {
    logging::Warnf(kArea, "cannot start proxy on :{}: {}", intent, st.Message());
    GiveWireGuardPort(intent);
    return;
  }
  int publicPort = intent;
  if (publicPort == 0) {
    auto addr = proxy->Addr();
    publicPort = addr ? addr->port : 0;
  }
  runningProxy = proxy;
  proxyListenPort = publicPort;
  proxyPortIntent = intent;
  proxyPublicPort = publicPort;
  RefreshProxyPortInConfigLocked();
  RestoreProxyStateInto(*proxy, cfg);
  logging::Infof(kArea, "proxy on :{}, WG on :{} (probe GUID={})", publicPort, wgPort, ShortGUID(guid));
}

void VerifyProxyWGPort() {
  std::lock_guard lock(proxyMu);
  if (!runningProxy || !wireguard::GetTunnelState()) return;
  int port = wireguard::GetListenPort(config::WgInterface());
  if (port == 0) {
    port = PickWgInternalPort();
    if (port == 0) return;
    logging::Warnf(kArea, "WG port was 0, picked new internal port :{}", port);
  }
  const int target = runningProxy->WGPort();
  if (port == target) return;
  logging::Warnf(kArea, "WG port drift: proxy targeted :{}, WG on :{} - updating", target, port);
  runningProxy->UpdateWGAddr(port);
}

std::vector<std::string> BuildPeerCandidatesLocked(const models::Config& cfg, const models::Peer& peer) {
  std::vector<std::string> out;
  auto add = [&](const std::string& ep) {
    if (ep.empty() || std::find(out.begin(), out.end(), ep) != out.end()) return;
    if (IsTunnelRouted(cfg, ep) || IsLoopbackEndpoint(ep)) return;
    out.push_back(ep);
  };
  std::string local;
  if (!peer.LocalEndpoint.empty()) {
    auto [state, found] = models::GetPeerStateManager().GetPeerState(peer.NodeID);
    if (found && state.ConnectMethod == models::kStateLocal) local = peer.LocalEndpoint;
  }
  add(local);
  add(peer.PublicEndpoint);
  std::string observed;
  if (runningProxy && !peer.GUID.empty()) observed = runningProxy->GetObservedEndpoint(peer.GUID);
  add(observed);
  add(peer.DiscoveredEndpoint);
  add(peer.Endpoint);
  // The quoted texts are made only for a line that is written: this runs for every peer each sync.
  if (logging::DebugOn(kArea))
    logging::Debugf(kArea, "buildCandidates {}: pub={} obs={} disc={} ep={} localEP={} -> {}", peer.Name,
                    Quote(peer.PublicEndpoint), Quote(observed), Quote(peer.DiscoveredEndpoint), Quote(peer.Endpoint),
                    Quote(peer.LocalEndpoint), ListText(out));
  return out;
}

void CorrelateAutoCreatedPeersLocked(const models::Config& cfg) {
  if (!runningProxy) return;
  const bool selfCloak = cfg.Wireguard.Self && cfg.Wireguard.Self->Cloak;
  // The device as it stands (shared with the step's other whole reads), not the lookup cache: only
  // the endpoints are wanted, and a departed peer's cached entry would still claim its port.
  std::map<std::string, int> loopPorts;
  if (auto peers = wireguard::GetIfcPeersShared(config::WgInterface()); peers.ok())
    for (const auto& d : **peers)
      if (d.Endpoint && d.Endpoint->ip.String().rfind("127.", 0) == 0)
        loopPorts[wireguard::KeyString(d.PublicKey)] = d.Endpoint->port;
  std::vector<connproxy::PeerIdentity> ids;
  for (const auto& p : cfg.Wireguard.Peers) {
    auto it = loopPorts.find(p.PublicKey);
    ids.push_back(connproxy::PeerIdentity{.pubKey = p.PublicKey,
                                          .guid = p.GUID,
                                          .name = p.Name,
                                          .cloaked = PeerCloaked(selfCloak, p),
                                          .wgLoopPort = it == loopPorts.end() ? 0 : it->second});
  }
  runningProxy->CorrelateAuto(ids);
}

void BypassDestOf(const std::vector<std::string>& endpoints) {
  if (auto f = Hooks().bypassDest) f(endpoints);
}

}  // namespace

void SetControlHooks(ControlHooks h) {
  std::lock_guard lock(hooksMu);
  hooks = std::move(h);
}

void UpdateControlHooks(const std::function<void(ControlHooks&)>& change) {
  std::lock_guard lock(hooksMu);
  change(hooks);
}

bool IsTunnelRouted(const models::Config& cfg, std::string_view address) {
  std::string host(address), port;
  {
    std::string h;
    if (netwk::SplitHostPort(address, h, port)) host = h;
  }
  auto ip = wireguard::IPAddr::Parse(host);
  if (!ip) return false;
  if (InCIDR(cfg.Wireguard.Network, *ip)) return true;
  if (!cfg.Routes.Enabled) return false;
  if (auto active = Hooks().isBypassActive; active && active()) return false;
  for (const auto& r : cfg.Routes.List) {
    if (!r.Active() || r.Dest == models::kAllTrafficDest) continue;
    for (const auto& cidr : r.ResolvedIPs)
      if (InCIDR(cidr, *ip)) return true;
  }
  return false;
}

std::vector<std::string> BuildPeerCandidates(const models::Config& cfg, const models::Peer& peer) {
  std::lock_guard lock(proxyMu);
  return BuildPeerCandidatesLocked(cfg, peer);
}

namespace {
// Starts, keeps or stops the proxy as the record wants it; the record is only read. True when a
// proxy runs for it afterwards.
bool KeepProxyFor(const models::Config& cfg) {
  if (cfg.Wireguard.Self) {
    EnsureProxy(cfg);
    VerifyProxyWGPort();
    std::shared_ptr<connproxy::Proxy> p;
    {
      std::lock_guard lock(proxyMu);
      RefreshProxyPortInConfigLocked();
      p = runningProxy;
    }
    if (p) return true;
  } else {
    std::shared_ptr<connproxy::Proxy> p;
    {
      std::lock_guard lock(proxyMu);
      p = runningProxy;
    }
    if (p) {
      StopProxy();
      return false;
    }
  }
  if (auto st = wireguard::WGCheckPort(cfg); !st.ok())
    logging::Tracef(kArea, "WGCheckPort: {}", st.Message());
  return false;
}
}  // namespace

void SyncProxyState(const models::Config& cfg) { (void)KeepProxyFor(cfg); }

void SyncProxyState(models::Config& cfg, bool full) {
  if (!KeepProxyFor(cfg) || !full) return;
  ApplyProxyEndpoints(cfg);
  SaveProxyState();
  if (auto f = Hooks().syncTLSTunnel) f(cfg);
}

void ApplyProxyEndpoints(models::Config& cfg) {
  if (!GetProxy() || !cfg.Wireguard.Self) return;
  Names names;
  if (!cfg.Wireguard.Servers.empty()) LookUp(names, cfg.Wireguard.Servers.front().Endpoint);
  for (const auto& p : cfg.Wireguard.Peers)
    if (p.IsOnline()) LookUpPeer(names, p);
  std::lock_guard lock(proxyMu);
  if (!runningProxy || proxyListenPort == 0 || !cfg.Wireguard.Self) return;
  const bool selfCloak = cfg.Wireguard.Self->Cloak;
  std::map<std::string, int> wanted;

  if (!cfg.Wireguard.Servers.empty()) {
    auto& hub = cfg.Wireguard.Servers.front();
    if (ValidHostPort(hub.Endpoint)) {
      const std::string resolved = Resolved(names, hub.Endpoint);
      const int port = resolved.empty() ? 0 : runningProxy->RegisterPeer(resolved, selfCloak, hub.GUID, hub.Name, true);
      if (port > 0) {
        {
          std::lock_guard l(hubEndpointMu);
          hubProxyEndpoint = resolved;
        }
        const std::string old = hub.Endpoint;
        hub.Endpoint = Loopback(port);
        logging::Tracef(kArea, "hub: {} -> {} (cloaked={})", old, hub.Endpoint, selfCloak);
        wanted[resolved] = 0;
      }
    }
  }

  CorrelateAutoCreatedPeersLocked(cfg);

  for (auto& p : cfg.Wireguard.Peers) {
    if (!p.IsOnline()) continue;
    if (selfCloak && !p.HasCloak()) {
      p.Endpoint.clear();
      continue;
    }
    auto candidates = BuildPeerCandidatesLocked(cfg, p);
    if (candidates.empty()) {
      if (logging::TraceOn(kArea))
        logging::Tracef(kArea, "peer {}: SKIP (ep={} localEP={})", p.Name, Quote(p.Endpoint), Quote(p.LocalEndpoint));
      p.Endpoint.clear();
      continue;
    }
    const bool cloaked = PeerCloaked(selfCloak, p);
    std::string resolved = Resolved(names, candidates.front());
    const int port =
        resolved.empty() ? 0 : runningProxy->RegisterPeer(resolved, cloaked, p.GUID, p.Name, !p.PublicEndpoint.empty());
    if (port <= 0) {
      logging::Warnf(kArea, "peer {}: RegisterPeer({}) failed", p.Name, resolved.empty() ? candidates.front() : resolved);
      continue;
    }
    runningProxy->UpdatePeerCandidates(p.GUID, candidates);
    BypassDestOf(candidates);
    p.Endpoint = Loopback(port);
    logging::Tracef(kArea, "peer {}: {} -> lo:{} (cloaked={} candidates={})", p.Name, resolved, port, cloaked,
                    candidates.size());
    wanted[resolved] = 0;
  }

  runningProxy->Reconcile(std::move(wanted));
}

std::string UpdateProxyPeerEndpoint(const models::Peer& peer) {
  Names names;
  if (GetProxy()) LookUpPeer(names, peer);
  std::lock_guard lock(proxyMu);
  if (!runningProxy || proxyListenPort == 0) return peer.Endpoint;
  const auto cfgSnapshot = models::GetConfigManager().GetConfigSnapshot();
  const models::Config& cfg = *cfgSnapshot;
  if (!cfg.Wireguard.Self) return {};
  auto candidates = BuildPeerCandidatesLocked(cfg, peer);
  if (candidates.empty()) return {};
  const bool cloaked = PeerCloaked(cfg.Wireguard.Self->Cloak, peer);
  const std::string resolved = Resolved(names, candidates.front());
  if (resolved.empty()) return {};
  const int port = runningProxy->RegisterPeer(resolved, cloaked, peer.GUID, peer.Name, !peer.PublicEndpoint.empty());
  if (port <= 0) return {};
  runningProxy->UpdatePeerCandidates(peer.GUID, candidates);
  BypassDestOf(candidates);
  logging::Debugf(kArea, "signal peer_update: {} -> {} (cloaked={})", peer.Name, resolved, cloaked);
  return Loopback(port);
}

void ClearProxyPeerObservation(const std::string& guid) {
  std::lock_guard lock(proxyMu);
  if (runningProxy) runningProxy->ClearObservedEndpoint(guid);
}

common::Result<int> RePortProxy() {
  std::lock_guard lock(proxyMu);
  if (!runningProxy) return common::Error("proxy not running");
  auto port = runningProxy->RebindPublicPort();
  if (!port.ok()) return port.error();
  proxyListenPort = *port;
  proxyPublicPort = *port;
  RefreshProxyPortInConfigLocked();
  return *port;
}

void SaveProxyState() {
  std::lock_guard lock(proxyMu);
  if (!runningProxy) return;
  SaveProxyStateOf(*runningProxy, *models::GetConfigManager().GetConfigSnapshot());
}

void StopProxy() {
  // The legs are told to stop under proxyMu and joined after it: one inside a dial would hold
  // every reader of the proxy (the signal read loop too) for as long as the dial lasts. The
  // stopped proxy lives on until they are joined, as they still point at it.
  std::function<void()> joinLegs;
  std::shared_ptr<connproxy::Proxy> stopped;
  {
    std::lock_guard lock(proxyMu);
    if (!runningProxy) return;
    const auto hooks = Hooks();
    if (hooks.retireTLSTunnel) joinLegs = hooks.retireTLSTunnel();
    else if (hooks.stopTLSTunnel) hooks.stopTLSTunnel();
    const auto cfgSnapshot = models::GetConfigManager().GetConfigSnapshot();
    const models::Config& cfg = *cfgSnapshot;
    SaveProxyStateOf(*runningProxy, cfg);
    runningProxy->Stop();
    stopped = std::move(runningProxy);
    if (auto st = wireguard::WGCheckPort(cfg); !st.ok())
      logging::Debugf(kArea, "WGCheckPort: {}", st.Message());
    logging::Infof(kArea, "WG port restored to config");
    proxyListenPort = 0;
    proxyPortIntent = 0;
    logging::Infof(kArea, "proxy stopped");
  }
  if (joinLegs) joinLegs();
}

std::shared_ptr<connproxy::Proxy> GetProxy() {
  std::lock_guard lock(proxyMu);
  return runningProxy;
}

int ProxyPort() {
  std::lock_guard lock(proxyMu);
  return proxyListenPort;
}

int ProxyPortUnlocked() { return proxyListenPort.load(); }

int ProxyPublicPort() { return proxyPublicPort.load(); }

std::string HubProxyEndpoint() {
  std::lock_guard lock(hubEndpointMu);
  return hubProxyEndpoint;
}

std::shared_ptr<connproxy::ProbeChannel> GetProxyProbeResults() {
  std::lock_guard lock(proxyMu);
  return probeResults;
}

std::optional<std::map<std::string, std::string>> GetProxyEndpoints() {
  std::lock_guard lock(proxyMu);
  if (!runningProxy) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [port, ep] : runningProxy->PeerEndpoints()) out[std::to_string(port)] = ep;
  return out;
}

std::optional<std::map<std::string, bool>> GetProxyCloaked() {
  std::lock_guard lock(proxyMu);
  if (!runningProxy) return std::nullopt;
  std::map<std::string, bool> out;
  for (const auto& [port, c] : runningProxy->PeerCloaked()) out[std::to_string(port)] = c;
  return out;
}

std::vector<connproxy::PeerStatus> GetProxyPeerInfo() {
  std::lock_guard lock(proxyMu);
  if (!runningProxy) return {};
  return runningProxy->PeerInfoMap();
}

std::optional<ProxyTablesJSON> GetProxyTablesJSON() {
  std::lock_guard lock(proxyMu);
  if (!runningProxy) return std::nullopt;
  models::json::Json endpoints = models::json::Json::object(), cloaked = models::json::Json::object(),
                     info = models::json::Json::array();
  for (const auto& [port, ep] : runningProxy->PeerEndpoints()) endpoints[std::to_string(port)] = ep;
  for (const auto& [port, c] : runningProxy->PeerCloaked()) cloaked[std::to_string(port)] = c;
  for (const auto& st : runningProxy->PeerInfoMap()) info.push_back(models::json::EncodeRecord(st));
  return ProxyTablesJSON{endpoints.dump(), cloaked.dump(), info.dump()};
}

void SetProxyTestSeams(ProxyTestSeams s) {
  std::lock_guard lock(hooksMu);
  seams = std::move(s);
}

void ResetProxyControlForTest() {
  std::lock_guard lock(proxyMu);
  if (runningProxy) runningProxy->Stop();
  runningProxy.reset();
  proxyListenPort = 0;
  proxyPortIntent = 0;
  probeResults.reset();
  proxyPublicPort = 0;
  std::lock_guard l(hubEndpointMu);
  hubProxyEndpoint.clear();
}

}  // namespace lumarest::daemon::datapath
