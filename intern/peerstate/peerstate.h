#pragma once
// Peers coming online or going offline as this device sees them: one alert per change, kept in
// the alert store and posted to the webhooks that want the peer's device type.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "intern/common/clock.h"
#include "intern/common/task.h"
#include "intern/models/alerts.h"
#include "intern/models/config.h"
#include "intern/models/peer-state.h"
#include "intern/peerstate/webhooks.h"

namespace lumarest::peerstate {

inline constexpr common::Duration OfflineAfter = std::chrono::seconds(300);
inline constexpr common::Duration FirstSyncGrace = std::chrono::seconds(120);
// Alerts waiting for the poster; past this the oldest waiting one is dropped (it stays in the store).
inline constexpr std::size_t kMaxQueuedAlerts = 64;

class OnlineState {
 public:
  struct Deps {
    std::shared_ptr<common::Clock> clock;             // the real one when null
    models::PeerStateManager* states = nullptr;       // the process's when null
    std::function<std::shared_ptr<const models::Config>()> config;  // the published record when empty
    Webhooks webhooks;
    std::size_t maxQueued = kMaxQueuedAlerts;
  };

  explicit OnlineState(Deps deps);
  // Joins the posts still running.
  ~OnlineState();
  OnlineState(const OnlineState&) = delete;
  OnlineState& operator=(const OnlineState&) = delete;

  // Every configured peer (hub servers aside), in order.
  void CalcPeersOnlineState();
  void CalcPeerOnlineState(const std::string& nodeID, const models::Config& cfg);
  // Posts with the alert settings of a fresh configuration copy.
  void SendAlert(const std::string& deviceType, const models::Alert& alert, std::stop_token stop = {});

  // Ends the poster after its current webhook and joins it; alerts still waiting are not posted.
  // Later alerts start a fresh poster.
  void Shutdown();
  // Tests: waits until the poster has posted every waiting alert.
  void WaitForPostsForTest();
  std::size_t PostsRunning() const;

 private:
  void calcPeer(const std::string& nodeID, const models::Peer& peer, const models::Config& cfg);
  void raiseAlert(std::int64_t event, const std::string& nodeID, const std::string& shortText,
                  const std::string& message, const models::Config& cfg, const std::string& deviceType);

  common::Clock& clock() const { return *deps_.clock; }
  models::PeerStateManager& states() const;

  // The poster: one task that posts the waiting alerts in order and ends when none is left.
  void postWaiting(std::stop_token stop);

  Deps deps_;
  mutable std::mutex postsMu_;
  std::unique_ptr<common::TaskGroup> posts_;
  struct Waiting {
    std::string deviceType;
    models::Alert alert;
  };
  std::deque<Waiting> waiting_;
  bool posting_ = false;
  std::size_t dropped_ = 0;
};

// The process's evaluator, called at the end of every completed sync.
void CalcPeersOnlineState();
// The service stop: ends and joins the alert posts in flight.
void ShutdownAlertPosts();

}  // namespace lumarest::peerstate
