#include "cmd/lumarest-ui/app/shell/app.h"

#include "cmd/lumarest-ui/app/shell/page-host.h"
#include "intern/logging/logging.h"

namespace lumarest::app {

App::App(std::shared_ptr<rpcclient::ClientInterface> agent, std::shared_ptr<common::Clock> clock)
    : agent_(std::move(agent)), clock_(std::move(clock)) {}

App::~App() { tasks_.Stop(); }

void App::SetWindow(Window* window) {
  std::unique_lock lock(mu_);
  window_ = window;
}

Window* App::GetWindow() const {
  std::shared_lock lock(mu_);
  return window_;
}

void App::Emit(std::string_view event, const nlohmann::json& payload) {
  if (Window* w = GetWindow()) w->Emit(event, payload);
}

common::Status App::OpenURL(const std::string& url) {
  if (!AllowedBrowserURL(url)) return common::Error("only http and https addresses can be opened");
  Window* w = GetWindow();
  if (!w) return common::Error("the window is not ready");
  return w->OpenURL(url);
}

void App::SetTrayHooks(std::function<void(bool)> menuSwap, std::function<void(const std::string&)> status) {
  std::unique_lock lock(mu_);
  menuSwap_ = std::move(menuSwap);
  trayStatus_ = std::move(status);
}

void App::UpdateSystrayForServiceStatus(const std::string& agentWord) {
  std::function<void(const std::string&)> fn;
  {
    std::shared_lock lock(mu_);
    fn = trayStatus_;
  }
  if (fn) fn(agentWord);
}

void App::ShowWindow(bool visible) {
  Window* w;
  std::function<void(bool)> swap;
  {
    std::unique_lock lock(mu_);
    w = window_;
    if (!w) return;
    windowVisible_ = visible;
    swap = menuSwap_;
  }
  if (swap) swap(visible);
  if (visible) {
    w->Show();
    w->Unminimise();
    w->Raise();
    logging::Debug("ui", "Window shown");
  } else {
    w->Hide();
    logging::Debug("ui", "Window hidden");
  }
}

void App::ToggleWindow() {
  Window* w = GetWindow();
  if (!w) return;
  if (!IsWindowVisible() || w->IsMinimised()) ShowWindow(true);
  else ShowWindow(false);
}

bool App::IsWindowVisible() const {
  std::shared_lock lock(mu_);
  return windowVisible_;
}

void App::Quit() {
  logging::Info("ui", "App.Quit() called - initiating shutdown");
  RequestQuit(nullptr);
}

void App::RequestQuit(const char* why) {
  if (why) logging::Info("ui", why);
  Window* w;
  {
    std::unique_lock lock(mu_);
    quitRequested_ = true;
    w = window_;
  }
  if (w) w->RequestQuit();
}

bool App::QuitRequested() const {
  std::shared_lock lock(mu_);
  return quitRequested_;
}

bool App::OnBeforeClose() {
  bool quit, visible;
  {
    std::shared_lock lock(mu_);
    quit = quitRequested_;
    visible = windowVisible_;
  }
  if (quit) {
    logging::Debug("ui", "Explicit quit requested - allowing termination");
    return true;
  }
  if (visible) {
    logging::Debug("ui", "X button clicked - hiding window to tray");
    ShowWindow(false);
    return false;
  }
  logging::Debug("ui", "App quit requested - allowing termination");
  return true;
}

CachedState App::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

bool App::IsAuthenticated() const {
  std::shared_lock lock(mu_);
  return state_.authenticated;
}

std::string App::GetAuthToken() const {
  std::shared_lock lock(mu_);
  return state_.authToken;
}

void App::SetAuthentication(bool authenticated, std::string token) {
  std::unique_lock lock(mu_);
  state_.authenticated = authenticated;
  state_.authToken = std::move(token);
}

models::Config App::CachedConfig() const {
  std::shared_lock lock(mu_);
  return state_.config;
}

std::map<std::string, models::PeerState> App::CachedPeerStates() const {
  std::shared_lock lock(mu_);
  return state_.peersStatus;
}

}  // namespace lumarest::app
