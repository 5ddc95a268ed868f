#include "intern/models/alerts.h"

#include <algorithm>
#include <mutex>

#include "intern/atomic/atomic.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/json-record.h"
#include "intern/models/store-file.h"
#include "intern/platform/platform.h"
#include "intern/system/system.h"
#include "intern/uuid/uuid.h"

namespace lumarest::models {

namespace {

constexpr const char* kArea = "daemon";

std::mutex gAlertsMu;
std::unique_ptr<AlertStatus> gAlerts;
std::shared_ptr<common::Clock> gClock;

common::TimePoint Now() {
  std::lock_guard lock(gAlertsMu);
  return (gClock ? gClock : common::RealClock())->Now();
}

}  // namespace

std::vector<Alert> AlertStatus::Alerts() const {
  std::shared_lock lock(mu_);
  return alerts_;
}

bool AlertStatus::pruneLocked() {
  const auto cutoff = clock_->Now() - kAlertLifetime;
  const auto before = alerts_.size();
  std::erase_if(alerts_, [&](const Alert& a) { return !(a.Created > cutoff); });
  if (alerts_.size() > MaxAlerts) alerts_.erase(alerts_.begin(), alerts_.end() - MaxAlerts);
  return alerts_.size() != before;
}

void AlertStatus::Add(Alert alert) {
  {
    std::unique_lock lock(mu_);
    alerts_.push_back(std::move(alert));
    pruneLocked();
  }
  Save();
}

void AlertStatus::PruneOld() {
  bool dropped = false;
  {
    std::unique_lock lock(mu_);
    dropped = pruneLocked();
  }
  if (dropped) Save();
}

void AlertStatus::Clear() {
  {
    std::unique_lock lock(mu_);
    alerts_.clear();
  }
  Save();
}

void AlertStatus::Save() {
  std::unique_lock lock(mu_);
  const std::string& path = config::Dirs().alertsFile;
  if (auto st = system::CheckDiskSpace(platform::DirName(path), system::kStateFileFreeSpace); !st.ok()) {
    logging::Errorf(kArea, "Cannot save alerts: {}", st.Message());
    return;
  }
  std::string text;
  try {
    json::Json obj = json::Json::object();
    obj["Alerts"] = json::Encode(alerts_);
    text = obj.dump(2, ' ', false, json::Json::error_handler_t::replace) + "\n";
  } catch (const std::exception& e) {
    logging::Errorf(kArea, "Failed to marshal alerts: {}", e.what());
    return;
  }
  if (auto st = atomic::WriteFile(path, text, 0644); !st.ok()) logging::Errorf(kArea, "Failed to write alerts: {}", st.Message());
}

void AlertStatus::load() {
  const std::string& path = config::Dirs().alertsFile;
  if (!platform::FileExists(path)) {
    Save();
    return;
  }
  auto text = ReadStoreFile(path);
  if (!text) {
    logging::Errorf(kArea, "Failed to read alerts: {}", text.error().Message());
    return;
  }
  std::unique_lock lock(mu_);
  common::Status st;
  if (auto j = ParseStoreText(*text); !j) {
    st = j.error();
  } else if (!j->is_object()) {
    st = common::Error("alerts file is not a JSON object", common::ErrorKind::kInvalid);
  } else if (auto it = j->find("Alerts"); it != j->end()) {
    st = json::Decode(*it, alerts_, "Alerts");
  }
  if (!st.ok()) {
    logging::Errorf(kArea, "Failed to decode alerts: {}", st.Message());
    KeepStoreFileAside(path, *text, kArea);
  }
}

AlertStatus& GetAlerts() {
  std::lock_guard lock(gAlertsMu);
  if (!gAlerts) {
    gAlerts.reset(new AlertStatus(gClock ? gClock : common::RealClock()));
    gAlerts->load();
  }
  return *gAlerts;
}

Alert NewAlert() { return Alert{.ID = uuid::New(), .Created = Now()}; }

void AddAlert(Alert alert) { GetAlerts().Add(std::move(alert)); }

void ResetAlertsForTest(std::shared_ptr<common::Clock> clock) {
  std::lock_guard lock(gAlertsMu);
  gAlerts.reset();
  gClock = std::move(clock);
}

}  // namespace lumarest::models
