#pragma once
// All-traffic held back without a configuration change: while this host sits on its gateway's
// own network ("home"), and for a while when the user pauses it to sign in to a captive network
// ("paused"). The pause is seen everywhere through Route::Active of the all-traffic route; this
// component sets the flags, moves the route off and back on, watches for the gateway to become
// reachable directly and answers the two requests about it.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/common/task.h"
#include "intern/models/config.h"
#include "intern/models/peer-state.h"
#include "intern/platform/adapters.h"
#include "intern/wireguard/host-net-portal.h"
#include "intern/wireguard/ipnet.h"

namespace lumarest::daemonroutes {

inline constexpr std::chrono::seconds kSignInPause{300};
inline constexpr std::chrono::seconds kSignInWatchEvery{5};

struct AllTrafficView {
  std::string state;    // "", "home", "paused", "portal", "on", "unreachable"
  std::string gateway;  // the gateway peer's name, else the route's gateway text
};

class PauseController {
 public:
  // Empty members are the agent's own (configuration manager, peer-state store, portal check,
  // route change, the host's adapters, the real clock).
  struct Deps {
    std::mutex* lock = nullptr;  // the all-traffic lock; required
    std::function<std::shared_ptr<const models::Config>()> Config;
    std::function<common::Status()> Save;
    std::function<void()> NotifyUI;
    // Caller holds the lock: the all-traffic state from a fresh copy, then the relay routes.
    std::function<void()> RestoreRouting;
    std::function<wireguard::PortalResult()> DetectPortal;
    std::function<std::pair<models::PeerState, bool>(const std::string& nodeID)> GetPeerState;
    std::function<void(const std::string& nodeID, const models::PeerState&)> UpdatePeerState;
    std::function<void()> SavePeerStates;
    // One connection test of the peer (2-second limit) that updates its stored state.
    std::function<void(const models::Peer&)> TestPeer;
    std::function<common::Status(models::Config&, const std::string&, const std::vector<std::string>&,
                                 const std::vector<std::string>&)>
        ApplyRouteChange;
    std::function<std::optional<wireguard::IPAddr>()> OutboundAddress;
    std::function<common::Result<std::vector<platform::Adapter>>()> Adapters;
    std::shared_ptr<common::Clock> Clock;
  };

  explicit PauseController(Deps deps);
  ~PauseController();
  PauseController(const PauseController&) = delete;
  PauseController& operator=(const PauseController&) = delete;

  void UpdatePause(bool forcePortalCheck);
  // The portal check looks a name up and waits for a server, so callers that will hold the
  // all-traffic lock take it first, without the lock: empty when no check is wanted now.
  std::optional<wireguard::PortalResult> CheckPortal(bool forcePortalCheck) const;
  // Caller holds the all-traffic lock. Never checks the portal itself: when a check is wanted but
  // none was taken, the last result stands until the next update.
  void UpdatePauseLocked(bool forcePortalCheck, const std::optional<wireguard::PortalResult>& checked);
  common::Status PauseForSignIn(common::Duration d);

  AllTrafficView State(const models::Config& cfg) const;
  // The portal's sign-in page while one is detected, else empty.
  std::string SignInPage() const;

  // "Daemon.PauseAllTraffic" and "Daemon.GetAllTraffic".
  void RegisterMethods(daemonrpc::MethodTable& methods);

  // Cancels the timers and ends the watcher; at shutdown.
  void Stop();

  bool gatewayDirect(const models::Config& cfg, const std::string& gateway) const;
  bool atGatewayHome(const models::Config& cfg, const std::string& gateway) const;

 private:
  void update(bool forcePortalCheck, const std::optional<wireguard::PortalResult>& checked);
  bool portalCheckWanted(const models::Config& cfg, const std::string& gateway, bool force) const;
  void applyPause(const models::Config& published, const std::string& gateway, const std::string& previous);
  void watchSignInPause(const std::string& gateway, std::stop_token stop);

  Deps d_;
  std::atomic<bool> portalDetected_{false};
  std::atomic<bool> watcherActive_{false};
  mutable std::mutex stateMu_;  // portalURL_ and timers_
  std::string portalURL_;
  std::vector<common::Clock::TimerId> timers_;
  common::TaskGroup tasks_;
};

// The agent's controller, made at first use from the dependencies set before (the all-traffic
// lock is always the agent's own); start-up sets the hooks into the service (NotifyUI,
// RestoreRouting, TestPeer) before the first sync.
void SetAgentPauseDeps(PauseController::Deps deps);
// Tests: what SetAgentPauseDeps was last given.
PauseController::Deps AgentPauseDepsForTest();
PauseController& AgentPause();

// The gateway text of the enabled all-traffic route; empty without one.
std::string AllTrafficGateway(const models::Config& cfg);
// "5m0s"
std::string MinutesSeconds(common::Duration d);

}  // namespace lumarest::daemonroutes
