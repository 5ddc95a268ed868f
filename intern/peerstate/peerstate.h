#pragma once
// Peers coming online or going offline as this device sees them: one alert per change, kept in
// the alert store and posted to the webhooks that want the peer's device type.
#include <cstddef>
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
// Alerts being posted at once; past this an alert stays in the store only.
inline constexpr std::size_t kMaxAlertPosts = 16;

class OnlineState {
 public:
  struct Deps {
    std::shared_ptr<common::Clock> clock;             // the real one when null
    models::PeerStateManager* states = nullptr;       // the process's when null
    std::function<models::Config()> config;           // the published copy when empty
    Webhooks webhooks;
    std::size_t maxPosts = kMaxAlertPosts;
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

  // Ends the posts after their current webhook and joins them; later alerts post on a fresh set.
  void Shutdown();
  // Tests: waits for the posts started so far.
  void WaitForPostsForTest();
  std::size_t PostsRunning() const;

 private:
  void raiseAlert(std::int64_t event, const std::string& nodeID, const std::string& shortText,
                  const std::string& message, const models::Config& cfg, const std::string& deviceType);

  common::Clock& clock() const { return *deps_.clock; }
  models::PeerStateManager& states() const;

  Deps deps_;
  mutable std::mutex postsMu_;
  std::unique_ptr<common::TaskGroup> posts_;
};

// The process's evaluator, called at the end of every completed sync.
void CalcPeersOnlineState();
// The service stop: ends and joins the alert posts in flight.
void ShutdownAlertPosts();

}  // namespace lumarest::peerstate
