#include "intern/wireguard/host-net-clock.h"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include "intern/wireguard/test-support-test.h"
#include "pkg/peer/peer.h"

namespace lumarest::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

common::TimePoint At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return common::TimePoint(std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(mo) / std::chrono::day(d))
                               .time_since_epoch() +
                           std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s));
}

std::string DateOf(common::TimePoint t) {
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", std::chrono::floor<std::chrono::seconds>(t));
}

TEST(HTTPDateTest, TheThreeForms) {
  const auto want = At(1994, 11, 6, 8, 49, 37);
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"Sun, 06 Nov 1994 08:49:37 GMT", true}, {"Sunday, 06-Nov-94 08:49:37 GMT", true},
               {"Sun Nov  6 08:49:37 1994", true},      {"Sun, 06 Nov 1994 08:49:37 UTC", false},
               {"Sun, 31 Feb 1994 08:49:37 GMT", false}, {"Sun, 06 Nov 1994 25:49:37 GMT", false},
               {"yesterday", false},                    {"", false}};
  for (const auto& c : cases) {
    auto got = ParseHTTPDate(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, want) << c.text;
    }
  }
}

// A wall clock that a time sync can set back.
class SettableClock : public common::Clock {
 public:
  explicit SettableClock(common::TimePoint t) : now_(t) {}
  common::TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(common::TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  bool SleepUntil(common::TimePoint, std::stop_token) override { return true; }
  common::Clock::TimerId AfterFunc(common::Duration, std::function<void()>) override { return {}; }
  bool Cancel(common::Clock::TimerId) override { return false; }

 private:
  mutable std::mutex mu_;
  common::TimePoint now_;
};

struct Recorder {
  std::vector<std::string> calls;
  int w32tmExit = 0;
};

class ClockCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<SettableClock>(At(2026, 5, 1, 12, 0, 0));
    ClockCheckDeps d;
    d.clock = clock;
    d.runTool = [this](const std::string& path, const std::vector<std::string>& args,
                       const platform::ToolOptions&) -> common::Result<platform::ToolResult> {
      std::string c = path.substr(path.find_last_of("/\\") + 1);
      for (const auto& a : args) c += " " + a;
      rec.calls.push_back(c);
      if (c.rfind("w32tm.exe", 0) == 0) {
        // The sync puts the clock right.
        if (rec.w32tmExit == 0) clock->Set(server);
        return platform::ToolResult{rec.w32tmExit, "Sending resync command to local computer\r\n  The command completed successfully.\r\n", ""};
      }
      return platform::ToolResult{0, "", ""};
    };
    SetClockCheckDeps(d);
    peer::SetClockOffset({});
  }
  void TearDown() override {
    SetClockCheckDeps({});
    peer::SetClockOffset({});
  }
  std::shared_ptr<SettableClock> clock;
  common::TimePoint server = At(2026, 5, 1, 12, 0, 0);
  Recorder rec;
};

TEST_F(ClockCheckTest, AheadWarnsAndSyncsOnceThenBackInStep) {
  LogCapture log;
  logging::UpdateSettings("trace", {"sync"});
  clock->Set(server + 10min);
  checkClock(DateOf(server));
  EXPECT_EQ(log.Count("this device's clock is 600s ahead of the server; requesting a time sync"), 1);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"net.exe start w32time", "w32tm.exe /resync /force"}));
  EXPECT_TRUE(log.Has("time sync: Sending resync command to local computer The command completed successfully."));
  // The offset comes from the server time carried past the sync, not from the stale header.
  EXPECT_LT(std::chrono::abs(peer::ClockOffset()), 1s);

  // Still ahead on the next downloads (the fake sync did not help): no further warning nor sync.
  clock->Set(server + 10min);
  checkClock(DateOf(server));
  checkClock(DateOf(server));
  EXPECT_EQ(log.Count("ahead of the server"), 1);
  EXPECT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(peer::ClockOffset(), -10min);

  clock->Set(server + 30s);
  checkClock(DateOf(server));
  EXPECT_TRUE(log.Has("clock back in step with the server (off by -30s)"));
  EXPECT_EQ(peer::ClockOffset(), -30s);

  clock->Set(server + 121s);
  checkClock(DateOf(server));
  EXPECT_EQ(log.Count("ahead of the server"), 2);
  EXPECT_EQ(rec.calls.size(), 4u);
}

TEST_F(ClockCheckTest, BehindOrUnreadableNeverSyncs) {
  clock->Set(server - 3h);
  checkClock(DateOf(server));
  EXPECT_EQ(peer::ClockOffset(), 3h);
  for (const char* bad : {"", "not a date", "Sun, 06 Nov 1994 08:49:37"}) checkClock(bad);
  EXPECT_EQ(peer::ClockOffset(), 3h);
  EXPECT_TRUE(rec.calls.empty());
}

TEST_F(ClockCheckTest, AFailedSyncIsLoggedAndKeepsTheOffset) {
  LogCapture log;
  logging::UpdateSettings("trace", {"sync"});
  rec.w32tmExit = 1;
  clock->Set(server + 5min);
  checkClock(DateOf(server));
  EXPECT_TRUE(log.Has("time sync failed: exit status 1: Sending resync command"));
  EXPECT_EQ(peer::ClockOffset(), -5min);
}

platform::ListeningSocket L(std::vector<std::uint8_t> v4, int port) {
  platform::ListeningSocket l;
  l.ip[10] = l.ip[11] = 0xff;
  std::copy(v4.begin(), v4.end(), l.ip.begin() + 12);
  l.port = port;
  return l;
}

TEST(SelfPortsTest, AdvertisedOnlyWhileTheTunnelIsUp) {
  bool tunnelUp = false;
  common::Result<std::vector<platform::ListeningSocket>> table =
      std::vector<platform::ListeningSocket>{L({0, 0, 0, 0}, 443), L({10, 77, 0, 2}, 80), L({192, 168, 1, 5}, 8080)};
  ClockCheckDeps d;
  d.isLocalIP = [&](std::string_view ip) { return tunnelUp && ip == "10.77.0.2"; };
  d.listeningTcp = [&] { return table; };
  SetClockCheckDeps(d);
  LogCapture log;
  logging::UpdateSettings("trace", {"sync"});
  EXPECT_EQ(advertisedSelfPorts("10.77.0.2", {80, 443, 8080}), "");
  EXPECT_EQ(advertisedSelfPorts("", {80, 443}), "");
  tunnelUp = true;
  EXPECT_EQ(advertisedSelfPorts("10.77.0.2", {8080, 443, 80, 80}), "80,443");
  EXPECT_TRUE(log.Has("Self ports at 10.77.0.2: \"80,443\" (was \"\")"));
  table = common::Error("GetExtendedTcpTable(2): error 87");
  EXPECT_EQ(advertisedSelfPorts("10.77.0.2", {80, 443}), "80,443");
  EXPECT_TRUE(log.Has("Self ports: GetExtendedTcpTable(2): error 87, keeping \"80,443\""));
  SetClockCheckDeps({});
}

}  // namespace
}  // namespace lumarest::wireguard
