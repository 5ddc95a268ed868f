#include "cmd/lumarest/daemon/connection/peer-tests.h"

#include <mutex>

#include "cmd/lumarest/daemon/connection/connection-config.h"
#include "cmd/lumarest/daemon/connection/identity.h"
#include "cmd/lumarest/daemon/connection/tester.h"
#include "cmd/lumarest/daemon/datapath/proxy-control.h"
#include "cmd/lumarest/daemon/download/config-apply.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/wireguard/device-ops.h"
#include "pkg/connproxy/proxy.h"

namespace lumarest::daemon::signalling {

namespace {

using connection::DevicePeerView;

class ProxyAdapter : public connection::TesterProxy {
 public:
  explicit ProxyAdapter(std::shared_ptr<connproxy::Proxy> p) : p_(std::move(p)) {}
  std::vector<std::string> GetPeerCandidates(const std::string& guid) override {
    auto [first, rest] = p_->GetPeerCandidates(guid);
    std::vector<std::string> out;
    if (!first.empty()) out.push_back(first);
    for (auto& r : rest)
      if (r != first) out.push_back(r);
    return out;
  }
  std::string GetEndpointByGUID(const std::string& guid) override { return p_->GetEndpointByGUID(guid); }
  std::string GetObservedEndpoint(const std::string& guid) override { return p_->GetObservedEndpoint(guid); }
  common::Status SendProbe(const std::string& address, const connproxy::Nonce& nonce, const std::string& guid) override {
    return p_->SendProbe(address, nonce, guid);
  }
  void RoamPeer(const std::string& guid, const std::string& address) override { p_->RoamPeer(guid, address); }

 private:
  std::shared_ptr<connproxy::Proxy> p_;
};

class DeviceAdapter : public connection::TesterDevice {
 public:
  std::optional<DevicePeerView> GetWgPeer(const std::string& key) override {
    auto d = wireguard::GetPeer(config::WgInterface(), key);
    if (!d) return std::nullopt;
    return DevicePeerView{d->Endpoint ? d->Endpoint->String() : "", d->AllowedIPs, d->LastHandshakeTime};
  }
  std::string LastHandshakeAge(const std::string& key) override {
    return wireguard::LastHandshakeAge(config::WgInterface(), key);
  }
  void SetAllowedIPs(const std::string& key, const std::vector<wireguard::IPNet>& nets) override {
    if (auto st = wireguard::SetAllowedIPs(config::WgInterface(), key, nets); !st.ok())
      logging::Errorf("conn", "SetAllowedIPs {} failed: {}", key.substr(0, 8), st.Message());
  }
  void AddAllowedIPsQuiet(const std::string& key, const std::vector<wireguard::IPNet>& nets) override {
    if (auto st = wireguard::AddAllowedIPsQuiet(config::WgInterface(), key, nets); !st.ok())
      logging::Errorf("conn", "AddAllowedIPsQuiet {} failed: {}", key.substr(0, 8), st.Message());
  }
};

class IdentityAdapter : public connection::TesterIdentity {
 public:
  explicit IdentityAdapter(connection::IdentityDeps deps) : checks_(std::move(deps)) {}
  bool UpdateRemoteHostWithPeer(const models::Peer& p) override { return checks_.UpdateRemoteHostWithPeer(p); }
  bool UpdateRemoteHostLocal(const std::string& a, std::int64_t port, const std::string& g, const std::string& n) override {
    return checks_.UpdateRemoteHostLocal(a, port > 0 ? port : 51820, g, n);
  }
  bool coordWithPeer(const std::string& t, std::int64_t d, const models::Peer& p) override {
    return checks_.coordWithPeer(t, d, p);
  }
  bool notifyTestSuccess(const std::string& t, const models::Peer& p) override { return checks_.notifyTestSuccess(t, p); }
  bool SignalConnected() override { return checks_.SignalConnected(); }
  bool RequestBilateralTest(const std::string& n, const std::string& t, std::chrono::milliseconds to) override {
    return checks_.RequestBilateralTest(n, t, to);
  }
  void TunnelPing(const std::string& a) override { checks_.TunnelPing(a); }

 private:
  connection::IdentityChecks checks_;
};

std::mutex envMu;
ConnectionHooks hooks;
std::shared_ptr<connection::TesterEnv> env;
std::shared_ptr<connection::ProbeDispatch> dispatch;

// Made on first use with the hooks of that moment.
std::pair<std::shared_ptr<const connection::TesterEnv>, std::shared_ptr<connection::ProbeDispatch>> Env() {
  std::lock_guard lock(envMu);
  if (!env) {
    auto e = std::make_shared<connection::TesterEnv>();
    e->clock = common::RealClock();
    e->configCopy = [] { return std::optional<models::Config>(models::GetConfigCopy()); };
    e->peerStates = &models::GetPeerStateManager();
    e->proxy = []() -> std::shared_ptr<connection::TesterProxy> {
      auto p = datapath::GetProxy();
      return p ? std::make_shared<ProxyAdapter>(p) : nullptr;
    };
    e->device = std::make_shared<DeviceAdapter>();
    connection::IdentityDeps d;
    d.signalConnected = hooks.SignalConnected;
    d.requestBilateralTest = hooks.RequestBilateralTest;
    d.notifyTestSuccess = hooks.NotifyTestSuccess;
    d.tunnelPing = hooks.TunnelPing;
    e->identity = std::make_shared<IdentityAdapter>(std::move(d));
    e->probeResults = [] { return datapath::GetProxyProbeResults(); };
    e->probeSinglePeer = hooks.ProbeSinglePeer;
    e->routeIPsForGateway = [](const models::Peer& p) { return GetRouteIPsForGateway(p); };
    e->isTunnelRouted = datapath::IsTunnelRouted;
    e->relayDown = models::RelayDown;
    env = e;
    dispatch = std::make_shared<connection::ProbeDispatch>(e);
  }
  return {env, dispatch};
}

}  // namespace

void SetConnectionHooks(ConnectionHooks h) {
  std::lock_guard lock(envMu);
  hooks = std::move(h);
  // The next test builds its environment with these.
  env.reset();
  if (dispatch) dispatch->Stop();
  dispatch.reset();
}

void ShutdownConnectionTests() {
  std::shared_ptr<connection::ProbeDispatch> d;
  {
    std::lock_guard lock(envMu);
    d = std::move(dispatch);
    env.reset();
  }
  if (d) d->Stop();
}

void TestPeerConnection(const ConnectivityTester& options, const std::string& wgInterface, const models::Peer& peer) {
  // Without a GUID nothing that answers can prove to be this peer: a test would only take its
  // routes away.
  if (peer.GUID.empty()) {
    logging::Debugf("conn", "{} - no GUID, connection test skipped", peer.Name);
    return;
  }
  auto [e, d] = Env();
  connection::ConnectivityTester tester(e, d);
  tester.timeout = options.timeout;
  tester.suppressCoprobe = options.suppressCoprobe;
  const auto r = tester.RunTests(peer);
  const models::ConnectionState state = r.local    ? models::kStateLocal
                                        : r.direct ? models::kStateDirect
                                        : r.relay  ? models::kStateRelayed
                                                   : models::kStateDead;
  const bool probeRoute = peer.HasProbe() && e->proxy() != nullptr;
  e->peerStates->ModifyPeerState(peer.NodeID, [&](models::PeerState& s, bool) {
    if (s.ConnectMethod != state) {
      s.ConnectMethodPrev = s.ConnectMethod;
      s.StateChangedAt = e->clock->Now();
    }
    s.ConnectMethod = state;
    s.ConnectStr = std::string(models::ConnectionStateLabel(state));
    if (s.GUID.empty()) s.GUID = peer.GUID;
    const bool ok = r.local || r.direct;
    if (probeRoute)
      s.SetDirectCheckProbe(ok, e->clock.get());
    else
      s.SetDirectCheck(ok, e->clock.get());
  });
  logging::Debugf("conn", "{} - connection test: {}", peer.Name, models::ConnectionStateString(state));
  auto cfg = e->configCopy();
  const auto routes = peer.NetworkGateway && cfg ? GetRouteIPsForGateway(peer, cfg->Routes) : std::vector<std::string>{};
  connection::WireGuardConfigurator::Deps deps;
  deps.relayHostRouteIPs = [](const models::Peer& p) { return GetRouteIPsForGateway(p); };
  connection::WireGuardConfigurator configurator(wgInterface, deps);
  (void)configurator.ApplyState(peer, state, routes);
}

void ConnectionCheck(const models::Config& cfg) {
  const ConnectivityTester options;
  for (const auto& peer : cfg.Wireguard.Peers) {
    if (!peer.IsOnline() || peer.NodeType == "Server") continue;
    TestPeerConnection(options, config::WgInterface(), peer);
  }
  models::GetPeerStateManager().Save();
}

}  // namespace lumarest::daemon::signalling
