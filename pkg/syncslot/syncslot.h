#pragma once
// Spreads the syncs of an account's nodes over the sync interval.
#include "intern/common/clock.h"

namespace lumarest::syncslot {

// Time until the next moment whose Unix time modulo interval equals offset modulo interval,
// never less than half an interval. An interval under 1 ns is returned as is.
common::Duration WaitOffset(common::Duration offset, common::Duration interval, common::TimePoint now);

}  // namespace lumarest::syncslot
