#include "cmd/lumarest/daemon/connection/tester.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <thread>

#include "cmd/lumarest/daemon/connection/identity.h"
#include "intern/logging/logging.h"
#include "intern/wireguard/host-net-query.h"
#include "pkg/connproxy/packet.h"

namespace lumarest::daemon::connection {

using namespace std::chrono_literals;

namespace {

constexpr auto kMobileHandshakeAge = 240s;

std::string NonceHex(const connproxy::Nonce& n) {
  std::string out;
  for (std::size_t i = 0; i < 8 && i < n.size(); ++i) out += fmt::format("{:02x}", n[i]);
  return out;
}

std::string Clock24(common::TimePoint t, bool seconds) {
  const auto tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &tt);
#else
  gmtime_r(&tt, &tm);
#endif
  return seconds ? fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec)
                 : fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

bool SplitHostPort(const std::string& s, std::string& host, std::string& port) {
  const auto colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == s.size()) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

}  // namespace

std::vector<wireguard::IPNet> DirectList(const models::Peer& peer) {
  std::vector<wireguard::IPNet> out;
  auto add = [&](const std::string& ip) {
    if (auto a = wireguard::IPAddr::Parse(ip)) out.push_back({*a, a->v4 ? 32 : 128});
  };
  add(peer.SecureIP);
  for (const auto& v : peer.VirtualDevices)
    if (!v.SecureIP.empty()) add(v.SecureIP);
  return out;
}

bool handshakeProvesDirect(const models::Peer& peer, common::TimePoint lastHandshake, common::TimePoint now) {
  return peer.NodeType == "Mobile" && lastHandshake != common::TimePoint{} && now - lastHandshake <= kMobileHandshakeAge;
}

std::vector<std::string> localProbeEndpoints(const std::string& lan, const std::string& observed) {
  std::string h1, p1, h2, p2;
  if (SplitHostPort(lan, h1, p1) && SplitHostPort(observed, h2, p2) && h1 == h2 && lan != observed)
    return {lan, observed};
  return {lan};
}

std::vector<wireguard::IPNet> ensureRelaySubnet(const models::Peer& peer, std::vector<wireguard::IPNet> nets,
                                                const std::string& network, bool relayDown,
                                                const std::vector<std::string>& gatewayRoutes) {
  if (!peer.RelayHost || relayDown || network.empty()) return nets;
  for (const auto& n : wireguard::ParseIPList(network)) nets.push_back(n);
  if (peer.NetworkGateway) {
    std::string joined;
    for (const auto& r : gatewayRoutes) joined += (joined.empty() ? "" : ",") + r;
    for (const auto& n : wireguard::ParseIPList(joined)) {
      const auto text = n.String();
      if (std::none_of(nets.begin(), nets.end(), [&](const wireguard::IPNet& x) { return x.String() == text; }))
        nets.push_back(n);
    }
  }
  return nets;
}

// ---------------------------------------------------------------- dispatch

ProbeDispatch::ProbeDispatch(std::shared_ptr<const TesterEnv> env) : env_(std::move(env)) {}
ProbeDispatch::~ProbeDispatch() { Stop(); }

void ProbeDispatch::Stop() {
  loop_.Stop();
  handlers_.Stop();
}

void ProbeDispatch::WaitForHandlersForTest() {
  // Handlers may start counter-tests: wait until none is left.
  while (handlers_.Active() > 0) std::this_thread::sleep_for(1ms);
}

std::shared_ptr<connproxy::ProbeWaiters> ProbeDispatch::Waiters() {
  std::lock_guard lock(mu_);
  return waiters_;
}

void ProbeDispatch::startProbeDispatcher() {
  auto channel = env_->probeResults ? env_->probeResults() : nullptr;
  if (!channel) return;
  std::lock_guard lock(mu_);
  if (waiters_) return;
  waiters_ = connproxy::ProbeWaiters::New(
      [this](const connproxy::ProbeResult& r) {
        if (r.initiator || !r.success || r.guid.empty()) return;
        handlers_.Start("handleInboundProbe", [this, r](std::stop_token) { handleInboundProbe(r); });
      },
      env_->clock);
  loop_.Start("probeDispatcher", [w = waiters_, channel](std::stop_token st) { w->Run(*channel, st); });
}

void ProbeDispatch::handleInboundProbe(const connproxy::ProbeResult& r) {
  auto cfg = env_->configSnapshot();
  if (!cfg) return;
  const auto& peers = cfg->Wireguard.Peers;
  auto it = std::find_if(peers.begin(), peers.end(), [&](const models::Peer& p) { return p.GUID == r.guid; });
  if (it == peers.end() || it->SecureIP.empty()) return;
  const models::Peer peer = *it;
  // A probe proves nothing but that someone knows the GUID, and anyone may answer it from their
  // own address: the address is only a candidate (the proxy keeps it so), and the counter-test,
  // which checks the peer through the tunnel, alone may change its allowed addresses.
  logging::Debugf("conn", "{} - inbound probe from {}: candidate, counter-test decides", peer.Name, r.endpoint);

  auto [state, found] = env_->peerStates->GetPeerState(peer.NodeID);
  if (found && (state.ConnectMethod == models::kStateDirect || state.ConnectMethod == models::kStateLocal)) {
    logging::Tracef("conn", "{} - inbound probe: already {}, skipping counter-probe", peer.Name,
                    models::ConnectionStateString(state.ConnectMethod));
    return;
  }
  const auto now = env_->clock->Now();
  {
    std::lock_guard lock(counterMu_);
    auto at = counterProbeAt_.find(peer.NodeID);
    if (at != counterProbeAt_.end() && now - at->second < env_->timings.counterTestSpacing) return;
    counterProbeAt_[peer.NodeID] = now;
  }
  // The back-off gives way only for a counter-test that will run: at most one per spacing.
  if (found && state.ConnectMethod == models::kStateRelayed &&
      (state.DirectCheckFailed > 0 || state.DirectCheckNext != common::TimePoint{})) {
    const auto left = state.DirectCheckNext > now
                          ? std::chrono::duration_cast<std::chrono::seconds>(state.DirectCheckNext - now)
                          : 0s;
    logging::Debugf("conn", "{} - inbound probe while relayed: backoff reset (was failed={}, next test in {}s)",
                    peer.Name, state.DirectCheckFailed, left.count());
    env_->peerStates->ModifyPeerState(peer.NodeID, [](models::PeerState& s, bool) {
      s.DirectCheckFailed = 0;
      s.DirectCheckNext = {};
    });
  }
  handlers_.Start("counterTest", [this, peer](std::stop_token st) {
    if (!env_->clock->SleepFor(env_->timings.counterTestDelay, st)) return;
    if (env_->probeSinglePeer) env_->probeSinglePeer(peer);
  });
}

// ---------------------------------------------------------------- tester

ConnectivityTester::ConnectivityTester(std::shared_ptr<const TesterEnv> env, std::shared_ptr<ProbeDispatch> dispatch)
    : env_(std::move(env)), dispatch_(std::move(dispatch)) {}

void ConnectivityTester::commit(const models::Peer& peer, const std::vector<wireguard::IPNet>& nets) {
  env_->device->SetAllowedIPs(peer.PublicKey, nets);
}

void ConnectivityTester::settle() { env_->clock->SleepFor(env_->timings.settle, env_->stop); }

common::TimePoint ConnectivityTester::lastHandshake(const models::Peer& peer) {
  auto d = env_->device->GetWgPeer(peer.PublicKey);
  return d ? d->lastHandshake : common::TimePoint{};
}

bool ConnectivityTester::slashIsInPlace(const models::Peer& peer) {
  auto d = env_->device->GetWgPeer(peer.PublicKey);
  if (!d) return false;
  return std::any_of(d->allowed.begin(), d->allowed.end(),
                     [&](const wireguard::IPNet& n) { return n.addr.String() == peer.SecureIP; });
}

std::vector<wireguard::IPNet> ConnectivityTester::ensureRelaySubnet(const models::Peer& peer,
                                                                    std::vector<wireguard::IPNet> nets) {
  auto cfg = env_->configSnapshot();
  if (!cfg) return nets;
  const bool down = env_->relayDown && env_->relayDown(peer.NodeID);
  const auto routes = peer.NetworkGateway && env_->routeIPsForGateway ? env_->routeIPsForGateway(peer)
                                                                      : std::vector<std::string>{};
  return connection::ensureRelaySubnet(peer, std::move(nets), cfg->Wireguard.Network, down, routes);
}

bool ConnectivityTester::isOnLocalNetwork(const models::Peer& peer) {
  if (peer.LocalIP.empty()) return false;
  auto cfg = env_->configSnapshot();
  if (!cfg || !cfg->Wireguard.Self || cfg->Wireguard.Self->LocalIP.empty()) return false;
  if (env_->isTunnelRouted && env_->isTunnelRouted(*cfg, peer.LocalIP)) return false;
  return wireguard::SameRFC1918Class(peer.LocalIP, cfg->Wireguard.Self->LocalIP);
}

TestResult ConnectivityTester::RunTests(const models::Peer& peer) {
  auto proxy = env_->proxy ? env_->proxy() : nullptr;
  if (proxy && peer.HasProbe()) {
    auto [state, found] = env_->peerStates->GetPeerState(peer.NodeID);
    if (found && state.DirectCheckNext != common::TimePoint{} && state.DirectCheckNext > env_->clock->Now()) {
      logging::Debugf("conn", "{} - probe backoff until {}, skipping direct test (failed={})", peer.Name,
                      Clock24(state.DirectCheckNext, true), state.DirectCheckFailed);
      return testCurrentConfig(peer);
    }
    const auto list = DirectList(peer);
    if (isOnLocalNetwork(peer) && !peer.LocalEndpoint.empty() && TestLocalWithProbe(peer, list))
      return {.local = true};
    if (TestDirectWithProbe(peer, list)) return {.direct = true};
    if (peer.PublicEndpoint.empty()) {
      const auto candidates = proxy->GetPeerCandidates(peer.GUID);
      for (std::size_t i = 1; i < candidates.size(); ++i) {
        logging::Debugf("conn", "{} - trying candidate endpoint {}", peer.Name, candidates[i]);
        if (TestDirectWithProbeEndpoint(peer, list, candidates[i])) return {.direct = true};
        logging::Debugf("conn", "{} - candidate endpoint {} failed", peer.Name, candidates[i]);
      }
    }
    if (peer.HasCapability("coprobe") && !suppressCoprobe && env_->identity->SignalConnected() &&
        env_->identity->RequestBilateralTest(peer.NodeID, "probe", 5s)) {
      logging::Debugf("conn", "{} - coordinated probe accepted, re-probing", peer.Name);
      if (probeAllCandidates(peer, list)) return {.direct = true};
    }
    logging::Tracef("conn", "{} - probe failed, skipping bilateral (probe-capable)", peer.Name);
    return testCurrentConfig(peer);
  }

  // Classic route.
  logging::Tracef("conn", "{} - testing current tunnel config", peer.Name);
  bool current = false;
  if (env_->identity->UpdateRemoteHostWithPeer(peer)) {
    if (auto wg = env_->device->GetWgPeer(peer.PublicKey)) {
      current = true;
      if (!peer.LocalEndpoint.empty() && wg->endpoint == peer.LocalEndpoint && wireguard::IsRFC1918(peer.LocalIP)) {
        logging::Tracef("conn", "{} - current local connection working", peer.Name);
        return {.local = true};
      }
      const bool onLan = isOnLocalNetwork(peer);
      if (slashIsInPlace(peer)) {
        logging::Debugf("conn", "{} - current direct connection working", peer.Name);
        if (onLan && env_->identity->UpdateRemoteHostLocal(peer.LocalIP, peer.HostIDPort, peer.GUID, peer.Name)) {
          logging::Tracef("conn", "{} - upgrading direct -> local", peer.Name);
          return {.local = true};
        }
        return {.direct = true};
      }
      logging::Debugf("conn", "{} - current relay connection working", peer.Name);
      if (onLan && env_->identity->UpdateRemoteHostLocal(peer.LocalIP, peer.HostIDPort, peer.GUID, peer.Name)) {
        logging::Tracef("conn", "{} - upgrading relay -> local", peer.Name);
        return {.local = true};
      }
      auto [state, found] = env_->peerStates->GetPeerState(peer.NodeID);
      if (found) {
        if (state.DirectCheckNext != common::TimePoint{} && state.DirectCheckNext > env_->clock->Now()) {
          logging::Tracef("conn", "{} - next direct check at {}, keeping relay", peer.Name,
                          Clock24(state.DirectCheckNext, false));
          return {.relay = true};
        }
        logging::Tracef("conn", "{} - scheduled direct test (attempt {})", peer.Name, state.DirectCheckFailed + 1);
      }
    }
  }
  if (isOnLocalNetwork(peer)) {
    logging::Tracef("conn", "{} - testing local connectivity to {}", peer.Name, peer.LocalIP);
    if (env_->identity->UpdateRemoteHostLocal(peer.LocalIP, peer.HostIDPort, peer.GUID, peer.Name)) {
      logging::Tracef("conn", "{} - local REST test passed", peer.Name);
      return {.local = true, .relay = current};
    }
    logging::Tracef("conn", "{} - not local at {}", peer.Name, peer.LocalIP);
  }
  auto cfg = env_->configSnapshot();
  if (cfg && cfg->Wireguard.Self && cfg->Wireguard.Self->Cloak && !peer.HasCloak()) {
    logging::Debugf("conn", "{} - relay forced (selfCloak + peer v{} no cloak)", peer.Name, peer.Version);
    return {.relay = true};
  }
  logging::Tracef("conn", "{} - testing direct connectivity", peer.Name);
  const auto list = DirectList(peer);
  logging::Tracef("conn", "{} - using bilateral path (caps=\"{}\")", peer.Name, peer.Capabilities);
  if (TestDirectWithBilateral(peer, list)) {
    logging::Tracef("conn", "{} - direct connectivity confirmed", peer.Name);
    return {.direct = true, .relay = current};
  }
  logging::Tracef("conn", "{} - testing relay connectivity", peer.Name);
  const bool relay = TestWithAllowedIPs(peer, {});
  if (!relay) logging::Tracef("conn", "{} - no connectivity", peer.Name);
  return {.relay = relay};
}

TestResult ConnectivityTester::testCurrentConfig(const models::Peer& peer) {
  if (slashIsInPlace(peer)) {
    const auto hs = lastHandshake(peer);
    if (handshakeProvesDirect(peer, hs, env_->clock->Now())) return {.direct = true};
    if (env_->identity->UpdateRemoteHostWithPeer(peer)) return {.direct = true};
    if (hs == common::TimePoint{}) {
      logging::Debugf("conn", "{} - /32 set, tunnel not ready (wg hs=never), retrying after settle", peer.Name);
      env_->identity->TunnelPing(peer.SecureIP);
      settle();
      if (env_->identity->UpdateRemoteHostWithPeer(peer)) return {.direct = true};
    }
    logging::Debugf("conn", "{} - direct broken with /32 (handshake stale), reverting to relay", peer.Name);
    commit(peer, ensureRelaySubnet(peer, {}));
  }
  return {.relay = peer.IsOnline()};
}

bool ConnectivityTester::TestLocalWithProbe(const models::Peer& peer, const std::vector<wireguard::IPNet>& allowed) {
  if (env_->stop.stop_requested()) return false;
  auto proxy = env_->proxy ? env_->proxy() : nullptr;
  if (!proxy) return false;
  const auto endpoints = localProbeEndpoints(peer.LocalEndpoint, proxy->GetObservedEndpoint(peer.GUID));
  dispatch_->startProbeDispatcher();
  auto waiters = dispatch_->Waiters();
  if (!waiters) return false;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const auto& ep = endpoints[static_cast<std::size_t>(attempt - 1) % endpoints.size()];
    const auto nonce = connproxy::GenerateNonce();
    auto w = waiters->Register(nonce);
    logging::Tracef("conn", "{} - probe local: sending to {} (nonce={}, attempt {})", peer.Name, ep, NonceHex(nonce),
                    attempt);
    if (auto st = proxy->SendProbe(ep, nonce, peer.GUID); !st.ok()) {
      logging::Debugf("conn", "{} - probe local: send failed: {}", peer.Name, st.Message());
      w->Cancel();
      return false;
    }
    auto [r, got] = w->Wait(env_->timings.localProbeWait);
    if (!got) continue;
    if (!r.success || r.guid != peer.GUID) return false;
    logging::Debugf("conn", "{} - probe: local confirmed (rtt={}ms), committing /32", peer.Name,
                    std::chrono::duration_cast<std::chrono::milliseconds>(r.rtt).count());
    commit(peer, ensureRelaySubnet(peer, allowed));
    return true;
  }
  logging::Debugf("conn", "{} - probe local: timeout (3 attempts)", peer.Name);
  return false;
}

bool ConnectivityTester::TestDirectWithProbe(const models::Peer& peer, const std::vector<wireguard::IPNet>& allowed) {
  if (env_->stop.stop_requested()) return false;
  auto proxy = env_->proxy ? env_->proxy() : nullptr;
  if (!proxy) return false;
  const auto candidates = proxy->GetPeerCandidates(peer.GUID);
  const std::string target = !candidates.empty() ? candidates.front() : proxy->GetEndpointByGUID(peer.GUID);
  if (target.empty()) {
    logging::Debugf("conn", "{} - probe: no endpoint in proxy for GUID {}", peer.Name, peer.GUID);
    return false;
  }
  dispatch_->startProbeDispatcher();
  auto waiters = dispatch_->Waiters();
  if (!waiters) return false;
  const auto nonce = connproxy::GenerateNonce();
  auto w = waiters->Register(nonce);
  logging::Tracef("conn", "{} - probe: sending to {} (nonce={})", peer.Name, target, NonceHex(nonce));
  if (auto st = proxy->SendProbe(target, nonce, peer.GUID); !st.ok()) {
    logging::Debugf("conn", "{} - probe: send failed: {}", peer.Name, st.Message());
    w->Cancel();
    return false;
  }
  auto [r, got] = w->Wait(env_->timings.probeWait);
  if (!got) {
    logging::Debugf("conn", "{} - probe: timeout (no pong from {})", peer.Name, target);
    return false;
  }
  if (!r.success) {
    logging::Debugf("conn", "{} - probe: failed from {}", peer.Name, target);
    return false;
  }
  if (r.guid != peer.GUID) {
    logging::Debugf("conn", "{} - probe: GUID mismatch (got {}, want {}) - likely shared NAT", peer.Name, r.guid,
                    peer.GUID);
    return false;
  }
  if (slashIsInPlace(peer)) {
    const auto hs = lastHandshake(peer);
    const auto now = env_->clock->Now();
    if (handshakeProvesDirect(peer, hs, now)) {
      logging::Debugf("conn", "{} - probe ok, handshake fresh ({}s ago), keeping direct", peer.Name,
                      std::chrono::duration_cast<std::chrono::seconds>(now - hs).count());
      return true;
    }
    if (env_->identity->UpdateRemoteHostWithPeer(peer)) {
      logging::Debugf("conn", "{} - probe + tunnel test passed (existing /32)", peer.Name);
      return true;
    }
    logging::Debugf("conn", "{} - probe ok but handshake stale and tunnel test failed (existing /32)", peer.Name);
    return false;
  }
  logging::Debugf("conn", "{} - probe: direct confirmed (rtt={}ms), committing /32", peer.Name,
                  std::chrono::duration_cast<std::chrono::milliseconds>(r.rtt).count());
  commit(peer, ensureRelaySubnet(peer, allowed));
  env_->identity->TunnelPing(peer.SecureIP);
  settle();
  if (env_->identity->UpdateRemoteHostWithPeer(peer)) {
    logging::Debugf("conn", "{} - probe + tunnel test passed", peer.Name);
    return true;
  }
  logging::Debugf("conn", "{} - probe passed, tunnel not ready (wg hs={}), retrying after settle", peer.Name,
                  env_->device->LastHandshakeAge(peer.PublicKey));
  settle();
  if (env_->identity->UpdateRemoteHostWithPeer(peer)) {
    logging::Debugf("conn", "{} - probe + tunnel test passed (retry)", peer.Name);
    return true;
  }
  logging::Debugf("conn", "{} - probe passed but tunnel still not ready after retry (wg hs={})", peer.Name,
                  env_->device->LastHandshakeAge(peer.PublicKey));
  return false;
}

bool ConnectivityTester::TestDirectWithProbeEndpoint(const models::Peer& peer,
                                                     const std::vector<wireguard::IPNet>& allowed,
                                                     const std::string& endpoint) {
  if (env_->stop.stop_requested()) return false;
  auto proxy = env_->proxy ? env_->proxy() : nullptr;
  if (!proxy) return false;
  dispatch_->startProbeDispatcher();
  auto waiters = dispatch_->Waiters();
  if (!waiters) return false;
  const auto nonce = connproxy::GenerateNonce();
  auto w = waiters->Register(nonce);
  logging::Tracef("conn", "{} - probe: sending to server endpoint {} (nonce={})", peer.Name, endpoint, NonceHex(nonce));
  if (auto st = proxy->SendProbe(endpoint, nonce, peer.GUID); !st.ok()) {
    logging::Debugf("conn", "{} - probe: send to {} failed: {}", peer.Name, endpoint, st.Message());
    w->Cancel();
    return false;
  }
  auto [r, got] = w->Wait(env_->timings.probeWait);
  if (!got) {
    logging::Debugf("conn", "{} - probe: timeout (no pong from server endpoint {})", peer.Name, endpoint);
    return false;
  }
  if (!r.success || r.guid != peer.GUID) return false;
  logging::Debugf("conn", "{} - probe: server endpoint {} confirmed from {} (rtt={}ms), roaming", peer.Name, endpoint,
                  r.endpoint, std::chrono::duration_cast<std::chrono::milliseconds>(r.rtt).count());
  if (!wireguard::UdpEndpoint::Parse(r.endpoint)) {
    logging::Warnf("conn", "{} - probe: resolve {}: not an address and port", peer.Name, r.endpoint);
    return false;
  }
  proxy->RoamPeer(peer.GUID, r.endpoint);
  commit(peer, ensureRelaySubnet(peer, allowed));
  env_->identity->TunnelPing(peer.SecureIP);
  settle();
  if (env_->identity->UpdateRemoteHostWithPeer(peer)) {
    logging::Debugf("conn", "{} - probe: server endpoint + tunnel test passed", peer.Name);
    return true;
  }
  logging::Debugf("conn", "{} - probe: endpoint confirmed, tunnel not ready (wg hs={}), retrying after settle",
                  peer.Name, env_->device->LastHandshakeAge(peer.PublicKey));
  settle();
  if (env_->identity->UpdateRemoteHostWithPeer(peer)) {
    logging::Debugf("conn", "{} - probe: server endpoint + tunnel test passed (retry)", peer.Name);
    return true;
  }
  logging::Debugf("conn", "{} - probe: endpoint confirmed but tunnel still not ready after retry (wg hs={})", peer.Name,
                  env_->device->LastHandshakeAge(peer.PublicKey));
  return false;
}

bool ConnectivityTester::probeAllCandidates(const models::Peer& peer, const std::vector<wireguard::IPNet>& allowed) {
  if (TestDirectWithProbe(peer, allowed)) return true;
  auto proxy = env_->proxy ? env_->proxy() : nullptr;
  if (!peer.PublicEndpoint.empty() || !proxy) return false;
  const auto candidates = proxy->GetPeerCandidates(peer.GUID);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    logging::Debugf("conn", "{} - coordinated probe: trying candidate {}", peer.Name, candidates[i]);
    if (TestDirectWithProbeEndpoint(peer, allowed, candidates[i])) return true;
  }
  return false;
}

bool ConnectivityTester::TestDirectWithBilateral(const models::Peer& peer, const std::vector<wireguard::IPNet>& allowed) {
  if (!isBilateralCapable(peer)) {
    logging::Tracef("conn", "{} - peer doesn't support bilateral, using unilateral test", peer.Name);
    return TestWithAllowedIPs(peer, allowed);
  }
  logging::Tracef("conn", "{} - coordinating bilateral direct test", peer.Name);
  const bool coordinated = env_->identity->coordWithPeer("direct", 10, peer);
  if (!coordinated) logging::Debugf("conn", "{} - bilateral coordination failed, using unilateral test", peer.Name);
  commit(peer, allowed);
  env_->identity->TunnelPing(peer.SecureIP);
  env_->clock->SleepFor(coordinated ? env_->timings.coordinatedWait : env_->timings.uncoordinatedWait, env_->stop);
  const bool passed = env_->identity->UpdateRemoteHostWithPeer(peer);
  if (!passed || !coordinated) return passed;
  if (!env_->identity->notifyTestSuccess("direct", peer)) {
    logging::Debugf("conn", "{} - peer did not confirm direct test", peer.Name);
    return false;
  }
  logging::Tracef("conn", "{} - bilateral direct test succeeded, peer confirmed", peer.Name);
  return true;
}

bool ConnectivityTester::TestWithAllowedIPs(const models::Peer& peer, const std::vector<wireguard::IPNet>& allowed) {
  commit(peer, allowed);
  if (!allowed.empty()) env_->identity->TunnelPing(peer.SecureIP);
  return env_->identity->UpdateRemoteHostWithPeer(peer);
}

}  // namespace lumarest::daemon::connection
