// The wrappers against the stand-in agent on the real pipe transport.
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/lumarest/daemon/rpc/rpc-test-support.h"
#include "intern/client/agent-client.h"
#include "intern/client/login.h"
#include "intern/client/tasks.h"
#include "intern/common/stepping-clock-test.h"
#include "intern/config/paths.h"
#include "intern/models/config-manager.h"
#include "testing/fake-agent/fake-agent.h"

namespace lumarest::client {
namespace {

using namespace std::chrono_literals;

using common::testing::SteppingClock;

class WrappersTest : public daemonrpc::testing::PipeServerTest {
 protected:
  void SetUp() override {
    PipeServerTest::SetUp();
    root_ = platform::JoinPath(platform::TempDir(), "lumarest-wrappers-test-" + dir_.substr(dir_.size() - 12));
    config::SetDirsForTest(root_);
    std::filesystem::create_directories(config::Dirs().configDir);
    models::ResetConfigManagerForTest();
    models::Config* live = models::GetConfigManagerClient().GetConfigInstanceClient();
    {
      std::unique_lock lock(models::ConfigLock);
      live->ConfigServer = "https://cfg.test.example";
    }
    ResetLoginStateForTest();
    // The stand-in runs as this test's user, not as the system account.
    SetInjectedRPCClient(std::make_shared<rpcclient::RPCClient>(std::vector<rpcclient::ServerRequirement>{}));
  }
  void TearDown() override {
    if (agent_) agent_->Stop();
    SetInjectedRPCClient(nullptr);
    models::ResetConfigManagerForTest();
    std::filesystem::remove_all(root_);
    PipeServerTest::TearDown();
  }
  void Serve(const std::string& methods) {
    auto a = fakeagent::FakeAgent::FromScript(R"({"methods": {)" + methods + "}}");
    ASSERT_TRUE(a.ok()) << a.error().Message();
    agent_ = std::move(*a);
    ASSERT_TRUE(agent_->Start(rpcclient::kAgentPipe).ok());
  }
  models::Config Live() { return models::GetConfigManagerClient().GetConfigCopyClient(); }

  std::string root_;
  std::unique_ptr<fakeagent::FakeAgent> agent_;
};

TEST_F(WrappersTest, LoginAgent) {
  Serve(R"("Daemon.LoginCentral": {"reply": {"Authenticated": true, "SyncedAt": "t1", "Username": "alice",
                                             "AuthToken": "bearer-secret"}})");
  // No password: nothing reaches the agent.
  auto none = LoginAgent("alice", "");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_TRUE(agent_->Requests().empty());

  auto ok = LoginAgent("alice", "pw");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(*ok);
  auto log = agent_->Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].args, (nlohmann::json{{"Username", "alice"}, {"Password", "pw"}}));
  EXPECT_EQ(LoginSyncedAtForTest(), "t1");
  const models::Config live = Live();
  EXPECT_EQ(live.Username, "alice");
  EXPECT_TRUE(live.Authenticated);
  // A token that an agent still sends is not kept by the calling process.
  EXPECT_EQ(live.AuthToken, "");
}

TEST_F(WrappersTest, LoginAgentErrorsAndRefusals) {
  Serve(R"("Daemon.LoginCentral": {"sequence": [
             {"error": "invalid character '<' looking for beginning of value"},
             {"error": "Lumarest is not running"},
             {"reply": {"Authenticated": false, "SyncedAt": "t2", "Username": "", "AuthToken": ""}}]})");
  auto html = LoginAgent("alice", "pw");
  ASSERT_FALSE(html.ok());
  EXPECT_EQ(html.error().Message(), "failed to contact server https://cfg.test.example");
  auto other = LoginAgent("alice", "pw");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "error calling method Daemon.LoginCentral: Lumarest is not running");
  auto refused = LoginAgent("alice", "bad");
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(*refused);
  EXPECT_FALSE(Live().Authenticated);
  EXPECT_EQ(Live().Username, "");
}

TEST_F(WrappersTest, LoginInvite) {
  Serve(R"("Daemon.LoginCentral": {"sequence": [
             {"reply": {"Authenticated": false}},
             {"reply": {"Authenticated": true, "SyncedAt": "t3", "Username": "bob@example.com", "AuthToken": "x"}}]})");
  auto no = LoginInvite("  CODE-1 ");
  ASSERT_TRUE(no.ok());
  EXPECT_EQ(*no, "");
  EXPECT_FALSE(Live().Authenticated);
  auto yes = LoginInvite("CODE-2");
  ASSERT_TRUE(yes.ok());
  EXPECT_EQ(*yes, "bob@example.com");
  EXPECT_EQ(LoginSyncedAtForTest(), "t3");
  EXPECT_EQ(Live().Username, "bob@example.com");
  EXPECT_EQ(Live().AuthToken, "");
  auto log = agent_->Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].args, (nlohmann::json{{"Invite", "CODE-1"}}));
}

TEST_F(WrappersTest, LoginResultWaitsForTheFirstSyncAfterTheLogin) {
  struct Case {
    const char* name;
    const char* outcome;  // the "Daemon.LoginOutcome" entry; empty: not served
    std::string reason, note;
    std::size_t polls;  // the outcome requests the agent saw
    common::Duration waited;
  };
  const Case cases[] = {
      {"a verdict ends the wait at once", R"({"reply": {"SyncedAt": "t0", "LogoutReason": "device removed"}})",
       "device removed", "", 1, {}},
      {"a note too", R"({"reply": {"SyncedAt": "t0", "LoginNote": "moved to account B"}})", "", "moved to account B", 1,
       {}},
      {"a new device keeps it polling", R"({"sequence": [
          {"reply": {"SyncedAt": "t0", "LoginNewDevice": false}},
          {"reply": {"SyncedAt": "t1", "LoginNewDevice": true}},
          {"reply": {"SyncedAt": "t2", "LoginNewDevice": true}},
          {"reply": {"SyncedAt": "t3", "LoginNewDevice": false}}]})",
       "", "", 4, 750ms},
      {"errors only cost polls", R"({"sequence": [{"error": "busy"}, {"reply": {"SyncedAt": "t9"}}]})", "", "", 2,
       250ms},
      // Not served: the stand-in logs nothing of it.
      {"an agent that never answers: 20 s", "", "", "", 0, kLoginResultWait},
      {"no sync since the login: 20 s", R"({"reply": {"SyncedAt": "t0"}})", "", "", 80, kLoginResultWait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(std::string(R"("Daemon.LoginCentral": {"reply": {"Authenticated": true, "SyncedAt": "t0"}})") +
          (*c.outcome ? std::string(R"(, "Daemon.LoginOutcome": )") + c.outcome : std::string()));
    ASSERT_TRUE(LoginAgent("alice", "pw").value_or(false));
    SteppingClock clock;
    const auto began = clock.Now();
    LoginVerdict v = LoginResult(clock);
    EXPECT_EQ(v.logoutReason, c.reason);
    EXPECT_EQ(v.loginNote, c.note);
    EXPECT_EQ(agent_->Requests().size() - 1, c.polls);
    EXPECT_EQ(clock.Now() - began, c.waited);
    agent_->Stop();
    agent_.reset();
  }
}

TEST_F(WrappersTest, LogoutAndLastContact) {
  Serve(R"("Daemon.Logout": {"reply": {}},
           "Daemon.GetPeerLastContact": {"sequence": [{"error": "PublicKey required"},
                                                      {"reply": {"LastContact": {"$kind": "time", "value": 1700000100000000000}}},
                                                      {"reply": {"LastContact": "soon"}}]})");
  {
    auto* live = models::GetConfigManagerClient().GetConfigInstanceClient();
    std::unique_lock lock(models::ConfigLock);
    live->Username = "alice";
    live->Authenticated = true;
  }
  ::testing::internal::CaptureStdout();
  Logout();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Device is NOT authenticated\n");
  EXPECT_FALSE(Live().Authenticated);
  EXPECT_EQ(Live().Username, "");

  SteppingClock clock;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(CheckLastContact("", clock), clock.Now());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "error calling method Daemon.GetPeerLastContact: PublicKey required\n");
  EXPECT_EQ(CheckLastContact("k", clock), common::TimePoint(std::chrono::nanoseconds(1700000100000000000)));
  EXPECT_EQ(CheckLastContact("k", clock), clock.Now());
}

TEST_F(WrappersTest, LogoutFailurePrintsAndKeepsTheRecord) {
  Serve("");
  {
    auto* live = models::GetConfigManagerClient().GetConfigInstanceClient();
    std::unique_lock lock(models::ConfigLock);
    live->Authenticated = true;
  }
  ::testing::internal::CaptureStdout();
  Logout();
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("Daemon.Logout"), std::string::npos);
  EXPECT_TRUE(Live().Authenticated);
}

TEST_F(WrappersTest, TasksAndTunnel) {
  Serve(R"("Daemon.RunAgentTask": {"sequence": [{"reply": {}}, {"reply": {}}, {"error": "tunnel stopped"}]},
           "Daemon.TunnelControl": {"error": "start failed"},
           "Daemon.TunnelAutoStart": {"sequence": [{"reply": {}}, {"reply": {"AutoStart": false}},
                                                   {"error": "TunnelAutoStart: missing command"}]})");
  EXPECT_TRUE(RunAgentSync().ok());
  EXPECT_TRUE(RunAgentRetest("alpha,beta").ok());
  auto st = RunAgentRetest("");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message(), "error calling method Daemon.RunAgentTask: tunnel stopped");
  TunnelControl("Stop");  // the agent's error is only logged
  EXPECT_EQ(TunnelAutoStart(true).value_or(false), true);   // no "AutoStart": the requested value
  EXPECT_EQ(TunnelAutoStart(true).value_or(true), false);   // the agent's answer wins
  EXPECT_FALSE(TunnelAutoStart(true).ok());
  auto log = agent_->Requests();
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0].args, (nlohmann::json{{"Task", "sync"}}));
  EXPECT_EQ(log[1].args, (nlohmann::json{{"Task", "retest"}, {"Filter", "alpha,beta"}}));
  EXPECT_EQ(log[2].args, (nlohmann::json{{"Task", "retest"}, {"Filter", ""}}));
  EXPECT_EQ(log[3].method, "Daemon.TunnelControl");
  EXPECT_EQ(log[3].args, (nlohmann::json{{"Command", "stop"}}));
  EXPECT_EQ(log[4].args, (nlohmann::json{{"Value", true}}));
}

}  // namespace
}  // namespace lumarest::client
