#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/lumarest/handlers/command-table.h"
#include "cmd/lumarest/handlers/login-commands.h"
#include "cmd/lumarest/handlers/task-commands.h"
#include "cmd/lumarest/screens/fake-client-test.h"
#include "cmd/lumarest/screens/fetchers.h"
#include "intern/client/agent-client.h"
#include "intern/client/login.h"
#include "intern/config/paths.h"
#include "intern/models/config-manager.h"
#include "intern/rpcclient/register-types.h"

namespace lumarest::handlers {
namespace {

using namespace std::chrono_literals;
using rpcclient::Map;

class AgentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("lumarest-agent-cmd-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(root_);
    config::SetDirsForTest(root_.string());
    models::ResetConfigManagerForTest();
    rpcclient::RegisterTypes();
    fake_ = std::make_shared<screens::testing::FakeClient>();
    client::SetInjectedRPCClient(fake_);
    screens::SetClient(fake_);
    client::ResetLoginStateForTest();
    SetLoginDeps({.inputText = [this](const std::string& p) {
                    prompts_.push_back(p);
                    return typedUser_;
                  },
                  .inputPass = [this](const std::string& p) {
                    prompts_.push_back(p);
                    return typedPass_;
                  }});
    clock_ = std::make_shared<common::ManualClock>();
    SetTaskDeps({.clock = clock_,
                 .localSync =
                     [this] {
                       ++localSyncs_;
                       return common::Status();
                     },
                 .singleInstance = [this] { return instance_; },
                 .canSyncHere = [] { return true; }});
  }
  void TearDown() override {
    SetLoginDeps({});
    SetTaskDeps({});
    client::SetInjectedRPCClient(nullptr);
    screens::SetClient(nullptr);
    models::ResetConfigManagerForTest();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  struct Outcome {
    std::string out, error;
  };
  Outcome Invoke(const std::string& word, const std::vector<std::string>& words) {
    ::testing::internal::CaptureStdout();
    auto st = CommandTable().at(word).Handler(words);
    return {::testing::internal::GetCapturedStdout(), st.ok() ? "" : st.Message()};
  }
  int Count(const std::string& method) {
    auto calls = fake_->Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), method));
  }
  void AppState(const std::string& tunnel) {
    models::AppState app;
    app.Agent = "Running";
    app.Tunnel = tunnel;
    fake_->Answer("Daemon.GetAppState", Map{{"AppState", app}});
  }

  std::filesystem::path root_;
  std::shared_ptr<screens::testing::FakeClient> fake_;
  std::shared_ptr<common::ManualClock> clock_;
  std::vector<std::string> prompts_;
  std::string typedUser_ = "Carol", typedPass_ = "secret";
  int localSyncs_ = 0;
  common::Status instance_;
};

TEST_F(AgentCommands, LoginPromptsForWhatIsMissingAndReportsTheFirstSync) {
  fake_->Answer("Daemon.LoginCentral", Map{{"Authenticated", true}, {"SyncedAt", "t1"}});
  fake_->Answer("Daemon.LoginOutcome", Map{{"SyncedAt", "t2"}});
  auto o = Invoke("login", {});
  EXPECT_EQ(prompts_, (std::vector<std::string>{"Username", "Password"}));
  EXPECT_EQ(o.out, "carol is authenticated\n");
  prompts_.clear();
  o = Invoke("login", {"Bob"});
  EXPECT_EQ(prompts_, (std::vector<std::string>{"Password"}));
  EXPECT_EQ(o.out, "bob is authenticated\n");
  prompts_.clear();
  o = Invoke("login", {"bob", "pw"});
  EXPECT_TRUE(prompts_.empty());
  // "--INVITE" is no invitation: it is the user name.
  o = Invoke("login", {"--INVITE", "pw"});
  EXPECT_EQ(o.out, "--invite is authenticated\n");
  fake_->Answer("Daemon.LoginOutcome", Map{{"SyncedAt", "t3"}, {"LoginNote", "Welcome back."}});
  EXPECT_EQ(Invoke("login", {"bob", "pw"}).out, "bob is authenticated\nWelcome back.\n");
}

TEST_F(AgentCommands, LoginFailuresAndTheLogoutReason) {
  typedPass_ = "";
  EXPECT_EQ(Invoke("login", {"bob"}).out, "login failed...\n");
  EXPECT_EQ(Count("Daemon.LoginCentral"), 0);
  EXPECT_EQ(Invoke("login", {"bob", "pw"}).error.rfind("login: ", 0), 0u);
  fake_->Answer("Daemon.LoginCentral", Map{{"Authenticated", false}});
  auto o = Invoke("login", {"bob", "pw"});
  EXPECT_EQ(o.out, "login failed...\n");
  EXPECT_EQ(o.error, "");
  fake_->Answer("Daemon.LoginCentral", Map{{"Authenticated", true}});
  fake_->Answer("Daemon.LoginOutcome", Map{{"LogoutReason", "Your account is disabled."}});
  EXPECT_EQ(Invoke("login", {"bob", "pw"}).error, "Your account is disabled. This device is now logged out.");

  EXPECT_EQ(Invoke("login", {"--invite"}).error, "usage: lumarest login --invite <invitation>");
  EXPECT_EQ(Invoke("login", {"--invite", "code"}).error,
            "the invitation was not accepted: it may be used, expired or revoked");
  fake_->Answer("Daemon.LoginCentral", Map{{"Authenticated", true}, {"Username", "dave"}});
  fake_->Answer("Daemon.LoginOutcome", Map{{"SyncedAt", "t9"}});
  EXPECT_EQ(Invoke("login", {"--invite", "code"}).out, "dave is authenticated\n");
}

TEST_F(AgentCommands, LogoutAlwaysSucceedsAndStopsTheTunnel) {
  auto o = Invoke("logout", {});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(Count("Daemon.TunnelControl"), 1);
  fake_->Answer("Daemon.Logout", Map{});
  EXPECT_EQ(Invoke("logout", {"now"}).out, "Device is NOT authenticated\n");
}

TEST_F(AgentCommands, SyncRunsHereOnlyWhenNoAgentServesThePipe) {
  EXPECT_EQ(Invoke("sync", {}).error, "");
  EXPECT_EQ(localSyncs_, 1);
  // Another agent holds the machine: nothing syncs here.
  instance_ = common::Error("another Lumarest agent is already running");
  EXPECT_EQ(Invoke("sync", {}).error, "another Lumarest agent is already running");
  EXPECT_EQ(localSyncs_, 1);
  // A stalled agent: its error fails the command, and none syncs beside it.
  instance_ = {};
  fake_->Fail("Daemon.RunAgentTask", common::Error(rpcclient::kNotReady, common::ErrorKind::kTimeout));
  EXPECT_NE(Invoke("sync", {}).error.find(rpcclient::kNotReady), std::string::npos);
  EXPECT_EQ(localSyncs_, 1);
  fake_->Answer("Daemon.RunAgentTask", Map{});
  EXPECT_EQ(Invoke("sync", {}).error, "");
  EXPECT_EQ(localSyncs_, 1);
}

TEST_F(AgentCommands, TunnelsShowSwitchAndAutostart) {
  EXPECT_EQ(Invoke("tunnels", {"maybe"}).error, "'tunnels' requires: status, start/stop, or autostart [yes|no]");
  EXPECT_EQ(Invoke("tunnels", {"autostart", "maybe"}).error, "'tunnels autostart' requires: yes/no or on/off");
  EXPECT_EQ(Invoke("tunnels", {}).error.rfind("the Lumarest agent is not responding.", 0), 0u);
  // Agent down: the stored setting still shows (read from the file again); a change needs the agent.
  auto shown = Invoke("tunnels", {"autostart"});
  EXPECT_EQ(shown.error, "");
  EXPECT_EQ(shown.out.rfind("Autostart: ", 0), 0u) << shown.out;
  EXPECT_NE(Invoke("tunnels", {"autostart", "yes"}).error, "");
  fake_->Answer("Daemon.TunnelAutoStart", Map{{"AutoStart", true}});
  EXPECT_EQ(Invoke("tunnels", {"autostart", "on"}).out, "Autostart: Enabled\n");

  AppState("Stopped");
  EXPECT_EQ(Invoke("tunnels", {"STATUS"}).out, "Tunnel: Stopped\n");
  fake_->Answer("Daemon.TunnelControl", Map{});
  Outcome o;
  std::thread t([&] { o = Invoke("tunnels", {"up"}); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  AppState("Running");
  clock_->Advance(250ms);
  t.join();
  EXPECT_EQ(o.out, "Starting tunnel...\nTunnel: Running\n");

  // A slow stop: after 10 s the word last seen, and success.
  std::thread t2([&] { o = Invoke("tunnels", {"0"}); });
  for (int i = 0; i < 41 && t2.joinable(); ++i) {
    if (!clock_->WaitForSleepers(1, 1s)) break;
    clock_->Advance(250ms);
  }
  t2.join();
  EXPECT_EQ(o.out, "Stopping tunnel...\nTunnel: Running\n");
  EXPECT_EQ(o.error, "");

  // A refused start fails at once.
  fake_->Fail("Daemon.TunnelControl", common::Error("error calling method Daemon.TunnelControl: not logged in"));
  o = Invoke("tunnels", {"start"});
  EXPECT_EQ(o.error, "tunnels: error calling method Daemon.TunnelControl: not logged in");
}

TEST_F(AgentCommands, ScanIsNotOfferedHere) {
  EXPECT_EQ(Invoke("scan", {"now"}).error, "this command is not supported on this version");
  EXPECT_TRUE(fake_->Calls().empty());
}

}  // namespace
}  // namespace lumarest::handlers
