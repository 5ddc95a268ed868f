#include "cmd/lumarest/daemon/methods/methods-tasks.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/lumarest/daemon/connection/special-peers.h"
#include "intern/common/task.h"

namespace lumarest::daemonmethods {
namespace {

using rpcclient::Map;

struct Fixture {
  std::string reason;
  std::vector<std::string> started;
  int syncs = 0;
  daemonrpc::MethodTable table;
  Fixture() {
    TaskMethodDeps d;
    d.meshReason = [this] { return reason; };
    d.startRetest = [this](const std::string& f) { started.push_back(f); };
    d.startSync = [this] { ++syncs; };
    d.relayStatus = [] { return std::string("null"); };
    RegisterTaskMethods(table, d);
  }
  common::Result<Map> Call(const std::string& method, const Map& args, bool elevated = true) {
    auto entry = table.Find(method);
    EXPECT_TRUE(entry.has_value());
    if (!entry) return common::Error("no method");
    EXPECT_EQ(entry->access, daemonrpc::Access::kOpen);
    platform::PipeCaller caller;
    caller.elevated = elevated;
    return entry->handler(args, caller);
  }
};

TEST(RunAgentTaskTest, RetestStartsInTheBackgroundWithItsFilter) {
  struct Case {
    const char* name;
    Map args;
    std::string reason;
    std::string error;             // empty: success
    std::vector<std::string> started;
    int syncs = 0;
    bool elevated = true;
  };
  const Case cases[] = {
      {"filter", {{"Task", std::string("retest")}, {"Filter", std::string("alpha, Beta")}}, "", "", {"alpha, Beta"}},
      {"no filter", {{"Task", std::string("retest")}}, "", "", {""}},
      {"filter not text", {{"Task", std::string("retest")}, {"Filter", std::int64_t(3)}}, "", "", {""}},
      {"mesh down", {{"Task", std::string("retest")}}, "tunnel stopped", "tunnel stopped", {}},
      {"no task", {}, "", kMissingTask, {}},
      {"task not text", {{"Task", true}}, "", kMissingTask, {}},
      {"other task", {{"Task", std::string("reboot")}}, "tunnel stopped", "", {}},
      {"filter too long", {{"Task", std::string("retest")}, {"Filter", std::string(kMaxFilterBytes + 1, 'a')}}, "",
       kFilterTooLong, {}},
      {"retest needs an elevated caller", {{"Task", std::string("retest")}}, "", daemonrpc::kNeedsElevation, {}, 0,
       false},
      // A sync is the desktop program's too, and starts whatever the mesh does.
      {"sync", {{"Task", std::string("sync")}}, "tunnel stopped", "", {}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.reason = c.reason;
    auto r = f.Call("Daemon.RunAgentTask", c.args, c.elevated);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
    }
    EXPECT_EQ(f.started, c.started);
    EXPECT_EQ(f.syncs, c.syncs);
  }
}

TEST(GetRelayStatusTest, RepliesWithTheJSONTextOfRecentProbes) {
  Fixture f;
  auto r = f.Call("Daemon.GetRelayStatus", {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Map{{"Relays", std::string("null")}}));

  // The agent's own source: the process's probe table as of now.
  daemonrpc::MethodTable agent;
  RegisterTaskMethods(agent);
  daemon::signalling::ResetRelayProbesForTest();
  models::Peer relay;
  relay.Name = "relay-r";
  relay.NodeID = "r.acct";
  daemon::signalling::recordRelayProbe(relay, "198.51.100.1:51820", true, std::chrono::milliseconds(7),
                                       common::RealClock()->Now());
  auto live = agent.Find("Daemon.GetRelayStatus")->handler({}, platform::PipeCaller{});
  ASSERT_TRUE(live.ok());
  const std::string* text = rpcclient::Get<std::string>(*live, "Relays");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->rfind("[{\"name\":\"relay-r\",\"endpoint\":\"198.51.100.1:51820\",\"ok\":true,\"rttMs\":7,", 0), 0u)
      << *text;
  daemon::signalling::ResetRelayProbesForTest();
}

TEST(StartRetestTest, OneRetestAtATimeOnAnOwnedTask) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int runs = 0;
  models::Peer p;
  p.Name = "alpha";
  p.NodeID = "a.acct";
  models::Config cfg;
  cfg.Wireguard.Peers = {p};
  models::PeerStateManager states;
  auto e = std::make_shared<daemon::signalling::SpecialPeerEnv>();
  e->clock = std::make_shared<common::ManualClock>();
  e->configSnapshot = [cfg] { return std::make_shared<const models::Config>(cfg); };
  e->peerStates = &states;
  e->testAllPeers = [&](const std::vector<const models::Peer*>&, std::stop_token stop) {
    std::unique_lock lock(mu);
    ++runs;
    cv.notify_all();
    cv.wait(lock, [&] { return release || stop.stop_requested(); });
  };
  daemon::signalling::SetSpecialPeerEnvForTest(e);
  auto waitRuns = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return runs >= n; });
  };

  StartRetest("alpha");
  ASSERT_TRUE(waitRuns(1));
  StartRetest("alpha");  // dropped: the first still runs
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Once the first has ended a new request runs again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (common::BackgroundTasks().Active() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(runs, 1);
  }
  StartRetest("alpha");
  EXPECT_TRUE(waitRuns(2));
  common::BackgroundTasks().Join();
  daemon::signalling::SetSpecialPeerEnvForTest(nullptr);
}

}  // namespace
}  // namespace lumarest::daemonmethods
