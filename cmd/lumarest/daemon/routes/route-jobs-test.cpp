#include "cmd/lumarest/daemon/routes/route-jobs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "intern/relay/stopgap.h"

namespace lumarest::daemon::tunnel {
namespace {

using namespace std::chrono_literals;

// What the stop-gap writes, one list of blocks per update.
struct RecordedBlocks {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> lists;
};

// No local IPv6 address, every leak probe dropped, each written list recorded.
relay::StopgapDeps RecordingDeps(RecordedBlocks& rec) {
  relay::StopgapDeps d;
  d.LocalIPv6Addrs = [] { return std::vector<std::string>{}; };
  d.ProbeLeak = [](const std::string&) { return relay::Probe{relay::probeDropped, 0, ""}; };
  d.SetIPv6Blocks = [&rec](const std::vector<std::string>& l) {
    std::lock_guard g(rec.mu);
    rec.lists.push_back(l);
    rec.cv.notify_all();
    return common::Ok();
  };
  return d;
}

models::Config WithRoute(const std::string& dest) {
  models::Config cfg;
  cfg.Routes.Enabled = true;
  models::Route r;
  r.Dest = dest;
  r.Gateway = "n-gw";
  r.Enabled = true;
  cfg.Routes.List = {r};
  return cfg;
}

TEST(RouteJobsTest, IPv6BlocksUpdateLeavesTheCallersLockAtOnce) {
  RecordedBlocks rec;
  auto& mu = rec.mu;
  auto& cv = rec.cv;
  auto& lists = rec.lists;
  bool release = false;
  std::promise<void> blocked;
  relay::StopgapDeps d = RecordingDeps(rec);
  d.LookupAAAA = [&](const std::string&) -> common::Result<std::vector<std::string>> {
    blocked.set_value();
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    return std::vector<std::string>{"2001:db8:1::5"};
  };
  relay::SetStopgapDepsForTest(d);

  const models::Config cfg = WithRoute("app.example");
  {
    std::lock_guard held(allTrafficMu);
    UpdateIPv6Blocks(cfg);  // returns while the lookup still waits
  }
  ASSERT_EQ(blocked.get_future().wait_for(10s), std::future_status::ready);
  {
    std::unique_lock l(mu);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return !lists.empty(); }));
    EXPECT_EQ(lists[0], std::vector<std::string>{"2001:db8:1::/48"});
  }
  CleanupIPv6Blocks();  // ends the task, then removes every block
  std::lock_guard l(mu);
  EXPECT_TRUE(lists.back().empty());
  relay::SetStopgapDepsForTest({});
}

// The task ends when it has nothing left to do: an update asked for after that, or while it ends,
// is still made, each with its own configuration.
TEST(RouteJobsTest, IPv6BlocksUpdatesInTurnAreEachMade) {
  RecordedBlocks rec;
  auto& mu = rec.mu;
  auto& cv = rec.cv;
  auto& lists = rec.lists;
  relay::StopgapDeps d = RecordingDeps(rec);
  d.LookupAAAA = [](const std::string& name) -> common::Result<std::vector<std::string>> {
    return std::vector<std::string>{name == "one.example" ? "2001:db8:1::5" : "2001:db8:2::5"};
  };
  relay::SetStopgapDepsForTest(d);

  const std::vector<std::pair<std::string, std::string>> turns = {
      {"one.example", "2001:db8:1::/48"}, {"two.example", "2001:db8:2::/48"}, {"one.example", "2001:db8:1::/48"}};
  for (std::size_t i = 0; i < turns.size(); ++i) {
    UpdateIPv6Blocks(WithRoute(turns[i].first));
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return lists.size() > i; })) << "update " << i;
    EXPECT_EQ(lists[i], std::vector<std::string>{turns[i].second}) << "update " << i;
  }
  CleanupIPv6Blocks();
  relay::SetStopgapDepsForTest({});
}

}  // namespace
}  // namespace lumarest::daemon::tunnel
