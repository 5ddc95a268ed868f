#include "cmd/lumarest/daemon/connection/peer-tests.h"

#include <algorithm>
#include <mutex>

#include "cmd/lumarest/daemon/connection/connection-config.h"
#include "cmd/lumarest/daemon/connection/identity.h"
#include "cmd/lumarest/daemon/connection/special-peers.h"
#include "cmd/lumarest/daemon/connection/tester.h"
#include "cmd/lumarest/daemon/datapath/port-roll.h"
#include "cmd/lumarest/daemon/datapath/proxy-control.h"
#include "cmd/lumarest/daemon/download/config-apply.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/wireguard/device-ops.h"
#include "intern/wireguard/peer-cache.h"
#include "pkg/connproxy/proxy.h"

namespace lumarest::daemon::signalling {

namespace {

using connection::DevicePeerView;

class ProxyAdapter : public connection::TesterProxy {
 public:
  explicit ProxyAdapter(std::shared_ptr<connproxy::Proxy> p) : p_(std::move(p)) {}
  std::vector<std::string> GetPeerCandidates(const std::string& guid) override { return FlatPeerCandidates(*p_, guid); }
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

using ExitLink = std::stop_callback<std::function<void()>>;

std::mutex envMu;
ConnectionHooks hooks;
std::shared_ptr<connection::TesterEnv> env;
std::shared_ptr<connection::ProbeDispatch> dispatch;
// Stopped by the shutdown or the service's exit; a new start brings a fresh one.
std::stop_source testsStop;
std::unique_ptr<ExitLink> exitLink;

// Made on first use with the hooks of that moment.
std::pair<std::shared_ptr<const connection::TesterEnv>, std::shared_ptr<connection::ProbeDispatch>> Env() {
  std::lock_guard lock(envMu);
  if (!env) {
    auto e = std::make_shared<connection::TesterEnv>();
    e->clock = common::RealClock();
    e->configSnapshot = [] { return models::GetConfigSnapshot(); };
    e->peerStates = &models::GetPeerStateManager();
    e->proxy = AgentTesterProxy;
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
    e->stop = testsStop.get_token();
    env = e;
    dispatch = std::make_shared<connection::ProbeDispatch>(e);
  }
  return {env, dispatch};
}

std::optional<wireguard::DevicePeer> Found(common::Result<wireguard::DevicePeer> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::unique_ptr<connection::ConnectionOrchestrator> MakeOrchestrator(models::PeerStateManager& store,
                                                                     const ConnectivityTester& options,
                                                                     const std::string& wgInterface) {
  auto [e, disp] = Env();
  auto tester = std::make_shared<connection::ConnectivityTester>(e, disp);
  tester->timeout = options.timeout;
  tester->suppressCoprobe = options.suppressCoprobe;
  connection::WireGuardConfigurator::Deps cdeps;
  cdeps.relayHostRouteIPs = [](const models::Peer& p) { return GetRouteIPsForGateway(p); };
  auto configurator = std::make_shared<connection::WireGuardConfigurator>(wgInterface, cdeps);

  connection::OrchestratorDeps d;
  d.clock = e->clock;
  d.stateManager = &store;
  d.runTests = [tester](const models::Peer& p) { return tester->RunTests(p); };
  d.applyState = [configurator](const models::Peer& p, models::ConnectionState s, const std::vector<std::string>& r) {
    return configurator->ApplyState(p, s, r);
  };
  d.handleSpecialPeer = HandleSpecialPeer;
  d.configSnapshot = e->configSnapshot;
  d.cachedPeer = [](const std::string& key) { return Found(wireguard::GetWgPeerCacheManager().GetWgPeerCached(key)); };
  d.devicePeer = [wgInterface](const std::string& key) { return Found(wireguard::GetPeer(wgInterface, key)); };
  d.setAllowedIPs = [wgInterface](const std::string& key, const std::vector<wireguard::IPNet>& nets) {
    return wireguard::SetAllowedIPs(wgInterface, key, nets);
  };
  d.resetPortRollBackoff = datapath::ResetPortRollBackoff;
  d.disarmPortRoll = datapath::DisarmPortRoll;
  d.sendTunnelPing = [identity = e->identity](const std::string& a) { identity->TunnelPing(a); };
  d.stop = e->stop;
  return std::make_unique<connection::ConnectionOrchestrator>(std::move(d));
}

// A retired dispatcher's results never come: its waits end now rather than at their time-outs.
void StopDispatch(connection::ProbeDispatch& d) {
  if (auto waiters = d.Waiters()) waiters->Stop();
  d.Stop();
}

std::shared_ptr<connection::CheckLists> ProcessLists() {
  static auto lists = std::make_shared<connection::CheckLists>();
  return lists;
}

}  // namespace

void SetConnectionHooks(ConnectionHooks h) {
  std::shared_ptr<connection::ProbeDispatch> old;
  {
    std::lock_guard lock(envMu);
    exitLink.reset();
    hooks = std::move(h);
    testsStop = std::stop_source();
    if (hooks.Exit.stop_possible())
      exitLink = std::make_unique<ExitLink>(hooks.Exit, std::function<void()>([s = testsStop] () mutable {
                                              s.request_stop();
                                            }));
    // The next test builds its environment with these.
    env.reset();
    old = std::move(dispatch);
  }
  if (old) StopDispatch(*old);
}

void ShutdownConnectionTests() {
  std::shared_ptr<connection::ProbeDispatch> d;
  {
    std::lock_guard lock(envMu);
    testsStop.request_stop();
    exitLink.reset();
    d = std::move(dispatch);
    env.reset();
  }
  if (d) StopDispatch(*d);
}

std::shared_ptr<connection::TesterProxy> AgentTesterProxy() {
  auto p = datapath::GetProxy();
  return p ? std::make_shared<ProxyAdapter>(p) : nullptr;
}

std::shared_ptr<connproxy::ProbeWaiters> AgentProbeWaiters() {
  auto [e, d] = Env();
  d->startProbeDispatcher();
  return d->Waiters();
}

std::unique_ptr<connection::ConnectionOrchestrator> NewConnectionOrchestrator(models::PeerStateManager& store,
                                                                              const ConnectivityTester& options) {
  return MakeOrchestrator(store, options, config::WgInterface());
}

void TestPeerConnection(const ConnectivityTester& options, const std::string& wgInterface, const models::Peer& peer) {
  MakeOrchestrator(models::GetPeerStateManager(), options, wgInterface)->TestPeerConnection(peer);
}

void ConnectionCheck(const std::shared_ptr<const models::Config>& cfg, bool firstSyncAfterTunnelStart) {
  auto& store = models::GetPeerStateManager();
  connection::CheckDeps d;
  d.stateManager = &store;
  d.testAllPeers = [&store](const std::vector<const models::Peer*>& peers) {
    NewConnectionOrchestrator(store)->TestAllPeers(peers);
  };
  d.setAllowedIPs = [](const std::string& key, const std::vector<wireguard::IPNet>& nets) {
    return wireguard::SetAllowedIPs(config::WgInterface(), key, nets);
  };
  d.updatePeerAllowedIPs = [](const std::string& nodeID, const std::string& text) {
    return models::GetConfigManager().UpdatePeerAllowedIPs(nodeID, text);
  };
  d.clearPortRollState = datapath::ClearPortRollState;
  d.routeIPsForGateway = [](const models::Peer& p) { return GetRouteIPsForGateway(p); };
  connection::ConnectionChecker(std::move(d), ProcessLists()).ConnectionCheck(cfg, firstSyncAfterTunnelStart);
}

connection::PeerList RelayHosts() {
  auto lists = ProcessLists();
  std::lock_guard lock(lists->mu);
  return lists->relayHosts;
}

void ProbeSinglePeerFromSignal(const models::Peer& peer, const SignalProbeDeps& deps) {
  deps.test(peer);
  deps.save();
  for (int retry = 1; retry <= kSignalProbeRetries && !deps.isDirect(peer.NodeID); ++retry) {
    if (!deps.clock->SleepFor(kSignalProbeRetrySpacing, deps.stop)) return;
    auto current = deps.currentPeer(peer.NodeID);
    if (!current) return;
    deps.test(*current);
    deps.save();
    if (deps.isDirect(peer.NodeID)) {
      logging::Debugf("signal", "peer_update: {} direct on retry {}", peer.Name, retry);
      return;
    }
  }
  logging::Debugf("signal", "peer_update: {} probe complete", peer.Name);
}

SignalProbeDeps AgentSignalProbeDeps(std::shared_ptr<common::Clock> clock, std::stop_token exit) {
  SignalProbeDeps d;
  d.clock = clock ? std::move(clock) : common::RealClock();
  d.stop = std::move(exit);
  d.test = [](const models::Peer& p) {
    TestPeerConnection(ConnectivityTester{.timeout = std::chrono::seconds(2)}, config::WgInterface(), p);
  };
  d.save = [] { models::GetPeerStateManager().Save(); };
  d.isDirect = [](const std::string& nodeID) {
    auto [state, found] = models::GetPeerStateManager().GetPeerState(nodeID);
    return found && state.ConnectMethod == models::kStateDirect;
  };
  d.currentPeer = [](const std::string& nodeID) -> std::optional<models::Peer> {
    const auto cfgSnapshot = models::GetConfigSnapshot();
    const models::Config& cfg = *cfgSnapshot;
    auto it = std::find_if(cfg.Wireguard.Peers.begin(), cfg.Wireguard.Peers.end(),
                           [&](const models::Peer& p) { return p.NodeID == nodeID; });
    if (it == cfg.Wireguard.Peers.end()) return std::nullopt;
    return *it;
  };
  return d;
}

}  // namespace lumarest::daemon::signalling
