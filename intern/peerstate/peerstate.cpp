#include "intern/peerstate/peerstate.h"

#include <fmt/format.h>

#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "pkg/peer/peer.h"

namespace lumarest::peerstate {

namespace {

constexpr const char* kArea = "conn";

// A zero time counts as very long ago.
bool OlderThan(common::TimePoint t, common::Duration limit, common::TimePoint now) {
  return t == common::TimePoint{} || now - t > limit;
}

std::string RemoteName(const std::string& nodeID) { return nodeID.substr(0, nodeID.find('.')); }

}  // namespace

OnlineState::OnlineState(Deps deps) : deps_(std::move(deps)), posts_(std::make_unique<common::TaskGroup>()) {
  if (!deps_.clock) deps_.clock = common::RealClock();
  if (!deps_.config) deps_.config = [] { return models::GetConfigManager().GetConfigSnapshot(); };
  if (deps_.maxQueued == 0) deps_.maxQueued = 1;
}

OnlineState::~OnlineState() { Shutdown(); }

models::PeerStateManager& OnlineState::states() const {
  return deps_.states ? *deps_.states : models::GetPeerStateManager();
}

void OnlineState::CalcPeersOnlineState() {
  const auto snapshot = deps_.config();
  const models::Config& cfg = *snapshot;
  // Each peer as it stands in the list: finding it by its ID again made this quadratic in peers.
  for (const auto& peer : cfg.Wireguard.Peers) calcPeer(peer.NodeID, peer, cfg);
}

void OnlineState::CalcPeerOnlineState(const std::string& nodeID, const models::Config& cfg) {
  for (const auto& p : cfg.Wireguard.Peers)
    if (p.NodeID == nodeID) return calcPeer(nodeID, p, cfg);
  calcPeer(nodeID, models::Peer{}, cfg);
}

void OnlineState::calcPeer(const std::string& nodeID, const models::Peer& peer, const models::Config& cfg) {
  auto& store = states();
  // No record, no announcement and no verdict: nothing can change.
  if (!store.GetPeerState(nodeID).second) return;

  const auto now = clock().Now();
  const bool hubOnline = peer::HubOnline(peer.ConnectedHub, now);

  enum class Change { kNone, kOnline, kOffline } change = Change::kNone;
  // Decided and written in one step under the store's lock, so that the other writers' fields
  // (connection state, contact times) changed meanwhile are kept.
  store.ModifyPeerState(nodeID, [&](models::PeerState& s, bool found) {
    if (!found) return;
    const bool online = s.IsAlive && hubOnline;
    if (!online) {
      if (s.IsAlivePrev && OlderThan(s.LastContact, OfflineAfter, now) && OlderThan(s.FirstSync, FirstSyncGrace, now)) {
        s.IsAlive = false;
        s.IsAlivePrev = false;
        change = Change::kOffline;
      }
      return;
    }
    if (!s.IsAlivePrev) {
      s.IsAlive = true;
      s.IsAlivePrev = true;
      change = Change::kOnline;
    }
  });
  if (change == Change::kNone) return;
  store.Save();

  const std::string remote = RemoteName(nodeID);
  if (change == Change::kOffline) {
    logging::Infof(kArea, "peerstate - {} went offline", nodeID);
    raiseAlert(kEventDisconnected, nodeID, fmt::format("{} disconnected", remote),
               fmt::format("{} lost contact with {}", cfg.NodeName, remote), cfg, peer.NodeType);
  } else {
    logging::Infof(kArea, "peerstate - {} went online", nodeID);
    raiseAlert(kEventConnected, nodeID, fmt::format("{} connected", remote),
               fmt::format("{} connected to {}", cfg.NodeName, remote), cfg, peer.NodeType);
  }
}

void OnlineState::raiseAlert(std::int64_t event, const std::string& nodeID, const std::string& shortText,
                             const std::string& message, const models::Config& cfg, const std::string& deviceType) {
  models::Alert alert = models::NewAlert();
  alert.Created = clock().Now();
  alert.Event = event;
  alert.Short = shortText;
  alert.Message = message;
  alert.SourceID = cfg.NodeID;
  alert.SourceName = cfg.NodeName;
  alert.RemoteID = nodeID;
  alert.RemoteName = RemoteName(nodeID);
  models::AddAlert(alert);

  std::lock_guard lock(postsMu_);
  // Webhooks may stall for the post limit each: a burst of changes waits for one poster, and past
  // the bound the newest alerts win.
  if (waiting_.size() >= deps_.maxQueued) {
    waiting_.pop_front();
    ++dropped_;
  }
  waiting_.push_back({deviceType, alert});
  if (posting_) return;
  if (posts_->Start("alert poster", [this](std::stop_token stop) { postWaiting(stop); })) {
    posting_ = true;
  } else {
    logging::Warnf(kArea, "peerstate - {}: alert not posted, shutting down", nodeID);
    waiting_.clear();
  }
}

void OnlineState::postWaiting(std::stop_token stop) {
  for (;;) {
    Waiting next;
    std::size_t dropped = 0;
    {
      std::lock_guard lock(postsMu_);
      if (stop.stop_requested()) return;  // the stop has made way for a fresh poster
      if (waiting_.empty()) {
        posting_ = false;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
      std::swap(dropped, dropped_);
    }
    if (dropped > 0)
      logging::Warnf(kArea, "peerstate - {} alerts not posted: more than {} were waiting", dropped, deps_.maxQueued);
    SendAlert(next.deviceType, next.alert, stop);
  }
}

void OnlineState::SendAlert(const std::string& deviceType, const models::Alert& alert, std::stop_token stop) {
  const auto cfg = deps_.config();
  (void)deps_.webhooks.sendAlert(cfg->Alerts.Enabled, cfg->Alerts.Webhooks, deviceType, alert, stop);
}

void OnlineState::Shutdown() {
  std::unique_ptr<common::TaskGroup> old;
  {
    std::lock_guard lock(postsMu_);
    old = std::move(posts_);
    posts_ = std::make_unique<common::TaskGroup>();
    waiting_.clear();
    dropped_ = 0;
    posting_ = false;
  }
  if (old) old->Stop();
}

void OnlineState::WaitForPostsForTest() {
  std::unique_ptr<common::TaskGroup> old;
  {
    std::lock_guard lock(postsMu_);
    old = std::move(posts_);
    posts_ = std::make_unique<common::TaskGroup>();
  }
  if (old) old->Join();
}

std::size_t OnlineState::PostsRunning() const {
  std::lock_guard lock(postsMu_);
  return posts_->Active();
}

namespace {
std::mutex gOnlineMu;
std::unique_ptr<OnlineState> gOnline;

OnlineState& Process() {
  std::lock_guard lock(gOnlineMu);
  if (!gOnline) gOnline = std::make_unique<OnlineState>(OnlineState::Deps{});
  return *gOnline;
}
}  // namespace

void CalcPeersOnlineState() { Process().CalcPeersOnlineState(); }

void ShutdownAlertPosts() {
  OnlineState* online = nullptr;
  {
    std::lock_guard lock(gOnlineMu);
    online = gOnline.get();
  }
  if (online) online->Shutdown();
}

}  // namespace lumarest::peerstate
