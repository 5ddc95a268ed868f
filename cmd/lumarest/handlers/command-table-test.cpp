#include "cmd/lumarest/handlers/command-table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "cmd/lumarest/handlers/route.h"
#include "cmd/lumarest/handlers/upgrade.h"
#include "cmd/lumarest/screens/fake-client-test.h"
#include "cmd/lumarest/screens/fetchers.h"
#include "cmd/lumarest/screens/status.h"
#include "cmd/lumarest/screens/usage.h"
#include "intern/config/paths.h"
#include "intern/platform/platform.h"

namespace lumarest::handlers {
namespace {

TEST(CommandTable, HoldsTheRowsWithTheirElevationFlags) {
  const auto& table = CommandTable();
  EXPECT_EQ(table.size(), 75u);
  std::vector<std::string> elevated;
  for (const auto& [word, meta] : table) {
    if (meta.RequiresRoot) elevated.push_back(word);
    EXPECT_TRUE(meta.Handler) << word;
    EXPECT_FALSE(meta.Description.empty()) << word;
  }
  std::vector<std::string> want = {"agent",   "configserver", "cs",        "exit",   "identity",       "install",
                                   "legacyfirewall", "legacywireguard", "netconfig", "reset", "restart", "retest",
                                   "run",     "start",        "stop",      "sync",   "uninstall",      "update",
                                   "upgrade", "wg",           "wg1",       "wga",    "wgf",            "wgk",
                                   "wgw"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(elevated, want);
  EXPECT_FALSE(table.count("acl"));
  EXPECT_EQ(RouteSubcommands().size(), 18u);
  EXPECT_EQ(ACLSubcommands().size(), 18u);
  EXPECT_EQ(VDeviceSubcommands().size(), 10u);
}

TEST(FindCommand, ResolvesWordsAndUniquePrefixes) {
  struct Case {
    std::string typed, want;
  } cases[] = {
      {"", "find"},          {"log", "log"},       {"wg", "wg"},         {"id", "id"},
      {"ver", "ver"},        {"version", "version"}, {"fw", "fw"},       {"vdev", "vdev"},
      {"stat", "status"},    {"sy", "sync"},       {"ac", "accesscontrol"}, {"comp", "completion"},
      {"xyz", "xyz"},        {"STATUS", "STATUS"},  // only RouteCommand lowers the word
  };
  for (const auto& c : cases) {
    auto r = FindCommand(c.typed);
    ASSERT_TRUE(r.ok()) << c.typed << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.typed;
  }
}

TEST(FindCommand, AmbiguousPrefixesNameEveryCandidate) {
  struct Case {
    std::string typed, want;
  } cases[] = {
      {"st", "ambiguous command 'st': could be start, status, stop"},
      {"vers", "ambiguous command 'vers': could be version, versions"},
      {"al", "ambiguous command 'al': could be alerts, alerts-webhook"},
      {"alert", "ambiguous command 'alert': could be alerts, alerts-webhook"},
  };
  for (const auto& c : cases) {
    auto r = FindCommand(c.typed);
    ASSERT_FALSE(r.ok()) << c.typed;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

class RouteCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<screens::testing::FakeClient>();
    screens::SetClient(fake_);
    // Nothing leaves the machine: the Internet check is answered here.
    screens::SetStatusEnv({.internetUp = [] { return true; }});
    root_ = platform::JoinPath(platform::TempDir(), "lumarest-handlers-test");
    config::SetDirsForTest(root_);
  }
  void TearDown() override {
    screens::SetClient(nullptr);
    screens::SetStatusEnv({});
    std::filesystem::remove_all(root_);
  }
  std::string root_;
  std::shared_ptr<screens::testing::FakeClient> fake_;
};

TEST_F(RouteCommandTest, UnknownCommandNamesTheWord) {
  auto st = RouteCommand({"xyz"}, true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message(), "unknown command: xyz");
  EXPECT_EQ(RouteCommand({"XyZ"}, true).Message(), "unknown command: xyz");
}

TEST_F(RouteCommandTest, AmbiguityEndsTheDispatch) {
  auto st = RouteCommand({"st"}, true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message(), "ambiguous command 'st': could be start, status, stop");
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(RouteCommandTest, ElevationIsCheckedOnTheResolvedWordBeforeAnythingRuns) {
  for (const auto& words : std::vector<std::vector<std::string>>{{"syn"}, {"sync", "now"}, {"SYNC"}}) {
    auto st = RouteCommand(words, false);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.Message(), "'sync' requires elevation (Administrator)");
  }
  EXPECT_EQ(RouteCommand({"wg1", "x"}, false).Message(), "'wg1' requires elevation (Administrator)");
  EXPECT_TRUE(fake_->Calls().empty());
  // Elevated, the command runs: here its answer without a running service.
  SetUpgradeDeps({.control = [](const std::string&) -> common::Result<std::string> { return std::string("Stopped"); }});
  auto st = RouteCommand({"upg", "channel"}, true);
  SetUpgradeDeps({});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message(), "daemon must be running to manage upgrade channel");
}

TEST_F(RouteCommandTest, CheckElevationIgnoresWordsWithoutARow) {
  EXPECT_TRUE(CheckElevation("nosuch", false).ok());
  EXPECT_TRUE(CheckElevation("status", false).ok());
  EXPECT_FALSE(RequiresElevation("acl"));
}

TEST_F(RouteCommandTest, AclIsRewrittenToAccessControl) {
  // Both reach the access-control row, never "unknown command: acl"; its listings need no agent.
  EXPECT_TRUE(RouteCommand({"acl"}, false).ok());
  EXPECT_TRUE(RouteCommand({"ACL", "list"}, false).ok());
  EXPECT_EQ(RouteCommand({"acl", "de"}, false).Message(), "ambiguous subcommand 'de': could be del, delete");
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(RouteCommandTest, NoWordsShowsTheStatusScreenAndSucceeds) {
  ::testing::internal::CaptureStdout();
  auto st = RouteCommand({}, false);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(st.ok());
  EXPECT_NE(out.find("*** Lumarest Agent is not running"), std::string::npos) << out;
  ASSERT_FALSE(fake_->Calls().empty());
  EXPECT_EQ(fake_->Calls().front(), "Daemon.GetAppState");
}

TEST_F(RouteCommandTest, HelpPrintsTheUsageOnStandardErrorAndExitsWithTwo) {
  int status = -1;
  screens::SetUsageExitForTest([&](int s) { status = s; });
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto st = RouteCommand({"?"}, false);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  screens::SetUsageExitForTest(nullptr);
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, screens::UsageText() + "\n");
}

// Records the arguments of each agent call and answers with an empty reply or the given error.
class TaskClient final : public rpcclient::ClientInterface {
 public:
  std::optional<common::Error> fail;
  std::vector<std::pair<std::string, rpcclient::Map>> calls;
  common::Result<rpcclient::Map> ElevateCall(const std::string& m, const rpcclient::Map& a, const std::string&) override {
    calls.emplace_back(m, a);
    if (fail) return *fail;
    return rpcclient::Map{};
  }
  common::Result<rpcclient::Map> ElevateCallWithTimeout(const std::string& m, const rpcclient::Map& a,
                                                        const std::string& p, common::Duration) override {
    return ElevateCall(m, a, p);
  }
  common::Result<rpcclient::Map> ElevateCallAgent(const std::string& m, const rpcclient::Map& a) override {
    return ElevateCall(m, a, rpcclient::kAgentPipe);
  }
  common::Result<rpcclient::Map> ElevateCallAgentWithTimeout(const std::string& m, const rpcclient::Map& a,
                                                             common::Duration) override {
    return ElevateCall(m, a, rpcclient::kAgentPipe);
  }
  common::Result<rpcclient::Map> ElevateCallApp(const std::string& m, const rpcclient::Map& a) override {
    return ElevateCall(m, a, rpcclient::kAppPipe);
  }
};

TEST(RetestCommand, AsksTheAgentWithTheJoinedFilter) {
  struct Case {
    std::vector<std::string> words;
    std::string filter, printed;
  };
  const Case cases[] = {
      {{"alpha", "Beta"}, "alpha,Beta",
       "Resetting backoff for peers matching 'alpha,Beta' and triggering retest...\nConnection retest initiated\n"},
      {{}, "", "Resetting all peer backoff and triggering connection retest...\nConnection retest initiated\n"},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<TaskClient>();
    screens::SetClient(client);
    ::testing::internal::CaptureStdout();
    auto st = CommandTable().at("retest").Handler(c.words);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_TRUE(st.ok());
    ASSERT_EQ(client->calls.size(), 1u);
    EXPECT_EQ(client->calls[0].first, "Daemon.RunAgentTask");
    EXPECT_EQ(client->calls[0].second,
              (rpcclient::Map{{"Task", std::string("retest")}, {"Filter", c.filter}}));
  }
  auto client = std::make_shared<TaskClient>();
  client->fail = common::Error("tunnel stopped");
  screens::SetClient(client);
  ::testing::internal::CaptureStdout();
  auto st = CommandTable().at("retest").Handler({});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message(), "retest not started: tunnel stopped");
  screens::SetClient(nullptr);
}

}  // namespace
}  // namespace lumarest::handlers
