#include "intern/wireguard/host-net-clock.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/platform/platform.h"
#include "intern/wireguard/host-net-query.h"
#include "pkg/peer/peer.h"

namespace lumarest::wireguard {

namespace {

constexpr std::string_view kArea = "sync";
constexpr std::chrono::seconds kAheadLimit{120};

struct State {
  std::mutex depsMu;
  ClockCheckDeps deps;
  std::atomic<bool> aheadWarned{false};
  std::mutex selfPortsMu;
  std::string lastSelfPorts;
};
State& S() {
  static State s;
  return s;
}

ClockCheckDeps Deps() {
  ClockCheckDeps d;
  {
    std::lock_guard lock(S().depsMu);
    d = S().deps;
  }
  if (!d.clock) d.clock = common::RealClock();
  if (!d.requestTimeSync) d.requestTimeSync = [] { return requestTimeSync(); };
  if (!d.runTool) d.runTool = platform::RunTool;
  if (!d.listeningTcp) d.listeningTcp = ListeningTCP;
  if (!d.isLocalIP) d.isLocalIP = IsLocalIP;
  return d;
}

int Month(std::string_view m) {
  static const std::array<std::string_view, 12> names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == m) return static_cast<int>(i) + 1;
  return 0;
}

bool Num(std::string_view s, int& out, std::size_t minDigits, std::size_t maxDigits) {
  if (s.size() < minDigits || s.size() > maxDigits) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool Clock(std::string_view s, int& h, int& m, int& sec) {
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && Num(s.substr(0, 2), h, 2, 2) && Num(s.substr(3, 2), m, 2, 2) &&
         Num(s.substr(6, 2), sec, 2, 2) && h < 24 && m < 60 && sec < 61;
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<common::TimePoint> Make(int y, int mo, int d, int h, int mi, int s) {
  if (mo < 1 || d < 1 || d > 31) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  auto days = std::chrono::sys_days(ymd);
  return common::TimePoint(std::chrono::duration_cast<common::TimePoint::duration>(
      days.time_since_epoch() + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s)));
}

std::string Seconds(common::Duration d) {
  return fmt::format("{}s", std::chrono::round<std::chrono::seconds>(d).count());
}

std::string Squeeze(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) {
      if (!out.empty()) out += ' ';
      out.append(s.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

}  // namespace

std::optional<common::TimePoint> ParseHTTPDate(std::string_view text) {
  if (text.size() > 64) return std::nullopt;
  auto w = Words(text);
  int y, d, h, mi, s;
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (w.size() == 6 && w[0].size() == 4 && w[0].back() == ',' && w[5] == "GMT") {
    int mo = Month(w[2]);
    if (mo && Num(w[1], d, 2, 2) && Num(w[3], y, 4, 4) && Clock(w[4], h, mi, s)) return Make(y, mo, d, h, mi, s);
    return std::nullopt;
  }
  // "Sunday, 06-Nov-94 08:49:37 GMT"
  if (w.size() == 4 && w[0].size() > 4 && w[0].back() == ',' && w[3] == "GMT" && w[1].size() == 9 && w[1][2] == '-' &&
      w[1][6] == '-') {
    int mo = Month(w[1].substr(3, 3));
    if (mo && Num(w[1].substr(0, 2), d, 2, 2) && Num(w[1].substr(7, 2), y, 2, 2) && Clock(w[2], h, mi, s))
      return Make(y < 69 ? 2000 + y : 1900 + y, mo, d, h, mi, s);
    return std::nullopt;
  }
  // "Sun Nov  6 08:49:37 1994"
  if (w.size() == 5 && w[0].size() == 3) {
    int mo = Month(w[1]);
    if (mo && Num(w[2], d, 1, 2) && Clock(w[3], h, mi, s) && Num(w[4], y, 4, 4)) return Make(y, mo, d, h, mi, s);
  }
  return std::nullopt;
}

void checkClock(const std::string& date) {
  auto server = ParseHTTPDate(date);
  if (!server) return;
  auto d = Deps();
  common::Duration offset = *server - d.clock->Now();
  peer::SetClockOffset(offset);
  if (offset < -kAheadLimit) {
    if (S().aheadWarned.exchange(true)) return;
    logging::Errorf(kArea,
                    "this device's clock is {} ahead of the server; requesting a time sync (until it is right, other "
                    "devices may refuse this one's tunnel)",
                    Seconds(-offset));
    // The Date value is stale once the sync has run: carry the server time forward by the time it took.
    const auto before = std::chrono::steady_clock::now();
    if (d.requestTimeSync()) {
      auto fresh = *server + std::chrono::duration_cast<common::Duration>(std::chrono::steady_clock::now() - before);
      peer::SetClockOffset(fresh - d.clock->Now());
    }
    return;
  }
  if (S().aheadWarned.exchange(false)) logging::Infof(kArea, "clock back in step with the server (off by {})", Seconds(offset));
}

bool requestTimeSync() {
  auto d = Deps();
  const std::string sys32 = config::Dirs().system32Dir;
  (void)d.runTool(platform::JoinPath(sys32, "net.exe"), {"start", "w32time"}, {});
  auto r = d.runTool(platform::JoinPath(sys32, "w32tm.exe"), {"/resync", "/force"}, {.combineOutput = true});
  std::string out = r ? Squeeze(r->out) : std::string();
  if (!r || r->exitCode != 0) {
    logging::Errorf(kArea, "time sync failed: {}: {}", r ? fmt::format("exit status {}", r->exitCode) : r.error().Message(), out);
    return false;
  }
  logging::Infof(kArea, "time sync: {}", out);
  return true;
}

std::string advertisedSelfPorts(const std::string& secureIP, const std::vector<int>& wanted) {
  auto d = Deps();
  std::lock_guard lock(S().selfPortsMu);
  std::string& last = S().lastSelfPorts;
  if (secureIP.empty() || !d.isLocalIP(secureIP)) return last;
  auto listeners = d.listeningTcp();
  if (!listeners) {
    logging::Warnf(kArea, "Self ports: {}, keeping \"{}\"", listeners.error().Message(), last);
    return last;
  }
  std::string text;
  for (int p : ReachablePorts(*listeners, secureIP, wanted)) {
    if (!text.empty()) text += ',';
    text += std::to_string(p);
  }
  if (text != last) {
    logging::Infof(kArea, "Self ports at {}: \"{}\" (was \"{}\")", secureIP, text, last);
    last = text;
  }
  return last;
}

void SetClockCheckDeps(ClockCheckDeps deps) {
  {
    std::lock_guard lock(S().depsMu);
    S().deps = std::move(deps);
  }
  S().aheadWarned = false;
  std::lock_guard lock(S().selfPortsMu);
  S().lastSelfPorts.clear();
}

}  // namespace lumarest::wireguard
