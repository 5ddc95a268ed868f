#include "pkg/connproxy/path.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/connproxy/proxy.h"

namespace lumarest::connproxy {

using common::Duration;
using common::TimePoint;

namespace {
constexpr std::size_t kKeepaliveSize = 32;

std::int64_t Ns(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

PathDecider::Outcome PathDecider::Step(TimePoint now, TimePoint pongAt, TimePoint sendSince) {
  const TimePoint unset{};
  if (onStream) {
    if (probeAt != unset && pongAt > probeAt) {
      onStream = false;
      since = returnedAt = now;
      probeAt = unset;
      return {false, "stream -> UDP (probe answered)"};
    }
    if (now >= nextProbe) {
      probeAt = now;
      nextProbe = now + interval;
      return {true, {}};
    }
    return {};
  }
  if (sendSince == unset || now - sendSince < kPathSilence) {
    probeAt = unset;
    return {};
  }
  if (probeAt == unset) {
    probeAt = now;
    return {true, {}};
  }
  if (now - probeAt < kPathProbeWait) return {};
  const bool soonAfterReturn = returnedAt != unset && now - returnedAt < kPathReturnWindow;
  interval = soonAfterReturn ? std::min<Duration>(2 * interval, kPathMaxInterval) : Duration(kPathFirstInterval);
  onStream = true;
  since = now;
  probeAt = unset;
  nextProbe = now + interval;
  auto silent = std::chrono::round<std::chrono::seconds>(now - sendSince);
  return {false, fmt::format("UDP -> stream (no reply {} after a send, probes unanswered; next UDP probe in {})",
                             DurationText(silent), DurationText(interval))};
}

void PathState::NotePong(TimePoint now) {
  pongAt.store(Ns(now), std::memory_order_relaxed);
  NoteProof();
}

void PathState::NoteSends(const platform::UdpMessage* msgs, int n, TimePoint now) {
  if (sendSince.load(std::memory_order_relaxed) != 0) return;
  for (int i = 0; i < n; ++i) {
    if (msgs[i].len == kKeepaliveSize && msgs[i].data[0] == kWGData) continue;
    std::int64_t expected = 0;
    sendSince.compare_exchange_strong(expected, Ns(now), std::memory_order_relaxed);
    return;
  }
}

}  // namespace lumarest::connproxy
