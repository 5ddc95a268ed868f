#include "cmd/lumarest/daemon/datapath/port-roll.h"

#include <map>
#include <mutex>

namespace lumarest::daemon::datapath {

using namespace std::chrono_literals;

namespace {

struct PortRollEntry {
  common::TimePoint lastRoll{};  // unset in a fresh record
  int rollsSinceHealthy = 0;
};

std::mutex portRollMu;
std::map<std::string, PortRollEntry> portRollState;
std::shared_ptr<common::Clock> rollClock;

common::TimePoint Now() {
  std::shared_ptr<common::Clock> c;
  {
    std::lock_guard lock(portRollMu);
    c = rollClock;
  }
  return (c ? c : common::RealClock())->Now();
}

}  // namespace

common::Duration RollBackoff(int rollsSinceHealthy) {
  if (rollsSinceHealthy <= 0) return 0s;
  switch (rollsSinceHealthy) {
    case 1:
      return 10min;
    case 2:
      return 20min;
    case 3:
      return 40min;
    default:
      return 1h;
  }
}

void ResetPortRollBackoff(const std::string& guid) {
  std::lock_guard lock(portRollMu);
  portRollState[guid] = PortRollEntry{};
}

void DisarmPortRoll(const std::string& guid) {
  std::lock_guard lock(portRollMu);
  portRollState.erase(guid);
}

PortRollDecision PortRollAllowed(const std::string& guid) {
  const auto now = Now();
  std::lock_guard lock(portRollMu);
  auto it = portRollState.find(guid);
  if (it == portRollState.end()) return {};
  PortRollDecision d;
  d.backoff = RollBackoff(it->second.rollsSinceHealthy);
  d.sinceLast = it->second.lastRoll == common::TimePoint{} ? common::Duration::max() : now - it->second.lastRoll;
  d.allowed = d.sinceLast >= d.backoff;
  return d;
}

int RecordPortRoll(const std::string& guid) {
  const auto now = Now();
  std::lock_guard lock(portRollMu);
  auto& e = portRollState[guid];
  e.lastRoll = now;
  return ++e.rollsSinceHealthy;
}

void ClearPortRollState() {
  std::lock_guard lock(portRollMu);
  portRollState.clear();
}

bool ShouldRePort(int initiations, common::TimePoint stallStart, common::TimePoint signalSince, bool signalConnected) {
  if (initiations < 3 || stallStart == common::TimePoint{} || !signalConnected || signalSince == common::TimePoint{})
    return false;
  return Now() - std::max(stallStart, signalSince) >= 90s;
}

void SetPortRollClockForTest(std::shared_ptr<common::Clock> clock) {
  std::lock_guard lock(portRollMu);
  rollClock = std::move(clock);
}

}  // namespace lumarest::daemon::datapath
