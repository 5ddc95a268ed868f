#include "intern/client/text.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace lumarest::client {

namespace {
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

std::size_t CharCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if (!IsContinuation(c)) ++n;
  return n;
}

std::string PadLeft(std::string_view s, std::size_t width) {
  std::size_t n = CharCount(s);
  std::string out(n < width ? width - n : 0, ' ');
  out += s;
  return out;
}

std::string PadRight(std::string_view s, std::size_t width) {
  std::size_t n = CharCount(s);
  std::string out(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string Ellipsis(std::string_view s, std::size_t n) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  if (CharCount(s) <= n) return std::string(s);
  if (n == 0) return "";
  // Keep n-1 characters, cutting only at a character boundary.
  std::size_t kept = 0, i = 0;
  for (; i < s.size(); ++i) {
    if (IsContinuation(static_cast<unsigned char>(s[i]))) continue;
    if (kept == n - 1) break;
    ++kept;
  }
  return std::string(s.substr(0, i)) + "\xE2\x80\xA6";
}

std::string Timeago(common::TimePoint t, common::TimePoint now) {
  if (t == common::TimePoint{}) return "-";
  // Whole seconds rounded half away from zero; the coarser units are rounded the same way.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count();
  std::int64_t secs = ms <= 0 ? 0 : (ms + 500) / 1000;
  auto rounded = [secs](std::int64_t unit) { return (secs + unit / 2) / unit; };
  if (secs < 60) return fmt::format("{}s ago", secs);
  if (secs < 600) return fmt::format("{}:{:02d} ago", secs / 60, secs % 60);
  if (secs < 3600) return fmt::format("{}m ago", rounded(60));
  if (secs < 86400) return fmt::format("{}h ago", rounded(3600));
  if (secs < 7 * 86400) return fmt::format("{}d ago", rounded(86400));
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  return fmt::format("{:04d}/{:02d}/{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string Timeago(common::TimePoint t) { return Timeago(t, std::chrono::system_clock::now()); }

}  // namespace lumarest::client
