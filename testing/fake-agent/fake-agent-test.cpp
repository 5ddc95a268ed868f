#include "testing/fake-agent/fake-agent.h"

#include <gtest/gtest.h>

#include "cmd/lumarest/daemon/rpc/rpc-test-support.h"
#include "intern/models/app-state.h"
#include "intern/rpcclient/client.h"

namespace lumarest::fakeagent {
namespace {

using namespace std::chrono_literals;

class FakeAgentTest : public daemonrpc::testing::PipeServerTest {};

TEST_F(FakeAgentTest, AnswersFromTheScriptAndLogsEveryRequest) {
  auto agent = FakeAgent::FromScript(R"({"methods": {
      "Daemon.GetAppState": {"reply": {"AppState": {"$kind": "AppState", "value": {"agent": "Running", "tunnel": "Running"}}}},
      "Daemon.Slow": {"reply": {"Done": true}, "delay_ms": 300},
      "Daemon.Broken": {"error": "it broke"}}})");
  ASSERT_TRUE(agent.ok()) << agent.error().Message();
  ASSERT_TRUE((*agent)->Start(pipe_).ok());
  rpcclient::RPCClient rpc;
  auto app = rpc.ElevateCallWithTimeout("Daemon.GetAppState", {{"X", std::string("y")}}, pipe_, 5s);
  ASSERT_TRUE(app.ok()) << app.error().Message();
  EXPECT_EQ(rpcclient::Get<models::AppState>(*app, "AppState")->Tunnel, "Running");
  auto broken = rpc.ElevateCallWithTimeout("Daemon.Broken", {}, pipe_, 5s);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(), "error calling method Daemon.Broken: it broke");
  // A delay longer than the caller waits is the agent that does not answer in time.
  auto slow = rpc.ElevateCallWithTimeout("Daemon.Slow", {}, pipe_, 100ms);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().Message(), rpcclient::kNotReady);
  auto log = (*agent)->Requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "Daemon.GetAppState");
  EXPECT_EQ(log[0].args["X"], "y");
  EXPECT_EQ(log[2].method, "Daemon.Slow");
  (*agent)->Stop();
}

TEST(FakeAgentScript, RejectsRepliesThatCannotBeCarried) {
  EXPECT_FALSE(FakeAgent::FromScript("{").ok());
  EXPECT_FALSE(FakeAgent::FromScript(R"({"methods": {"Daemon.X": {"reply": [1, 2]}}})").ok());
  EXPECT_FALSE(FakeAgent::FromScript(R"({"methods": {"Daemon.X": {"reply": {"A": {"$kind": "NoSuchKind", "value": 1}}}}})").ok());
}

}  // namespace
}  // namespace lumarest::fakeagent
