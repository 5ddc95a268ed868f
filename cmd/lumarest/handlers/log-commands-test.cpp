#include "cmd/lumarest/handlers/log-commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/lumarest/handlers/commands-fixture-test.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"

namespace lumarest::handlers {
namespace {

using rpcclient::Map;

const char* kAllAreas =
    "acl, proxy, cli, conn, daemon, edgenode, firewall, install, internet, startup, logging, netwk, routes, signal, "
    "sync, timing, ui, upgrade, wireguard";

class LogCommandsTest : public testing::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    models::Config cfg;
    cfg.LogLevel = "debug";
    cfg.LogAreas = {"sync", "routes"};
    WriteConfig(cfg);
    // A follow looks once and ends, as if interrupted.
    SetLogFollowWaitForTest([](std::stop_token) { return false; });
  }
  void TearDown() override {
    SetLogFollowWaitForTest(nullptr);
    logging::UpdateSettings("info", {});
    CommandsFixture::TearDown();
  }
  static void WriteLines(const std::string& path, int n) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    for (int i = 1; i <= n; ++i) f << "line " << i << "\n";
  }
  static int CountLines(const std::string& text, const std::string& prefix) {
    int n = 0;
    for (std::size_t at = 0; (at = text.find("\n" + prefix, at)) != std::string::npos; ++at) ++n;
    return n + (text.rfind(prefix, 0) == 0 ? 1 : 0);
  }
};

TEST_F(LogCommandsTest, TheLogViewsPrintTheHeaderAndTheLastLines) {
  const std::string agentLog = config::Dirs().agentLogFile;
  const std::string uiLog = config::Dirs().uiLogFile;
  WriteLines(agentLog, 150);
  WriteLines(uiLog, 150);
  const std::string header = "Log: " + agentLog + " | Level: debug | Areas: sync, routes\n";
  const std::string watching = "Watching: " + agentLog + "   (press ^C to cancel)\n";
  struct Case {
    std::vector<std::string> words;
    std::string first;  // what comes before the lines
    int lines;
    int lastLine;
  } cases[] = {
      {{"log"}, header, 100, 150},
      {{"log", "50", "f"}, header + watching, 50, 150},
      {{"log", "follow", "50"}, header + watching, 50, 150},
      {{"log", "FOLLOW"}, header + watching, 10, 150},
      {{"log", "0"}, header, 100, 150},
      {{"log", "foo"}, header, 100, 150},
      {{"log", "-5"}, header, 100, 150},
      // "level" is a sub-word only when it comes first.
      {{"log", "20", "level"}, header, 20, 150},
      {{"log", "5", "7"}, header, 7, 150},
      {{"logui"}, "Log: " + uiLog + "\n", 100, 150},
      {{"logui", "f", "3"}, "Watching: " + uiLog + "   (press ^C to cancel)\n", 3, 150},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Run(c.words).ok()) << c.words.back();
    const std::string out = Output();
    ASSERT_EQ(out.rfind(c.first, 0), 0u) << c.words.back() << "\n" << out;
    const std::string rest = out.substr(c.first.size());
    EXPECT_EQ(CountLines(rest, "line "), c.lines) << c.words.back();
    EXPECT_EQ(rest.rfind("line " + std::to_string(c.lastLine - c.lines + 1) + "\n", 0), 0u) << c.words.back();
  }
  EXPECT_TRUE(rpc_.Calls().empty());
}

TEST_F(LogCommandsTest, AnUnreadableLogIsAnErrorLineAndTheCommandStillSucceeds) {
  ASSERT_TRUE(Run({"log"}).ok());
  const std::string out = Output();
  EXPECT_NE(out.find("\nError: "), std::string::npos) << out;
}

TEST_F(LogCommandsTest, LogLevelReadsAndSetsThroughTheAgent) {
  rpc_.Answer("Daemon.GetLogLevel", {{"LogLevel", "info"}});
  rpc_.Answer("Daemon.SetLogLevel", {{"LogLevel", "debug"}});
  ASSERT_TRUE(Run({"loglevel"}).ok());
  EXPECT_EQ(Output(), "Log level is 'info'\n");

  auto refused = Run({"loglevel", "warning"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.Message(), "'loglevel' requires [error|warn|info|debug|trace], current is 'info'");
  EXPECT_EQ(rpc_.Methods(), (std::vector<std::string>{"Daemon.GetLogLevel", "Daemon.GetLogLevel"}));

  for (const auto& words : {std::vector<std::string>{"ll", " DEBUG "}, {"log", "level", "debug"}}) {
    rpc_.Reset();
    rpc_.Answer("Daemon.GetLogLevel", {{"LogLevel", "info"}});
    rpc_.Answer("Daemon.SetLogLevel", {{"LogLevel", "debug"}});
    ASSERT_TRUE(Run(words).ok());
    EXPECT_EQ(Output(), "Log level is 'debug'\n");
    EXPECT_EQ(Arg(1, "LogLevel"), "debug");
  }

  rpc_.Reset();
  rpc_.AgentDown();
  auto down = Run({"loglevel", "info"});
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.Message(), "open \\\\.\\pipe\\lumarest-agent: The system cannot find the file specified.");
}

TEST_F(LogCommandsTest, AreaPiecesChangeTheAreasInForce) {
  const std::vector<std::string> all(logging::kDefaultLogAreas);
  auto without = [&](const std::string& a) {
    std::vector<std::string> out;
    for (const auto& x : all)
      if (x != a) out.push_back(x);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  using V = std::vector<std::string>;
  struct Case {
    V inForce;
    V pieces;
    V stored;
  } cases[] = {
      {{"conn"}, {"sync", "routes"}, {"routes", "sync"}},
      {{}, {"sync", "routes"}, {"routes", "sync"}},
      {{"none"}, {"none"}, {"none"}},
      {{"conn"}, {"all", "-acl"}, without("acl")},
      {{"routes"}, {"+conn"}, {"conn", "routes"}},
      {{"none"}, {"+conn"}, {"conn"}},
      {{}, {"-acl"}, without("acl")},
      {{"sync"}, {"-all"}, {"none"}},
      {{"sync"}, {"+all"}, sorted(all)},
      {{"sync", "conn"}, {"-conn", "", " routes "}, {"routes", "sync"}},
  };
  for (const auto& c : cases) {
    auto r = ApplyAreaPieces(c.inForce, c.pieces);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.stored) << ::testing::PrintToString(c.pieces);
  }
  for (const V& bad : {V{"foo"}, V{"sync", "+foo"}}) {
    auto r = ApplyAreaPieces({}, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), std::string("unknown area: foo (available: ") + kAllAreas + ")");
  }
}

TEST_F(LogCommandsTest, LogAreaStoresTheSortedListAndTellsTheAgent) {
  for (const auto& words : {std::vector<std::string>{"log", "area", "sync", "routes"}, {"log", "areas", "SYNC,routes"}}) {
    rpc_.Reset();
    WriteConfig([] {
      models::Config c;
      c.LogLevel = "debug";
      return c;
    }());
    ASSERT_TRUE(Run(words).ok());
    EXPECT_EQ(Output(), "Log areas changed from [all] to [routes, sync]\n");
    ASSERT_EQ(rpc_.Methods(), (std::vector<std::string>{"Daemon.SetLogAreas"}));
    const auto calls = rpc_.Calls();
    const auto* sent = rpcclient::Get<std::vector<std::string>>(calls[0].args, "LogAreas");
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(*sent, (std::vector<std::string>{"routes", "sync"}));
    EXPECT_EQ(logging::ActiveAreas(), (std::vector<std::string>{"routes", "sync"}));
  }

  rpc_.Reset();
  auto unknown = Run({"log", "area", "foo"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.Message(), std::string("unknown area: foo (available: ") + kAllAreas + ")");
  EXPECT_TRUE(rpc_.Calls().empty());

  ASSERT_TRUE(Run({"log", "area"}).ok());
  EXPECT_EQ(Output(), std::string("Current log areas: routes, sync\nAvailable areas: ") + kAllAreas +
                          "\nUsage: lumarest log area [all|none|area1,area2|+area|-area]\n"
                          "Note: Areas filter both DEBUG and TRACE level messages\n");
}

TEST_F(LogCommandsTest, HelpAndClear) {
  ASSERT_TRUE(Run({"log", "help", "ignored"}).ok());
  EXPECT_EQ(Output(), Golden("log-help.txt"));

  rpc_.Answer("Daemon.ClearLog", {{"Message", "Log file cleared"}});
  ASSERT_TRUE(Run({"log", "CLEAR"}).ok());
  EXPECT_EQ(Output(), "Log file cleared\n");
  rpc_.Fail("Daemon.ClearLog", common::Error("request timed out", common::ErrorKind::kTimeout));
  auto failed = Run({"log", "clear"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.Message(), "failed to clear log: request timed out");
}

}  // namespace
}  // namespace lumarest::handlers
