#pragma once
// Whether a hub contact is recent enough, judged by the central service's clock.
#include "intern/common/clock.h"

namespace lumarest::peer {

inline constexpr common::Duration kHubOnlineWindow = std::chrono::seconds(300);

// Server clock minus local clock, learnt from the last configuration download; zero until then.
common::Duration ClockOffset();
void SetClockOffset(common::Duration offset);

// The zero time (TimePoint{}) means never reported and counts as online, as does a future time.
// now is this device's clock: the server-clock offset is added here.
bool HubOnline(common::TimePoint lastContact, common::TimePoint now);
bool HubOnline(common::TimePoint lastContact);

}  // namespace lumarest::peer
