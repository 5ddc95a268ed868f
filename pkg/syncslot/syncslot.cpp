#include "pkg/syncslot/syncslot.h"

#include <cstdint>

namespace lumarest::syncslot {

namespace {
std::int64_t Mod(std::int64_t a, std::int64_t m) {
  std::int64_t r = a % m;
  return r < 0 ? r + m : r;
}
}  // namespace

common::Duration WaitOffset(common::Duration offset, common::Duration interval, common::TimePoint now) {
  const std::int64_t iv = interval.count();
  if (iv < 1) return interval;
  const std::int64_t slot = Mod(offset.count(), iv);
  const std::int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Both terms lie in [0, iv), so the difference cannot overflow.
  std::int64_t wait = Mod(slot - Mod(nowNs, iv), iv);
  if (wait < iv / 2) wait += iv;
  return common::Duration(wait);
}

}  // namespace lumarest::syncslot
