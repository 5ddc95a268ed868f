#include "intern/models/json-record.h"

#include "intern/common/bounded-json.h"

#include <fmt/format.h>

namespace lumarest::models::json {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Seconds from the Unix epoch to 0001-01-01T00:00:00Z, the zero time.
constexpr std::int64_t kZeroTimeUnix = -62135596800;

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

common::Error BadTime(std::string_view text) {
  return common::Error(fmt::format("parsing time \"{}\" as RFC 3339: invalid time", text), common::ErrorKind::kInvalid);
}

}  // namespace

std::string FormatTime(common::TimePoint t) {
  if (t == common::TimePoint{}) return "0001-01-01T00:00:00Z";
  // Split in the clock's own ticks: a conversion to nanoseconds overflows before 1678 or after 2262.
  using Tick = common::TimePoint::duration;
  static_assert(Tick::period::num == 1 && Tick::period::den <= 1000000000 && 1000000000 % Tick::period::den == 0);
  constexpr std::int64_t perSec = Tick::period::den;
  const std::int64_t ticks = t.time_since_epoch().count();
  std::int64_t whole = ticks / perSec, rest = ticks % perSec;
  if (rest < 0) {
    --whole;
    rest += perSec;
  }
  const seconds secs(whole);
  const std::int64_t frac = rest * (1000000000 / perSec);
  auto dayCount = std::chrono::floor<days>(secs);
  std::chrono::year_month_day ymd{std::chrono::sys_days(dayCount)};
  std::chrono::hh_mm_ss<seconds> hms(secs - dayCount);
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                                  static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                  hms.seconds().count());
    if (frac != 0) {
      std::string f = fmt::format("{:09}", frac);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    out += "Z";
    return out;
  }
  // Written by hand: a stored file holds several times per peer.
  char buf[32];
  const auto put = [&](std::size_t at, std::int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) buf[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
  };
  put(0, year, 4);
  buf[4] = '-';
  put(5, static_cast<unsigned>(ymd.month()), 2);
  buf[7] = '-';
  put(8, static_cast<unsigned>(ymd.day()), 2);
  buf[10] = 'T';
  put(11, hms.hours().count(), 2);
  buf[13] = ':';
  put(14, hms.minutes().count(), 2);
  buf[16] = ':';
  put(17, hms.seconds().count(), 2);
  std::size_t n = 19;
  if (frac != 0) {
    buf[n++] = '.';
    put(n, frac, 9);
    n += 9;
    while (buf[n - 1] == '0') --n;
  }
  buf[n++] = 'Z';
  return std::string(buf, n);
}

common::Result<common::TimePoint> ParseTime(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second))
    return BadTime(s);
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start || pos - start > 9) return BadTime(s);
  }
  int offsetMin = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return BadTime(s);
    offsetMin = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return BadTime(s);
  }
  if (pos != s.size()) return BadTime(s);
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return BadTime(s);
  std::int64_t unix = std::chrono::sys_days(ymd).time_since_epoch().count() * 86400LL + hour * 3600LL +
                      minute * 60LL + second - offsetMin * 60LL;
  if (unix == kZeroTimeUnix && frac == 0) return common::TimePoint{};
  using Rep = common::TimePoint::duration;
  const auto maxSecs = std::chrono::duration_cast<seconds>(Rep::max()).count() - 1;
  const auto minSecs = std::chrono::duration_cast<seconds>(Rep::min()).count() + 1;
  if (unix > maxSecs) return common::TimePoint(Rep::max());
  if (unix < minSecs) return common::TimePoint(Rep::min());
  return common::TimePoint(std::chrono::duration_cast<Rep>(seconds(unix)) + std::chrono::duration_cast<Rep>(nanoseconds(frac)));
}

// The parser quotes the text it stopped on, which may be part of a key or token.
std::string ParseErrorText(const std::exception& e) { return common::JsonErrorText(e); }

std::string_view KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "flag";
    case Json::value_t::string: return "text";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

common::Result<Json> ParseText(std::string_view text, const common::JsonLimits& limits) {
  auto j = common::ParseOrderedJson(text, limits);
  if (!j) return j.error().Wrap("invalid JSON");
  return j;
}

}  // namespace lumarest::models::json
