#pragma once
// The desktop program's one application object: the agent's state as last pulled, the window's
// visibility, the quit flag, the tray's menu swap, and the owner of every background task.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/lumarest-ui/app/shell/window.h"
#include "intern/client/views.h"
#include "intern/common/clock.h"
#include "intern/common/task.h"
#include "intern/models/app-state.h"
#include "intern/models/config.h"
#include "intern/models/peer-state.h"
#include "intern/rpcclient/client.h"

namespace lumarest::app {

inline constexpr const char* kWindowTitle = "The Lumarest Network";
inline constexpr int kWindowWidth = 600;
inline constexpr int kWindowHeight = 640;

// The agent's state as the last good pull left it.
struct CachedState {
  bool authenticated = false;
  std::string authToken;
  models::Config config;
  std::vector<models::Peer> peers;
  std::vector<models::Peer> servers;
  client::DevicePeers wgpeers;
  std::map<std::string, models::PeerState> peersStatus;
  std::string allTraffic;
  std::string allTrafficGateway;
  std::string allTrafficSignIn;
  common::TimePoint unreachableSince{};
  bool unreachableShown = false;
  models::AppState appstate;
};

class App {
 public:
  App(std::shared_ptr<rpcclient::ClientInterface> agent, std::shared_ptr<common::Clock> clock);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  rpcclient::ClientInterface& Agent() { return *agent_; }
  common::Clock& Clock() { return *clock_; }
  std::shared_ptr<common::Clock> ClockPtr() { return clock_; }
  // Owned background work; stopped and joined at shutdown.
  common::TaskGroup& Tasks() { return tasks_; }

  // The window context: absent (nullptr) until the start-up callback keeps it.
  void SetWindow(Window* window);
  Window* GetWindow() const;
  void Emit(std::string_view event, const nlohmann::json& payload);
  // The system browser; http and https addresses only.
  common::Status OpenURL(const std::string& url);

  // The tray's side of showing and hiding: shown swaps "Open" out and "Close" in.
  void SetTrayHooks(std::function<void(bool shown)> menuSwap, std::function<void(const std::string& agentWord)> status);
  void UpdateSystrayForServiceStatus(const std::string& agentWord);

  void ShowWindow(bool visible);
  void ToggleWindow();
  bool IsWindowVisible() const;
  // The page's quit: sets quitRequested and asks the window loop to end.
  void Quit();
  // Tray quit and signals: the same, and the caller ends the process 2 s later at the latest.
  void RequestQuit(const char* why);
  // True allows the close.
  bool OnBeforeClose();
  bool QuitRequested() const;

  // The guarded state: a copy, or a change under the write lock.
  CachedState State() const;
  template <typename F>
  auto Change(F&& fn) {
    std::unique_lock lock(mu_);
    return fn(state_);
  }
  bool IsAuthenticated() const;
  std::string GetAuthToken() const;
  void SetAuthentication(bool authenticated, std::string token);
  models::Config CachedConfig() const;
  std::map<std::string, models::PeerState> CachedPeerStates() const;

  // Closed once at shutdown: ends the state poll and the event poll.
  std::stop_token Done() const { return done_.get_token(); }
  void CloseDone() { done_.request_stop(); }

  void SetStartVisible(bool v) { startVisible_ = v; }
  bool StartVisible() const { return startVisible_; }

 private:
  std::shared_ptr<rpcclient::ClientInterface> agent_;
  std::shared_ptr<common::Clock> clock_;
  mutable std::shared_mutex mu_;
  CachedState state_;
  bool windowVisible_ = false;
  bool quitRequested_ = false;
  Window* window_ = nullptr;
  std::function<void(bool)> menuSwap_;
  std::function<void(const std::string&)> trayStatus_;
  bool startVisible_ = false;
  std::stop_source done_;
  common::TaskGroup tasks_;
};

}  // namespace lumarest::app
