#pragma once
// Durations as the logs show them: "1m0s", "15s", "1.5s", "250ms".
#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace lumarest::daemon {

inline std::string DurationText(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-ns) : static_cast<std::uint64_t>(ns);
  auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (!s.empty() && s.back() == '0') s.pop_back();
      if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + trim(fmt::format("{:.3f}", static_cast<double>(u) / 1e3)) + "µs";
  if (u < 1000000000) return sign + trim(fmt::format("{:.6f}", static_cast<double>(u) / 1e6)) + "ms";
  std::uint64_t h = u / 3600000000000ull;
  u %= 3600000000000ull;
  std::uint64_t m = u / 60000000000ull;
  u %= 60000000000ull;
  std::string secs = trim(fmt::format("{}.{:09}", u / 1000000000ull, u % 1000000000ull)) + "s";
  if (h > 0) return sign + std::to_string(h) + "h" + std::to_string(m) + "m" + secs;
  if (m > 0) return sign + std::to_string(m) + "m" + secs;
  return sign + secs;
}

}  // namespace lumarest::daemon
