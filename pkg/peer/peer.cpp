#include "pkg/peer/peer.h"

#include <atomic>
#include <cstdint>

namespace lumarest::peer {

namespace {
std::atomic<std::int64_t> clockOffsetNs{0};
}

common::Duration ClockOffset() { return common::Duration(clockOffsetNs.load()); }

void SetClockOffset(common::Duration offset) { clockOffsetNs.store(offset.count()); }

bool HubOnline(common::TimePoint lastContact, common::TimePoint now) {
  if (lastContact == common::TimePoint{}) return true;
  auto corrected = now + std::chrono::duration_cast<common::TimePoint::duration>(ClockOffset());
  return corrected - lastContact <= kHubOnlineWindow;
}

bool HubOnline(common::TimePoint lastContact) { return HubOnline(lastContact, std::chrono::system_clock::now()); }

}  // namespace lumarest::peer
