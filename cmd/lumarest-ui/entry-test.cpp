#include "cmd/lumarest-ui/entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/lumarest-ui/app/bridge/bridge.h"
#include "cmd/lumarest-ui/app/logview/logview.h"
#include "cmd/lumarest-ui/app/shell/app.h"
#include "cmd/lumarest-ui/app/shell/test-support.h"
#include "intern/platform/platform.h"
#ifdef LUMAREST_UI_HAVE_OPS
#include "cmd/lumarest-ui/app/ops/bindings.h"
#endif

namespace lumarest::ui {
namespace {

#ifdef LUMAREST_UI_HAVE_OPS
// Every operation the page binds is served by the table the window program assembles, but the
// desktop request server's own methods, which the agent calls, not the page.
TEST(PageCallsTest, TheProgramsTableServesThePagesBindings) {
  auto client = std::make_shared<app::testing::FunctionClient>(
      [](const std::string&) -> common::Result<rpcclient::Map> { return common::Error("down"); });
  app::App a(client, std::make_shared<common::ManualClock>());
  app::Bridge bridge(a);
  std::unique_ptr<app::LogBuffer> logbuff;
  app::CallTable calls;
  RegisterPageCalls(calls, a, bridge, logbuff);
  EXPECT_EQ(app::ops::MissingBindings(calls, "ops"), std::vector<std::string>{});
  std::vector<std::string> notYetServed = {
      // The desktop request server's methods and the bridge's own poll loop.
      "AppRpcServer", "ConfigChanged", "OpenWindow", "PollAgentState"};
  auto missing = app::ops::MissingBindings(calls);
  std::sort(missing.begin(), missing.end());
  std::sort(notYetServed.begin(), notYetServed.end());
  EXPECT_EQ(missing, notYetServed);
}
#endif

struct LogCliTest : ::testing::Test {
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("ui-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    path = (dir / "lumarest-ui.log").string();
    std::ofstream f(path, std::ios::binary);
    for (int i = 1; i <= 150; ++i) f << "line " << i << "\n";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  int Run(std::vector<std::string> words) {
    out.str("");
    err.str("");
    return HandleLogCLI(words, path, out, err);
  }
  std::filesystem::path dir;
  std::string path;
  std::ostringstream out, err;
};

TEST_F(LogCliTest, HelpTextAndWords) {
  for (const char* w : {"help", "-h", "--HELP"}) {
    EXPECT_EQ(Run({w}), 0);
    EXPECT_EQ(out.str(),
              "Lumarest UI Log Command Help\n\nUsage: lumarest-ui log [subcommand] [options]\n\n"
              "Display the Lumarest UI log file (separate from the daemon log).\n"
              "UI log level follows the daemon's -- set via `lumarest log level <level>`.\n\nSubcommands:\n"
              "  [lines]             Display last [lines] and exit (default: 100)\n"
              "  follow [lines]      Follow log continuously (default: 10 lines)\n"
              "  clear               Clear the UI log file\n"
              "  help                Show this help message\n\nLog file: " + path + "\n");
  }
  auto lines = [&] {
    const std::string text = out.str();
    return std::count(text.begin(), text.end(), '\n');
  };
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(out.str().rfind("Log: " + path + "\n", 0), 0u);
  EXPECT_EQ(lines(), 101);
  EXPECT_EQ(Run({"0"}), 0);
  EXPECT_EQ(lines(), 101);
  EXPECT_EQ(Run({"7", "x", "3"}), 0);
  EXPECT_EQ(lines(), 4);
  EXPECT_NE(out.str().find("line 148\nline 149\nline 150\n"), std::string::npos);
}

TEST_F(LogCliTest, ClearTruncatesOrFails) {
  EXPECT_EQ(Run({"CLEAR"}), 0);
  EXPECT_EQ(out.str(), "Cleared: " + path + "\n");
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  std::filesystem::remove(path);
  EXPECT_EQ(Run({"clear"}), 1);
  EXPECT_EQ(err.str().rfind("clear failed: ", 0), 0u);
}

TEST(ShowRequestTest, RequestLeavesAnEmptyPrivateFile) {
  auto dir = std::filesystem::temp_directory_path() /
             ("ui-show-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
#ifdef _WIN32
  const char* var = "LocalAppData";
#else
  const char* var = "XDG_CACHE_HOME";
#endif
  auto old = platform::GetEnv(var);
  platform::SetEnv(var, (dir / "cache").string());
  EXPECT_EQ(ShowRequestFile(), platform::JoinPath((dir / "cache").string(), "lumarest-ui.show"));
  RequestShow();
  RequestShow();
  EXPECT_TRUE(std::filesystem::exists(ShowRequestFile()));
  EXPECT_EQ(std::filesystem::file_size(ShowRequestFile()), 0u);
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(ShowRequestFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  if (old) platform::SetEnv(var, *old);
  else platform::UnsetEnv(var);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace lumarest::ui
