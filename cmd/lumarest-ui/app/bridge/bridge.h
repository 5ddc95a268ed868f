#pragma once
// The agent bridge: the state pull (at start, every 5 s, after "App.ConfigChanged" and on the
// page's request), the all-traffic rule, and the event long-poll while the window is visible.
#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>

#include "cmd/lumarest-ui/app/calls.h"
#include "cmd/lumarest-ui/app/shell/app.h"

namespace lumarest::app {

inline constexpr std::chrono::seconds kPollInterval{5};
inline constexpr std::chrono::milliseconds kPullSpacing{100};
inline constexpr std::chrono::seconds kHubStale{300};
inline constexpr std::chrono::seconds kUnreachableOpen{120};
inline constexpr std::chrono::seconds kConfigChangedDelay{1};
inline constexpr std::chrono::seconds kEventWait{20};
inline constexpr std::chrono::seconds kEventRetry{5};

class Bridge {
 public:
  explicit Bridge(App& app);
  ~Bridge();

  // One pull; true when it asked the agent and stored a good reply.
  bool PullAgentState();
  // Pull now and every kPollInterval until the App's done signal.
  void PollAgentState(std::stop_token stop);
  // "App.ConfigChanged": a pull kConfigChangedDelay later on an owned task; a burst costs one.
  void ConfigChanged();
  nlohmann::json GetAgentState() const;
  bool CheckAuthentication();
  void OnVisibilityChange(bool visible);
  void StartEventPolling();
  void StopEventPolling();
  bool EventPolling() const;

  // The bound operations of the state bridge and the window.
  void Register(CallTable& table);

 private:
  void OpenIfUnreachable(const std::string& word);
  void Failed(const std::string& line, bool count);
  void EventLoop(std::stop_token stop);

  App& app_;
  std::mutex pullMu_;
  common::TimePoint lastPull_;
  int pullFailures_ = 0;
  std::atomic<bool> configPullPending_{false};
  mutable std::mutex eventMu_;
  bool eventPolling_ = false;
  std::stop_source eventStop_{std::nostopstate};
};

}  // namespace lumarest::app
