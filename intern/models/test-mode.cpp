#include "intern/models/test-mode.h"

#include <fmt/format.h>

#include <ctime>
#include <vector>

#include "intern/logging/logging.h"

namespace lumarest::models {

namespace {

std::string ShortID(const std::string& nodeID) {
  if (nodeID.empty()) return "unknown";
  return nodeID.substr(0, nodeID.find('.'));
}

std::string ClockText(common::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

TestModeManager::TestModeManager(std::shared_ptr<common::Clock> clock)
    : clock_(clock ? std::move(clock) : common::RealClock()) {}

TestModeManager::~TestModeManager() {
  {
    std::unique_lock lock(mutex_);
    stopTimerLocked();
  }
  passes_.Stop();
}

void TestModeManager::SetTestMode(const std::string& nodeID, const std::string& testType, std::int64_t seconds,
                                  const std::string& requestedBy) {
  std::unique_lock lock(mutex_);
  const auto now = clock_->Now();
  ConnTestState st{.NodeID = nodeID,
                   .TestType = testType,
                   .IsActive = true,
                   .RequestedBy = requestedBy,
                   .StartTime = now,
                   .ExpiresAt = now + std::chrono::seconds(seconds),
                   .Duration = seconds};
  logging::Debugf("conn", "{} - test mode set (type={}, {}s, expires {})", ShortID(nodeID), testType, seconds,
                  ClockText(st.ExpiresAt));
  testModes_[nodeID] = std::move(st);
  rescheduleLocked();
}

std::optional<ConnTestState> TestModeManager::GetTestMode(const std::string& nodeID) const {
  std::shared_lock lock(mutex_);
  auto it = testModes_.find(nodeID);
  if (it == testModes_.end() || !it->second.IsActive || !(clock_->Now() < it->second.ExpiresAt)) return std::nullopt;
  return it->second;
}

bool TestModeManager::IsInTestMode(const std::string& nodeID) const { return GetTestMode(nodeID).has_value(); }

void TestModeManager::StoreRoutingState(const std::string& nodeID, const std::string& testType) {
  std::unique_lock lock(mutex_);
  routingStates_[nodeID] = TestModeRoutingState{.TestType = testType, .OriginalMode = kStateRelayed};
  logging::Tracef("conn", "{} - stored routing state for restoration", ShortID(nodeID));
}

bool TestModeManager::ClearTestMode(const std::string& nodeID) {
  std::unique_lock lock(mutex_);
  if (testModes_.erase(nodeID) == 0) return false;
  routingStates_.erase(nodeID);
  logging::Tracef("conn", "{} - test mode cleared", ShortID(nodeID));
  rescheduleLocked();
  return true;
}

void TestModeManager::ClearAll() {
  std::unique_lock lock(mutex_);
  testModes_.clear();
  routingStates_.clear();
}

void TestModeManager::Shutdown() {
  {
    std::unique_lock lock(mutex_);
    stopTimerLocked();
    testModes_.clear();
    routingStates_.clear();
  }
  logging::Info("daemon", "Test mode manager shutdown");
}

void TestModeManager::SetRestoreRoutingFunc(RestoreRoutingFunc fn) {
  std::lock_guard lock(hookMu_);
  restoreRoutingFunc_ = std::move(fn);
}

bool TestModeManager::TimerArmedForTest(common::TimePoint* at) const {
  std::shared_lock lock(mutex_);
  if (at) *at = nextCleanup_;
  return cleanupTimer_.has_value();
}

void TestModeManager::WaitForPassesForTest() {
  while (passes_.Active() > 0) std::this_thread::yield();
}

void TestModeManager::stopTimerLocked() {
  if (cleanupTimer_) clock_->Cancel(*cleanupTimer_);
  cleanupTimer_.reset();
}

void TestModeManager::rescheduleLocked() {
  std::optional<common::TimePoint> earliest;
  for (const auto& [id, st] : testModes_)
    if (st.IsActive && (!earliest || st.ExpiresAt < *earliest)) earliest = st.ExpiresAt;
  if (!earliest) {
    stopTimerLocked();
    return;
  }
  if (cleanupTimer_ && !(*earliest < nextCleanup_)) return;
  stopTimerLocked();
  nextCleanup_ = *earliest;
  const auto now = clock_->Now();
  if (nextCleanup_ > now) {
    cleanupTimer_ = clock_->AfterFunc(nextCleanup_ - now, [this] { expiryPass(); });
    logging::Tracef("daemon", "conn - system - test mode cleanup scheduled for {}", ClockText(nextCleanup_));
  } else {
    // The pass takes the lock itself, so it cannot run on this thread.
    passes_.Start("TestModeExpiry", [this](std::stop_token) { expiryPass(); });
  }
}

void TestModeManager::expiryPass() {
  std::map<std::string, TestModeRoutingState> expired;
  std::size_t remaining = 0;
  {
    std::unique_lock lock(mutex_);
    const auto now = clock_->Now();
    for (auto it = testModes_.begin(); it != testModes_.end();) {
      // Due at its expiry itself: a timer that fires exactly then must find it expired.
      if (it->second.IsActive && now < it->second.ExpiresAt) {
        ++it;
        continue;
      }
      if (auto rs = routingStates_.find(it->first); rs != routingStates_.end()) {
        expired.emplace(it->first, rs->second);
        routingStates_.erase(rs);
      }
      logging::Debugf("conn", "Test mode expired for peer {} (type: {})", it->first, it->second.TestType);
      it = testModes_.erase(it);
    }
    stopTimerLocked();
    rescheduleLocked();
    remaining = testModes_.size();
  }
  if (expired.empty()) return;
  logging::Debugf("conn", "Cleaned up {} expired test modes, {} remaining", expired.size(), remaining);
  RestoreRoutingFunc hook;
  {
    std::lock_guard lock(hookMu_);
    hook = restoreRoutingFunc_;
  }
  if (!hook) {
    logging::Warn("daemon", "No restoration function registered - expired test modes not restored");
    return;
  }
  hook(expired);
}

TestModeManager& GlobalTestModeManager() {
  static TestModeManager* manager = new TestModeManager();
  return *manager;
}

}  // namespace lumarest::models
