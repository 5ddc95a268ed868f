#include "cmd/lumarest/daemon/remote/remote-cli.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "intern/logging/logging.h"
#include "intern/platform/platform.h"

namespace lumarest::daemon::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Fixture() {
  std::string self = ::testing::internal::GetArgvs()[0];
#ifdef _WIN32
  return platform::JoinPath(platform::DirName(self), "remote-fixture.exe");
#else
  return platform::JoinPath(platform::DirName(self), "remote-fixture");
#endif
}

class RemoteCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lumarest-remote-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    record_ = dir_ / "record.txt";
    release_ = dir_ / "release";
    log_ = dir_ / "lumarest.log";
    std::ofstream(log_) << "";
    platform::SetEnv("REMOTE_FIXTURE_RECORD", record_.string());
    platform::SetEnv("REMOTE_FIXTURE_RELEASE", release_.string());
    logging::UpdateSettings("trace", {"remote-cli"});
    logging::SetSinkForTest([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
    deps_ = RunnerDeps{.ownExecutable = [] { return common::Result<std::string>(Fixture()); },
                       .logFile = log_.string(),
                       .tasks = &tasks_};
  }
  void TearDown() override {
    std::ofstream(release_) << "";
    tasks_.Join();
    logging::SetSinkForTest(nullptr);
    logging::UpdateSettings("info", {});
    platform::UnsetEnv("REMOTE_FIXTURE_RECORD");
    platform::UnsetEnv("REMOTE_FIXTURE_RELEASE");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Polls for a condition with a deadline: the children run on their own.
  static bool Eventually(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  }
  int Records() {
    std::string t = Read(record_);
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  }
  bool Logged(const std::string& text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  fs::path dir_, record_, release_, log_;
  common::TaskGroup tasks_;
  RunnerDeps deps_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(RemoteCLIFilterTest, ArgumentRules) {
  logging::UpdateSettings("info", {});
  struct Case {
    std::string command;
    bool kept;
    std::string rejection;  // the warning's start when rejected
  } cases[] = {
      {"tunnel start", true, ""},
      {"tunnel start now", true, ""},
      {"tunnel stop", false, "rejected tunnel command (only start allowed): tunnel stop"},
      {"tunnel", false, "rejected tunnel command (only start allowed): tunnel"},
      {"doctor send", true, ""},
      {"doctor send extra", false, "rejected doctor command (only send allowed): doctor send extra"},
      {"agent restart", true, ""},
      {"agent stop", false, "rejected agent command (only restart allowed): agent stop"},
      {"wgport", false, "rejected wgport command (needs 'auto' or a port number): wgport"},
      {"wgport 0", false, "rejected wgport command (needs 'auto' or a port number): wgport 0"},
      {"wgport 65536", false, "rejected wgport command"},
      {"wgport auto", true, ""},
      {"wgport 51820", true, ""},
      {"wgport +443", true, ""},
      {"mtu", false, "rejected mtu command (needs 'default' or a value): mtu"},
      {"mtu 1500", false, "rejected mtu command (mtu must be 1280 to 1420, or 'default'): mtu 1500"},
      {"mtu default", true, ""},
      {"mtu 1400", true, ""},
      {"restart", false, "rejected disallowed command: restart"},
      {"Tunnel start", false, "rejected disallowed command: Tunnel start"},
      {"upgrade https://x", false, "rejected upgrade command (only a channel or version allowed): upgrade https://x"},
      {"upgrade", false, "rejected upgrade command"},
      {"upgrade beta", true, ""},
      {"upgrade 1.3.5 force", true, ""},
      {"upgrade beta-cli", true, ""},
      {"upgrade 1.3.5-cli force", true, ""},
      {"upgrade -cli", false, "rejected upgrade command"},
      {"upgrade beta-CLI", false, "rejected upgrade command"},
      {"upgrade 1.3 force", false, "rejected upgrade command"},
      {"upgrade latest now", false, "rejected upgrade command"},
      // The command-line-only mark.
      {"upgrade latest-cli", true, ""},
      {"upgrade beta-cli force", true, ""},
      {"upgrade cli", true, ""},
      {"upgrade 1.3.5-CLI", false, "rejected upgrade command"},
      {"upgrade daily-cli", true, ""},
      {"upgrade -cli", false, "rejected upgrade command"},
      {"upgrade cli-cli", false, "rejected upgrade command"},
      {"upgrade https://x-cli", false, "rejected upgrade command"},
      {"log level debug", true, ""},
      {"retest", true, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    logging::SetSinkForTest([&](const std::string& l) { lines.push_back(l); });
    auto kept = filterRemoteCommands({c.command});
    logging::SetSinkForTest(nullptr);
    EXPECT_EQ(kept.size(), c.kept ? 1u : 0u) << c.command;
    if (!c.kept) {
      ASSERT_EQ(lines.size(), 1u) << c.command;
      EXPECT_NE(lines[0].find("[W] remote-cli - " + c.rejection), std::string::npos) << lines[0];
    }
  }
}

TEST(RemoteCLIFilterTest, BlankFieldsAreSkippedAndQuotesStripped) {
  std::vector<std::string> lines;
  logging::SetSinkForTest([&](const std::string& l) { lines.push_back(l); });
  auto kept = filterRemoteCommands({"   ", "", "configserver 'https://c.example'", "log \"a b", "log \"x\" '' '\"y'"});
  logging::SetSinkForTest(nullptr);
  EXPECT_TRUE(lines.empty());
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], (Command{"configserver", "https://c.example"}));
  EXPECT_EQ(kept[1], (Command{"log", "\"a", "b"}));
  EXPECT_EQ(kept[2], (Command{"log", "x", "", "\"y"}));
}

TEST(RemoteCLIParseTest, FirstRecordOnly) {
  struct Case {
    std::string text;
    std::vector<std::string> fields;
    std::string error;
  } cases[] = {
      {"tunnel start,doctor send", {"tunnel start", "doctor send"}, ""},
      {"a,\"b,c\",d\nsecond,record", {"a", "b,c", "d"}, ""},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}, ""},
      {"a,,b,", {"a", "", "b", ""}, ""},
      {"\"multi\nline\",x", {"multi\nline", "x"}, ""},
      {"", {}, "EOF"},
      {"\n\r\n", {}, "EOF"},
      {"\n\nretest,log", {"retest", "log"}, ""},
      {"a,\"open", {}, "extraneous or missing \" in quoted-field"},
      {"a b\"c", {}, "bare \" in non-quoted-field"},
      {std::string(kMaxRemoteCLIBytes + 1, 'a'), {}, "record longer than"},
  };
  for (const auto& c : cases) {
    auto r = ParseFirstCSVRecord(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, c.fields) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    }
  }
}

TEST(RemoteCLIParseTest, PortArguments) {
  for (const char* yes : {"auto", "1", "65535", "+80", "51820"}) EXPECT_TRUE(isPortArg(yes)) << yes;
  for (const char* no : {"", "0", "-1", "65536", "Auto", "80x", "+", "99999999999"}) EXPECT_FALSE(isPortArg(no)) << no;
}

TEST_F(RemoteCLITest, AllowedCommandsRunInOrderAsDetachedChildren) {
  executeRemoteCLI("restart,tunnel start,wgport auto,mtu 1400,agent stop,upgrade https://x", deps_);
  EXPECT_TRUE(Logged("received 6 command(s) from server"));
  for (const char* r : {"rejected disallowed command: restart", "rejected agent command (only restart allowed): agent stop",
                        "rejected upgrade command (only a channel or version allowed): upgrade https://x"})
    EXPECT_TRUE(Logged(r)) << r;
  ASSERT_TRUE(Eventually([&] { return Records() >= 1; }));
  EXPECT_EQ(Read(record_), "[tunnel] [start] detached=1\n") << "the second waits for the first to exit";
  EXPECT_TRUE(Logged("started: lumarest tunnel start (detached pid="));
  EXPECT_TRUE(Logged("redirecting stdout/stderr to " + log_.string()));
  std::ofstream(release_) << "";
  ASSERT_TRUE(Eventually([&] { return Records() >= 3; }));
  tasks_.Join();
  EXPECT_EQ(Read(record_), "[tunnel] [start] detached=1\n[wgport] [auto] detached=1\n[mtu] [1400] detached=1\n");
  const std::string log = Read(log_);
  EXPECT_NE(log.find("child says [tunnel] [start]"), std::string::npos) << log;
  EXPECT_NE(log.find("child says [mtu] [1400]"), std::string::npos) << log;
}

TEST_F(RemoteCLITest, NothingAllowedIsAnError) {
  auto st = RunDetachedCLI({"restart", "  "}, deps_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message(), "no valid commands to execute");
  executeRemoteCLI("a,\"b", deps_);
  EXPECT_TRUE(Logged("[W] remote-cli - failed to parse: "));
}

TEST_F(RemoteCLITest, StartFailuresAndAMissingLog) {
  RunnerDeps noExe = deps_;
  noExe.ownExecutable = [] { return common::Result<std::string>(common::Error("gone")); };
  EXPECT_EQ(RunDetachedCLI({"retest"}, noExe).Message(), "cannot find own executable: gone");

  RunnerDeps badExe = deps_;
  badExe.ownExecutable = [this] { return common::Result<std::string>((dir_ / "nothing").string()); };
  auto st = RunDetachedCLI({"retest x"}, badExe);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message().rfind("lumarest retest x: failed to start: ", 0), 0u) << st.Message();

  // No log file: the child still runs, its output lost, and no log file is made.
  fs::remove(log_);
  ASSERT_TRUE(RunDetachedCLI({"configserver 'https://c.example'"}, deps_).ok());
  ASSERT_TRUE(Eventually([&] { return Records() >= 1; }));
  EXPECT_EQ(Read(record_), "[configserver] [https://c.example] detached=1\n");
  EXPECT_TRUE(Logged("stdout redirect unavailable ("));
  tasks_.Join();
  EXPECT_FALSE(fs::exists(log_));
}

}  // namespace
}  // namespace lumarest::daemon::remote
