#pragma once
// Peers under a two-sided connection test, for a limited time: one timer fires at the earliest
// expiry and hands the routing the tests changed to a restore hook.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "intern/common/clock.h"
#include "intern/common/task.h"
#include "intern/models/peer-state.h"

namespace lumarest::models {

struct TestModeRoutingState {
  std::string TestType;
  ConnectionState OriginalMode = kStateRelayed;
  bool operator==(const TestModeRoutingState&) const = default;
};

using RestoreRoutingFunc = std::function<void(const std::map<std::string, TestModeRoutingState>&)>;

class TestModeManager {
 public:
  explicit TestModeManager(std::shared_ptr<common::Clock> clock = nullptr);
  ~TestModeManager();
  TestModeManager(const TestModeManager&) = delete;
  TestModeManager& operator=(const TestModeManager&) = delete;

  void SetTestMode(const std::string& nodeID, const std::string& testType, std::int64_t seconds,
                   const std::string& requestedBy);
  bool IsInTestMode(const std::string& nodeID) const;
  std::optional<ConnTestState> GetTestMode(const std::string& nodeID) const;
  void StoreRoutingState(const std::string& nodeID, const std::string& testType);
  bool ClearTestMode(const std::string& nodeID);
  void ClearAll();
  void Shutdown();
  void SetRestoreRoutingFunc(RestoreRoutingFunc fn);

  // Tests: whether a timer is armed, and for when.
  bool TimerArmedForTest(common::TimePoint* at = nullptr) const;
  // Tests: waits for expiry passes started as tasks.
  void WaitForPassesForTest();

 private:
  void rescheduleLocked();
  void stopTimerLocked();
  void expiryPass();

  std::shared_ptr<common::Clock> clock_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, ConnTestState> testModes_;
  std::map<std::string, TestModeRoutingState> routingStates_;
  std::optional<common::Clock::TimerId> cleanupTimer_;
  common::TimePoint nextCleanup_{};

  std::mutex hookMu_;
  RestoreRoutingFunc restoreRoutingFunc_;
  common::TaskGroup passes_;
};

TestModeManager& GlobalTestModeManager();

}  // namespace lumarest::models
