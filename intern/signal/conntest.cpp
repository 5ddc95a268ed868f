// The two-sided connection test: the responder runs on the read loop, the initiator on the
// tester's task, and they meet through one pending queue per peer.
#include <fmt/chrono.h>

#include <algorithm>

#include "intern/common/quote.h"
#include "intern/logging/logging.h"
#include "intern/signal/signal.h"

namespace lumarest::signal {

namespace {
constexpr std::string_view kArea = "conn";

std::string OwnEndpoint(const models::Config& cfg) {
  if (!cfg.Wireguard.Self) return {};
  return !cfg.Wireguard.Self->PublicEndpoint.empty() ? cfg.Wireguard.Self->PublicEndpoint : cfg.Wireguard.Self->Endpoint;
}
}  // namespace

common::Status SignalService::sendConnTestSignal(const std::string& to, const std::string& type,
                                                 const std::string& testType, const std::string& reason) {
  auto cfg = env_.configCopy ? env_.configCopy() : std::nullopt;
  if (!cfg) return common::Error("config unavailable");
  Signal s{.Type = type, .TestType = testType, .GUID = cfg->GUID, .Endpoint = OwnEndpoint(*cfg), .Reason = reason};
  return SendRawViaDaemon(to, EncodeSignal(s), "");
}

std::shared_ptr<common::Channel<Signal>> SignalService::registerPending(const std::string& nodeID) {
  auto q = std::make_shared<common::Channel<Signal>>(1);
  std::lock_guard lock(pendingMu_);
  pendingTests_[nodeID] = q;
  return q;
}

void SignalService::unregisterPending(const std::string& nodeID, const std::shared_ptr<common::Channel<Signal>>&) {
  // Whichever exchange ends first removes the entry.
  std::lock_guard lock(pendingMu_);
  pendingTests_.erase(nodeID);
}

bool SignalService::hasPending(const std::string& nodeID) {
  std::lock_guard lock(pendingMu_);
  return pendingTests_.count(nodeID) != 0;
}

void SignalService::notifyPendingTest(const std::string& from, const Signal& s) {
  std::lock_guard lock(pendingMu_);
  if (auto it = pendingTests_.find(from); it != pendingTests_.end()) it->second->TrySend(s);
}

void SignalService::handleConnTestSignal(const std::string& from, const Signal& s) {
  const auto admitted = relayLog_.Admit(from);
  if (admitted)
    logging::Debugf(kArea, "ConnTest {} from {} (testType={}, listenPort={}){}", s.Type, from, s.TestType, s.ListenPort,
                    logging::SourceLimiter::HeldBackNote(*admitted));
  if (s.Type == "request") {
    handleConnTestRequest(from, s, admitted.has_value());
  } else if (s.Type == "success") {
    handleConnTestSuccess(from, s);
  } else if (s.Type == "accept" || s.Type == "reject" || s.Type == "confirm") {
    notifyPendingTest(from, s);
  } else if (s.Type == "abort") {
    handleConnTestAbort(from, s);
  }
}

void SignalService::handleConnTestRequest(const std::string& from, const Signal& s, bool loud) {
  const auto reject = [&](const std::string& reason) { (void)sendConnTestSignal(from, "reject", s.TestType, reason); };
  if (loud) logging::Debugf(kArea, "ConnTest request from {} ({})", from, s.TestType);
  auto cfg = env_.configCopy ? env_.configCopy() : std::nullopt;
  if (!cfg) {
    logging::Tracef(kArea, "ConnTest reject {}: config unavailable", from);
    return;
  }
  if (cfg->Wireguard.Self && cfg->Wireguard.Self->RelayHost) {
    logging::Debugf(kArea, "ConnTest reject {}: self is relay host", from);
    reject("relay host");
    return;
  }
  if (hasPending(from)) logging::Tracef(kArea, "ConnTest collision with {}: responding to both requests", from);
  auto peer = env_.getPeer ? env_.getPeer(from) : std::nullopt;
  if (!peer) {
    if (loud) logging::Warnf(kArea, "ConnTest reject {}: unknown peer", from);
    reject("unknown peer");
    return;
  }
  if (s.GUID != peer->GUID) {
    if (loud) logging::Warnf(kArea, "ConnTest reject {}: GUID mismatch (expected {}, got {})", from, peer->GUID, s.GUID);
    reject("GUID mismatch");
    return;
  }
  if (s.TestType == "probe") {
    handleCoordinatedProbe(from, *peer);
    return;
  }
  auto* modes = env_.testModes;
  if (modes) {
    if (auto mode = modes->GetTestMode(from)) {
      logging::Tracef(kArea, "ConnTest re-accept {} (already in {} mode)", from, mode->TestType);
      (void)sendConnTestSignal(from, "accept", s.TestType, "");
      return;
    }
  }
  if (!s.Endpoint.empty()) {
    updatePeerEndpoint(*peer, s.Endpoint);
  } else if (s.ListenPort != 0) {  // 0: left out
    updatePeerEndpointFromListenPort(*peer, s.ListenPort);
  }
  if (peer->HasProbe()) {
    logging::Debugf(kArea, "ConnTest reject {}: probe-capable (use probe instead)", from);
    reject("probe-capable");
    return;
  }
  if (cfg->Wireguard.Self && cfg->Wireguard.Self->Cloak && !peer->HasCloak()) {
    logging::Debugf(kArea, "ConnTest reject {}: cloak-incompatible (selfCloak + peer v{})", from, peer->Version);
    reject("cloak-incompatible");
    return;
  }
  if (peer->RelayHost) {
    logging::Debugf(kArea, "ConnTest reject {}: relay host (never bilateral-test)", from);
    reject("relay host");
    return;
  }
  auto [state, found] = env_.getPeerState ? env_.getPeerState(from) : std::pair<models::PeerState, bool>{};
  if (found && state.IsActiveRelay) {
    logging::Debugf(kArea, "ConnTest reject {}: active relay (never bilateral-test)", from);
    reject("active relay");
    return;
  }
  if (found && state.DirectCheckNext != models::Time{} && state.DirectCheckNext > clock_->Now()) {
    logging::Debugf(kArea, "ConnTest reject {}: direct backoff until {:%H:%M} (failed {})", from,
                    std::chrono::floor<std::chrono::seconds>(state.DirectCheckNext), state.DirectCheckFailed);
    reject("backoff");
    return;
  }
  if (!AcceptBilateralTest(*peer, s.TestType, kTestModeSeconds.count(), s.VDevIPs)) {
    logging::Tracef(kArea, "ConnTest reject {}: AcceptBilateralTest failed", from);
    reject("failed to configure");
    return;
  }
  tunnelPing(peer->SecureIP);
  logging::Debugf(kArea, "ConnTest accept {}", from);
  (void)sendConnTestSignal(from, "accept", s.TestType, "");
}

bool SignalService::AcceptBilateralTest(const models::Peer& peer, const std::string& testType, std::int64_t seconds,
                                        const std::string& extraIPs) {
  auto cfg = env_.configCopy ? env_.configCopy() : std::nullopt;
  if (cfg && cfg->Wireguard.Self && cfg->Wireguard.Self->RelayHost) {
    logging::Debugf(kArea, "AcceptBilateralTest: refusing (self is relay host)");
    return false;
  }
  if (peer.RelayHost) {
    logging::Debugf(kArea, "AcceptBilateralTest: refusing {} (relay host)", peer.NodeID);
    return false;
  }
  if (env_.getPeerState) {
    if (auto [state, found] = env_.getPeerState(peer.NodeID); found && state.IsActiveRelay) {
      logging::Debugf(kArea, "AcceptBilateralTest: refusing {} (active relay)", peer.NodeID);
      return false;
    }
  }
  if (!env_.testModes) return false;
  env_.testModes->SetTestMode(peer.NodeID, testType, seconds, peer.GUID);
  env_.testModes->StoreRoutingState(peer.NodeID, testType);
  auto nets = parseIPList(peer.SecureIP);
  // The sender names the addresses to route to it: only its own devices' addresses, as the
  // configuration lists them, never a network or someone else's address.
  std::vector<wireguard::IPAddr> own;
  for (const auto& v : peer.VirtualDevices)
    if (auto a = wireguard::IPAddr::Parse(v.SecureIP)) own.push_back(*a);
  for (const auto& piece : splitAndTrim(extraIPs)) {
    auto n = wireguard::IPNet::ParseCIDR(piece.find('/') == std::string::npos ? piece + "/32" : piece);
    if (n && isHostNet(*n) && std::find(own.begin(), own.end(), n->addr) != own.end()) {
      nets.push_back(*n);
    } else {
      logging::Warnf(kArea, "AcceptBilateralTest: {}: dropped {} (not one of its virtual devices)", peer.NodeID,
                     common::Quote(piece));
    }
  }
  common::Status st = env_.setAllowedIPs ? env_.setAllowedIPs(peer.PublicKey, nets) : common::Status();
  if (!st.ok()) {
    env_.testModes->ClearTestMode(peer.NodeID);
    logging::Errorf(kArea, "AcceptBilateralTest: failed to set AllowedIPs: {}", st.Message());
    return false;
  }
  logging::Debugf(kArea, "AcceptBilateralTest: configured {} for {} test", peer.NodeID, testType);
  return true;
}

void SignalService::handleCoordinatedProbe(const std::string& from, const models::Peer& peer) {
  auto hooks = GetHooks();
  if (!hooks.ProbePeerHook) {
    (void)sendConnTestSignal(from, "reject", "probe", "no probe support");
    return;
  }
  bool start = false;
  {
    std::lock_guard lock(cooldownMu_);
    const auto now = clock_->Now();
    auto it = probeCooldown_.find(from);
    if (it == probeCooldown_.end() || now - it->second >= kProbeCooldown) {
      probeCooldown_[from] = now;
      start = true;
    }
  }
  (void)sendConnTestSignal(from, "accept", "probe", "");
  if (!start) {
    logging::Debugf(kArea, "ConnTest accept {} (coordinated probe, cooldown - not re-probing)", from);
    return;
  }
  if (env_.getPeerState) {
    auto [state, found] = env_.getPeerState(from);
    if (found && state.DirectCheckNext != models::Time{}) {
      state.DirectCheckNext = {};
      if (env_.updatePeerState) env_.updatePeerState(from, state);
    }
  }
  logging::Debugf(kArea, "ConnTest accept {} (coordinated probe)", from);
  auto probe = hooks.ProbePeerOnceHook ? hooks.ProbePeerOnceHook : hooks.ProbePeerHook;
  startTask("signal coordinated probe", [probe, peer](std::stop_token) { probe(peer); });
}

void SignalService::handleConnTestSuccess(const std::string& from, const Signal& s) {
  logging::Tracef(kArea, "ConnTest success from {} ({})", from, s.TestType);
  auto mode = env_.testModes ? env_.testModes->GetTestMode(from) : std::nullopt;
  if (!mode) {
    logging::Tracef(kArea, "ConnTest success ignored from {}: not in test mode", from);
    return;
  }
  auto peer = env_.getPeer ? env_.getPeer(from) : std::nullopt;
  if (!peer) {
    logging::Tracef(kArea, "ConnTest reject {}: unknown peer", from);
    (void)sendConnTestSignal(from, "reject", s.TestType, "unknown peer");
    revertToRelay(from);
    return;
  }
  // Only the device the test mode was opened for may end it.
  if (s.GUID != peer->GUID) {
    logging::Warnf(kArea, "ConnTest success ignored from {}: GUID mismatch", from);
    return;
  }
  clock_->SleepFor(kConfirmDelay, stopToken());
  env_.testModes->ClearTestMode(from);
  commitToDirectMode(from, s.TestType);
  logging::Debugf(kArea, "ConnTest confirm {} ({})", from, s.TestType);
  (void)sendConnTestSignal(from, "confirm", s.TestType, "");
}

void SignalService::commitToDirectMode(const std::string& nodeID, const std::string& testType) {
  auto [state, found] = env_.getPeerState ? env_.getPeerState(nodeID) : std::pair<models::PeerState, bool>{};
  (void)found;
  state.ConnectMethod = testType == "local" ? models::kStateLocal : models::kStateDirect;
  state.DirectCheckFailed = 0;
  state.DirectCheckNext = {};
  state.LastContact = clock_->Now();
  if (env_.updatePeerState) env_.updatePeerState(nodeID, state);
}

void SignalService::handleConnTestAbort(const std::string& from, const Signal& s) {
  logging::Debugf(kArea, "ConnTest abort from {}", from);
  auto peer = env_.getPeer ? env_.getPeer(from) : std::nullopt;
  const bool inTest = env_.testModes && env_.testModes->IsInTestMode(from);
  // Only the peer itself, with a test under way, can call it off.
  if (!peer || s.GUID != peer->GUID || (!inTest && !hasPending(from))) {
    logging::Warnf(kArea, "ConnTest abort ignored from {}", from);
    return;
  }
  revertToRelay(from);
  notifyPendingTest(from, s);
}

void SignalService::revertToRelay(const std::string& nodeID) {
  if (env_.testModes) env_.testModes->ClearTestMode(nodeID);
  if (auto peer = env_.getPeer ? env_.getPeer(nodeID) : std::nullopt) {
    if (env_.setAllowedIPs) (void)env_.setAllowedIPs(peer->PublicKey, {});
  }
  logging::Debugf(kArea, "Reverted {} to relay mode", nodeID);
}

bool SignalService::RequestBilateralTest(const std::string& nodeID, const std::string& testType, common::Duration timeout) {
  logging::Tracef(kArea, "RequestBilateralTest: {} ({})", nodeID, testType);
  if (!IsConnected()) {
    logging::Tracef(kArea, "RequestBilateralTest: {} - not connected", nodeID);
    return false;
  }
  if (env_.testModes && env_.testModes->IsInTestMode(nodeID)) {
    logging::Tracef(kArea, "RequestBilateralTest: {} - already responding", nodeID);
    return true;
  }
  auto peer = env_.getPeer ? env_.getPeer(nodeID) : std::nullopt;
  if (!peer) {
    logging::Tracef(kArea, "RequestBilateralTest: {} not found", nodeID);
    return false;
  }
  auto q = registerPending(nodeID);
  struct Unregister {
    SignalService* s;
    std::string id;
    std::shared_ptr<common::Channel<Signal>> q;
    ~Unregister() { s->unregisterPending(id, q); }
  } unregister{this, nodeID, q};
  auto cfg = env_.configCopy ? env_.configCopy() : std::nullopt;
  if (!cfg) return false;
  std::string vdevs;
  if (env_.devices) {
    for (const auto& d : env_.devices()) {
      if (d.SecureIP.empty()) continue;
      if (!vdevs.empty()) vdevs += ",";
      vdevs += d.SecureIP;
    }
  }
  Signal req{.Type = "request", .TestType = testType, .GUID = cfg->GUID, .Endpoint = OwnEndpoint(*cfg), .VDevIPs = vdevs};
  if (auto st = SendRawViaDaemon(nodeID, EncodeSignal(req), ""); !st.ok()) {
    logging::Tracef(kArea, "RequestBilateralTest: {} - send error: {}", nodeID, st.Message());
    return false;
  }
  auto got = q->ReceiveUntil(*clock_, clock_->Now() + timeout, stopToken());
  if (!got) {
    logging::Tracef(kArea, "RequestBilateralTest: {} timeout", nodeID);
    return false;
  }
  if (got->Type == "accept" && got->GUID == peer->GUID) {
    logging::Tracef(kArea, "RequestBilateralTest: {} accepted", nodeID);
    if (!got->Endpoint.empty()) {
      updatePeerEndpoint(*peer, got->Endpoint);
    } else if (got->ListenPort != 0) {
      updatePeerEndpointFromListenPort(*peer, got->ListenPort);
    }
    return true;
  }
  if (got->Type == "reject") {
    logging::Tracef(kArea, "RequestBilateralTest: {} rejected ({})", nodeID, got->Reason);
    return false;
  }
  logging::Tracef(kArea, "RequestBilateralTest: {} unexpected {}", nodeID, got->Type);
  return false;
}

bool SignalService::NotifyTestSuccess(const std::string& nodeID, const std::string& testType) {
  logging::Tracef(kArea, "NotifyTestSuccess: {} ({})", nodeID, testType);
  if (!IsConnected()) return false;
  auto q = registerPending(nodeID);
  struct Unregister {
    SignalService* s;
    std::string id;
    std::shared_ptr<common::Channel<Signal>> q;
    ~Unregister() { s->unregisterPending(id, q); }
  } unregister{this, nodeID, q};
  if (auto st = sendConnTestSignal(nodeID, "success", testType, ""); !st.ok()) {
    logging::Tracef(kArea, "NotifyTestSuccess: {} - send error: {}", nodeID, st.Message());
    return false;
  }
  auto got = q->ReceiveUntil(*clock_, clock_->Now() + kSuccessWait, stopToken());
  if (!got) {
    logging::Tracef(kArea, "NotifyTestSuccess: {} timeout", nodeID);
    return false;
  }
  if (got->Type == "confirm") {
    logging::Tracef(kArea, "NotifyTestSuccess: {} confirmed", nodeID);
    return true;
  }
  if (got->Type == "reject") {
    logging::Tracef(kArea, "NotifyTestSuccess: {} rejected ({})", nodeID, got->Reason);
    return false;
  }
  logging::Tracef(kArea, "NotifyTestSuccess: {} unexpected {}", nodeID, got->Type);
  return false;
}

}  // namespace lumarest::signal
