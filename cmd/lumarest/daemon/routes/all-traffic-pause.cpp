#include "cmd/lumarest/daemon/routes/all-traffic-pause.h"

#include <fmt/format.h>

#include "cmd/lumarest/daemon/routes/route-change.h"
#include "cmd/lumarest/daemon/routes/route-jobs.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/relay/relay-routes.h"
#include "intern/wireguard/host-net.h"

namespace lumarest::daemonroutes {

using namespace std::chrono_literals;

namespace {

const models::Peer* gatewayPeer(const models::Config& cfg, const std::string& gateway) {
  for (const auto& p : cfg.Wireguard.Peers)
    if (p.NodeID == gateway || p.Name == gateway) return &p;
  return nullptr;
}

bool Contains(const platform::AdapterAddress& net, const wireguard::IPAddr& a) {
  const std::size_t n = a.v4 ? 4 : 16;
  if (net.ip.size() != n || net.prefix < 0 || net.prefix > static_cast<int>(n * 8)) return false;
  for (int bit = 0; bit < net.prefix; ++bit) {
    const int byte = bit / 8;
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    if ((net.ip[byte] & mask) != (a.bytes[byte] & mask)) return false;
  }
  return true;
}

bool SameAddress(const platform::AdapterAddress& net, const wireguard::IPAddr& a) {
  const std::size_t n = a.v4 ? 4 : 16;
  return net.ip.size() == n && std::equal(net.ip.begin(), net.ip.end(), a.bytes.begin());
}

}  // namespace

std::string AllTrafficGateway(const models::Config& cfg) {
  auto r = cfg.AllTrafficRoute();
  return r ? r->Gateway : std::string();
}

std::string MinutesSeconds(common::Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s >= 3600) return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
  return fmt::format("{}m{}s", s / 60, s % 60);
}

PauseController::PauseController(Deps deps) : d_(std::move(deps)) {
  if (!d_.Config) d_.Config = [] { return models::GetConfigManager().GetConfigSnapshot(); };
  if (!d_.Save) d_.Save = [] { return models::GetConfigManager().Save(); };
  if (!d_.NotifyUI) d_.NotifyUI = [] { logging::Debugf("routes", "NotifyUIofChange: no hook"); };
  if (!d_.RestoreRouting)
    d_.RestoreRouting = [] {
      const auto ops = relay::CurrentRouteOps();
      models::Config cfg = models::GetConfigCopy();
      ops.AllTraffic.Report(cfg.AllTrafficActive(), ops.Interface(), cfg.AllTrafficDNSServers());
      relay::UpdateRelayRoutes(cfg);
    };
  if (!d_.DetectPortal) d_.DetectPortal = [] { return wireguard::DetectPortal(); };
  if (!d_.GetPeerState)
    d_.GetPeerState = [](const std::string& id) { return models::GetPeerStateManager().GetPeerState(id); };
  if (!d_.UpdatePeerState)
    d_.UpdatePeerState = [](const std::string& id, const models::PeerState& s) {
      models::GetPeerStateManager().UpdatePeerState(id, s);
    };
  if (!d_.SavePeerStates) d_.SavePeerStates = [] { models::GetPeerStateManager().Save(); };
  if (!d_.TestPeer) d_.TestPeer = [](const models::Peer&) { logging::Debugf("conn", "TestPeerConnection: no hook"); };
  if (!d_.ApplyRouteChange) d_.ApplyRouteChange = ApplyRouteChange;
  if (!d_.OutboundAddress) d_.OutboundAddress = wireguard::GetAddressOutbound;
  if (!d_.Adapters) d_.Adapters = platform::Adapters;
  if (!d_.Clock) d_.Clock = common::RealClock();
}

PauseController::~PauseController() { Stop(); }

void PauseController::Stop() {
  std::vector<common::Clock::TimerId> timers;
  {
    std::lock_guard lock(stateMu_);
    timers.swap(timers_);
  }
  for (auto id : timers) d_.Clock->Cancel(id);
  tasks_.Stop();
}

bool PauseController::gatewayDirect(const models::Config& cfg, const std::string& gateway) const {
  const models::Peer* p = gatewayPeer(cfg, gateway);
  if (!p) return false;
  auto [state, found] = d_.GetPeerState(p->NodeID);
  return found && state.IsDirect();
}

bool PauseController::atGatewayHome(const models::Config& cfg, const std::string& gateway) const {
  const models::Peer* p = gatewayPeer(cfg, gateway);
  if (!p) return false;
  auto [state, found] = d_.GetPeerState(p->NodeID);
  if (!found || state.ConnectMethod != models::kStateLocal) return false;
  auto local = wireguard::IPAddr::Parse(p->LocalIP);
  auto out = d_.OutboundAddress();
  if (!local || !out) return false;
  auto adapters = d_.Adapters();
  if (!adapters) return false;
  for (const auto& a : *adapters)
    for (const auto& addr : a.addresses)
      if (SameAddress(addr, *out)) return Contains(addr, *local);
  return false;
}

bool PauseController::portalCheckWanted(const models::Config& cfg, const std::string& gateway, bool force) const {
  if (gateway.empty() || atGatewayHome(cfg, gateway)) return false;
  const bool direct = gatewayDirect(cfg, gateway);
  const auto until = models::AllTrafficPausedUntil();
  const bool deadlineEnds = until != models::Time{} && (direct || d_.Clock->Now() >= until);
  const bool reason = models::AllTrafficPause() == "home" || (until != models::Time{} && !deadlineEnds);
  return !reason && (force || !direct);
}

std::optional<wireguard::PortalResult> PauseController::CheckPortal(bool forcePortalCheck) const {
  auto cfg = d_.Config();
  if (!cfg || !portalCheckWanted(*cfg, AllTrafficGateway(*cfg), forcePortalCheck)) return std::nullopt;
  return d_.DetectPortal();
}

void PauseController::UpdatePause(bool forcePortalCheck) {
  // Taken before the lock, so that route changes do not wait for it.
  auto checked = CheckPortal(forcePortalCheck);
  std::lock_guard lock(*d_.lock);
  update(forcePortalCheck, checked);
}

void PauseController::UpdatePauseLocked(bool forcePortalCheck, const std::optional<wireguard::PortalResult>& checked) {
  update(forcePortalCheck, checked);
}

void PauseController::update(bool forcePortalCheck, const std::optional<wireguard::PortalResult>& checked) {
  auto cfg = d_.Config();
  if (!cfg) return;
  const std::string previous = models::AllTrafficPause();
  const std::string gateway = AllTrafficGateway(*cfg);
  bool home = false, portal = false;
  std::string url;
  if (gateway.empty()) {
    models::SetAllTrafficPausedUntil({});
  } else {
    home = atGatewayHome(*cfg, gateway);
    const bool direct = gatewayDirect(*cfg, gateway);
    const auto until = models::AllTrafficPausedUntil();
    if (until != models::Time{} && (direct || d_.Clock->Now() >= until)) {
      models::SetAllTrafficPausedUntil({});
      logging::Infof("routes", "all-traffic sign-in pause ended (gateway reachable: {})", direct);
    }
    const bool reason = !models::AllTrafficPause().empty();
    if (!home && !reason && (forcePortalCheck || !direct)) {
      if (checked) {
        portal = checked->portal;
        url = checked->signInURL;
      } else {
        // Wanted only since the check was skipped: no lookup under the lock, keep what we knew.
        portal = portalDetected_.load();
        std::lock_guard lock(stateMu_);
        url = portalURL_;
      }
    }
  }
  {
    std::lock_guard lock(stateMu_);
    portalURL_ = url;
  }
  if (portalDetected_.exchange(portal) != portal) {
    if (portal)
      logging::Warnf("routes", "all-traffic: this network asks for a sign-in; pause all-traffic to sign in (lumarest pause)");
    d_.NotifyUI();
  }
  models::SetAllTrafficHome(home);
  applyPause(*cfg, gateway, previous);
}

void PauseController::applyPause(const models::Config& published, const std::string& gateway, const std::string& previous) {
  const std::string now = models::AllTrafficPause();
  if (gateway.empty() || now == previous) return;
  if (now == "home") {
    logging::Infof("routes", "all-traffic paused: this device is on its gateway's network");
  } else if (now.empty()) {
    logging::Infof("routes", "all-traffic resumed (was paused: {})", previous);
  }
  if (!previous.empty() && !now.empty()) return;
  models::Config cfg = published;
  common::Status st;
  if (previous.empty()) {
    st = d_.ApplyRouteChange(cfg, gateway, {}, {std::string(models::kAllTrafficDest)});
  } else {
    d_.RestoreRouting();
    st = d_.ApplyRouteChange(cfg, gateway, {std::string(models::kAllTrafficDest)}, {});
  }
  if (!st.ok()) {
    logging::Warnf("routes", "all-traffic pause: {}", st.Message());
    return;
  }
  if (auto s = d_.Save(); !s.ok()) logging::Warnf("routes", "all-traffic pause: saving the configuration: {}", s.Message());
}

common::Status PauseController::PauseForSignIn(common::Duration d) {
  std::lock_guard lock(*d_.lock);
  auto cfg = d_.Config();
  if (!cfg || !cfg->AllTrafficRoute()) return common::Error("all-traffic is off");
  const std::string gateway = AllTrafficGateway(*cfg);
  const std::string previous = models::AllTrafficPause();
  models::SetAllTrafficPausedUntil(d_.Clock->Now() + std::chrono::duration_cast<models::Time::duration>(d));
  portalDetected_.store(false);
  logging::Infof("routes", "all-traffic paused by the user for sign-in, at most {}", MinutesSeconds(d));
  applyPause(*cfg, gateway, previous);
  auto id = d_.Clock->AfterFunc(d + 1s, [this] { UpdatePause(false); });
  {
    std::lock_guard s(stateMu_);
    timers_.push_back(id);
  }
  if (!watcherActive_.exchange(true)) {
    if (!tasks_.Start("watchSignInPause", [this, gateway](std::stop_token st) { watchSignInPause(gateway, st); }))
      watcherActive_.store(false);
  }
  return common::Ok();
}

void PauseController::watchSignInPause(const std::string& gateway, std::stop_token stop) {
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{watcherActive_};
  while (models::AllTrafficPause() == "paused") {
    if (!d_.Clock->SleepFor(kSignInWatchEvery, stop)) return;
    auto cfg = d_.Config();
    if (!cfg) return;
    const models::Peer* peer = gatewayPeer(*cfg, gateway);
    if (!peer) return;
    if (auto [state, found] = d_.GetPeerState(peer->NodeID); found && state.DirectCheckNext != models::Time{}) {
      state.DirectCheckNext = {};
      d_.UpdatePeerState(peer->NodeID, state);
    }
    d_.TestPeer(*peer);
    d_.SavePeerStates();
    if (gatewayDirect(*cfg, gateway)) {
      UpdatePause(false);
      return;
    }
  }
}

AllTrafficView PauseController::State(const models::Config& cfg) const {
  auto route = cfg.AllTrafficRoute();
  if (!route) return {};
  AllTrafficView v;
  const models::Peer* p = gatewayPeer(cfg, route->Gateway);
  v.gateway = p && !p->Name.empty() ? p->Name : route->Gateway;
  if (models::AllTrafficPause() == "home") {
    v.state = "home";
  } else if (models::AllTrafficPausedUntil() != models::Time{}) {
    v.state = "paused";
  } else if (portalDetected_.load()) {
    v.state = "portal";
  } else if (gatewayDirect(cfg, route->Gateway)) {
    v.state = "on";
  } else {
    v.state = "unreachable";
  }
  return v;
}

std::string PauseController::SignInPage() const {
  if (!portalDetected_.load()) return {};
  std::lock_guard lock(stateMu_);
  return portalURL_;
}

void PauseController::RegisterMethods(daemonrpc::MethodTable& methods) {
  methods.Register("Daemon.PauseAllTraffic", [this](const daemonrpc::Map&, const platform::PipeCaller&) -> common::Result<daemonrpc::Map> {
    const std::string url = SignInPage();
    if (auto st = PauseForSignIn(kSignInPause); !st.ok()) return st.error();
    d_.NotifyUI();
    return daemonrpc::Map{{"SignIn", url}};
  });
  methods.Register("Daemon.GetAllTraffic", [this](const daemonrpc::Map&, const platform::PipeCaller&) -> common::Result<daemonrpc::Map> {
    auto cfg = d_.Config();
    AllTrafficView v = cfg ? State(*cfg) : AllTrafficView{};
    return daemonrpc::Map{{"State", v.state}, {"Gateway", v.gateway}};
  });
}

namespace {
std::mutex agentDepsMu;
PauseController::Deps& AgentDeps() {
  static PauseController::Deps* d = new PauseController::Deps();
  return *d;
}
}  // namespace

void SetAgentPauseDeps(PauseController::Deps deps) {
  std::lock_guard lock(agentDepsMu);
  AgentDeps() = std::move(deps);
}

PauseController::Deps AgentPauseDepsForTest() {
  std::lock_guard lock(agentDepsMu);
  return AgentDeps();
}

PauseController& AgentPause() {
  static PauseController* c = [] {
    PauseController::Deps d;
    {
      std::lock_guard lock(agentDepsMu);
      d = AgentDeps();
    }
    d.lock = &daemon::tunnel::allTrafficMu;
    return new PauseController(std::move(d));
  }();
  return *c;
}

}  // namespace lumarest::daemonroutes
