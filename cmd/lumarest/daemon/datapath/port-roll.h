#pragma once
// Port rolling: when the hub stops answering handshakes the proxy's public socket can move to a
// new random port. Per-GUID records hold a growing back-off so that a stall that a new port does
// not cure is not rolled again and again.
#include <chrono>
#include <memory>
#include <string>

#include "intern/common/clock.h"

namespace lumarest::daemon::datapath {

struct PortRollDecision {
  bool allowed = true;
  common::Duration sinceLast{0};
  common::Duration backoff{0};
};

// The back-off before the next roll after this many rolls since the path was last healthy.
common::Duration RollBackoff(int rollsSinceHealthy);

// The path to guid is healthy: the next stall starts again at no back-off.
void ResetPortRollBackoff(const std::string& guid);
// The peer is dead: forget its record.
void DisarmPortRoll(const std::string& guid);
PortRollDecision PortRollAllowed(const std::string& guid);
// Counts a roll now; returns the rolls since healthy.
int RecordPortRoll(const std::string& guid);
void ClearPortRollState();

// 3 or more unanswered initiations, and both the stall and the signal connection at least 90 s old.
bool ShouldRePort(int initiations, common::TimePoint stallStart, common::TimePoint signalSince, bool signalConnected);

// Tests: the table's clock (the real one when empty).
void SetPortRollClockForTest(std::shared_ptr<common::Clock> clock);

}  // namespace lumarest::daemon::datapath
