#include "intern/models/app-state.h"

#include <mutex>

namespace lumarest::models {

AppState NewAppState() { return AppState{}; }

AppState AppStateManager::GetState() const {
  std::shared_lock lock(mu_);
  return state_;
}

std::string AppStateManager::GetTunnel() const {
  std::shared_lock lock(mu_);
  return state_.Tunnel;
}

void AppStateManager::Set(std::string AppState::*field, const std::string& word) {
  std::unique_lock lock(mu_);
  state_.*field = word;
}

void AppStateManager::SetInternet(const std::string& word) { Set(&AppState::Internet, word); }
void AppStateManager::SetService(const std::string& word) { Set(&AppState::Service, word); }
void AppStateManager::SetAgent(const std::string& word) { Set(&AppState::Agent, word); }
void AppStateManager::SetTunnel(const std::string& word) { Set(&AppState::Tunnel, word); }
void AppStateManager::SetSync(const std::string& word) { Set(&AppState::Sync, word); }

AppStateManager& GetAppStateManager() {
  // Function-local static: one manager per process, safe against concurrent first calls.
  static AppStateManager manager;
  return manager;
}

}  // namespace lumarest::models
