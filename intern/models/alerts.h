#pragma once
// Peer alerts of the last 12 hours, at most 1024, kept in alerts.json and rewritten after every
// change.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/fields.h"
#include "intern/models/config.h"

namespace lumarest::models {

struct Alert {
  std::string ID;
  std::int64_t Event = 0;
  std::string Short;
  std::string Message;
  std::string SourceID;
  std::string SourceName;
  std::string RemoteID;
  std::string RemoteName;
  Time Created{};
  std::string CreatedAgo;

  static constexpr auto Fields() {
    return std::make_tuple(
        common::Field("_id", &Alert::ID, common::kOmitEmpty), common::Field("Event", &Alert::Event),
        common::Field("Short", &Alert::Short), common::Field("Message", &Alert::Message),
        common::Field("SourceID", &Alert::SourceID), common::Field("SourceName", &Alert::SourceName),
        common::Field("RemoteID", &Alert::RemoteID), common::Field("RemoteName", &Alert::RemoteName),
        common::Field("Created", &Alert::Created), common::Field("CreatedAgo", &Alert::CreatedAgo));
  }
  bool operator==(const Alert& o) const { return common::FieldsEqual(*this, o); }
};

inline constexpr std::size_t MaxAlerts = 1024;
inline constexpr auto kAlertLifetime = std::chrono::hours(12);

class AlertStatus {
 public:
  // The list, oldest first, copied under the read lock.
  std::vector<Alert> Alerts() const;
  void Add(Alert alert);
  // Drops alerts created 12 hours ago or earlier; saves only when one was dropped.
  void PruneOld();
  void Clear();
  // Writes alerts.json; returns when done.
  void Save();

 private:
  friend AlertStatus& GetAlerts();
  friend void ResetAlertsForTest(std::shared_ptr<common::Clock> clock);
  explicit AlertStatus(std::shared_ptr<common::Clock> clock) : clock_(std::move(clock)) {}
  void load();
  // True when something was dropped.
  bool pruneLocked();

  std::shared_ptr<common::Clock> clock_;
  mutable std::shared_mutex mu_;
  std::vector<Alert> alerts_;
};

// The process-wide store, loaded on first use.
AlertStatus& GetAlerts();
// A new alert with a random version-4 UUID and Created now.
Alert NewAlert();
void AddAlert(Alert alert);
// Tests: forgets the store (the next use loads the file again) and sets the clock it uses.
void ResetAlertsForTest(std::shared_ptr<common::Clock> clock = nullptr);

}  // namespace lumarest::models
