#pragma once
// Five status words shown by the status screens, held in memory by one manager per process.
#include <shared_mutex>
#include <string>

#include "intern/common/fields.h"

namespace lumarest::models {

struct AppState {
  std::string Internet = "Unknown";
  std::string Service = "Unknown";
  std::string Agent = "Unknown";
  std::string Tunnel = "Unknown";
  std::string Sync = "Unknown";
  std::string Platform = "windows";

  static constexpr auto Fields() {
    return std::make_tuple(common::Field("internet", &AppState::Internet), common::Field("service", &AppState::Service),
                           common::Field("agent", &AppState::Agent), common::Field("tunnel", &AppState::Tunnel),
                           common::Field("sync", &AppState::Sync), common::Field("platform", &AppState::Platform));
  }
  bool operator==(const AppState& o) const { return common::FieldsEqual(*this, o); }
};

AppState NewAppState();

class AppStateManager {
 public:
  AppState GetState() const;
  std::string GetTunnel() const;
  void SetInternet(const std::string& word);
  void SetService(const std::string& word);
  void SetAgent(const std::string& word);
  void SetTunnel(const std::string& word);
  void SetSync(const std::string& word);

 private:
  void Set(std::string AppState::*field, const std::string& word);
  mutable std::shared_mutex mu_;
  AppState state_ = NewAppState();
};

AppStateManager& GetAppStateManager();

}  // namespace lumarest::models
