#include "intern/logging/source-limit.h"

#include <fmt/format.h>

namespace lumarest::logging {

namespace {
constexpr std::string_view kShared = "\x01shared";
}

SourceLimiter::SourceLimiter(std::chrono::nanoseconds interval, std::function<TimePoint()> now, std::size_t maxSources)
    : interval_(interval),
      now_(now ? std::move(now) : std::function<TimePoint()>([] { return std::chrono::system_clock::now(); })),
      maxSources_(maxSources ? maxSources : 1) {}

std::optional<std::uint64_t> SourceLimiter::Admit(std::string_view source) {
  const TimePoint now = now_();
  std::lock_guard lock(mu_);
  auto it = sources_.find(std::string(source));
  if (it == sources_.end()) {
    if (sources_.size() >= maxSources_) {
      for (auto e = sources_.begin(); e != sources_.end();) {
        // An entry still holding lines back is kept: its count is owed to the log.
        if (now - e->second.last >= interval_ && e->second.heldBack == 0 && e->first != kShared)
          e = sources_.erase(e);
        else
          ++e;
      }
    }
    std::string key = sources_.size() >= maxSources_ ? std::string(kShared) : std::string(source);
    it = sources_.find(key);
    if (it == sources_.end()) {
      sources_.emplace(std::move(key), Entry{now, 0});
      return 0;
    }
  }
  Entry& e = it->second;
  if (now - e.last < interval_) {
    ++e.heldBack;
    return std::nullopt;
  }
  const std::uint64_t held = e.heldBack;
  e.last = now;
  e.heldBack = 0;
  return held;
}

std::string SourceLimiter::HeldBackNote(std::uint64_t heldBack) {
  if (heldBack == 0) return {};
  return fmt::format(" ({} similar {} held back)", heldBack, heldBack == 1 ? "line" : "lines");
}

std::size_t SourceLimiter::SourcesForTest() const {
  std::lock_guard lock(mu_);
  return sources_.size();
}

std::string_view SourceHost(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    const auto end = address.find(']');
    return end == std::string_view::npos ? address : address.substr(1, end - 1);
  }
  const auto colon = address.rfind(':');
  // More than one colon without brackets: a bare IPv6 address.
  if (colon == std::string_view::npos || address.find(':') != colon) return address;
  return address.substr(0, colon);
}

}  // namespace lumarest::logging
