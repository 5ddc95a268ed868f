#include "intern/logging/logging.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "intern/logging/rotating-file.h"

namespace lumarest::logging {
namespace {

using namespace std::chrono;

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    // 2026-12-15T19:45:01.007Z
    SetTimeSourceForTest([] { return system_clock::time_point(seconds(1797363901) + milliseconds(7)); });
    SetSinkForTest([this](const std::string& l) { lines.push_back(l); });
  }
  void TearDown() override { ResetForTest(); }
  std::vector<std::string> lines;
};

TEST_F(LoggingTest, LineFormatForEveryLevel) {
  UpdateSettings("trace", {"daemon"});
  struct Case {
    void (*log)(std::string_view, std::string_view);
    const char* want;
  };
  const Case cases[] = {
      {&Error, "2026-12-15T19:45:01.007Z [E] daemon - text\n"},
      {&Warn, "2026-12-15T19:45:01.007Z [W] daemon - text\n"},
      {&Info, "2026-12-15T19:45:01.007Z [I] daemon - text\n"},
      {&Debug, "2026-12-15T19:45:01.007Z [D] daemon - text\n"},
      {&Trace, "2026-12-15T19:45:01.007Z [T] daemon - text\n"},
  };
  for (const auto& c : cases) {
    lines.clear();
    c.log("daemon", "text");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.want);
  }
  lines.clear();
  Infof("sync", "took {} ms for {}", 12, "peer");
  EXPECT_EQ(lines.at(0), "2026-12-15T19:45:01.007Z [I] sync - took 12 ms for peer\n");
  EXPECT_EQ(FormatLine(system_clock::time_point(seconds(0)), 9, "x"), "1970-01-01T00:00:00.000Z [] x\n");
  EXPECT_EQ(FormatLine(system_clock::time_point(seconds(0)), 0, "x"), "1970-01-01T00:00:00.000Z [P] x\n");
  EXPECT_EQ(FormatLine(system_clock::time_point(seconds(0)), 1, "x"), "1970-01-01T00:00:00.000Z [F] x\n");
}

TEST_F(LoggingTest, LevelNamesFromSettings) {
  struct Case {
    const char* name;
    int level;
  };
  const Case cases[] = {{"trace", kTrace}, {"debug", kDebug}, {"info", kInfo}, {"warn", kWarn},
                        {"warning", kWarn}, {"error", kError}, {"Debug", kInfo}, {"verbose", kInfo}, {"", kInfo}};
  for (const auto& c : cases) {
    UpdateSettings(c.name, {});
    EXPECT_EQ(CurrentLevel(), c.level) << c.name;
  }
  EXPECT_EQ(ParseLevel("DEBUG"), kDebug);
  EXPECT_EQ(ParseLevel("Warning"), kWarn);
  EXPECT_EQ(ParseLevel("nonsense"), kInfo);
}

TEST_F(LoggingTest, DebugAndTraceOnlyForActiveAreas) {
  UpdateSettings("trace", {});
  Debug("sync", "default area");
  Debug("dns", "not a default area");
  EXPECT_EQ(lines.size(), 1u);

  lines.clear();
  UpdateSettings("trace", {"none"});
  Debug("sync", "a");
  Trace("daemon", "b");
  Info("sync", "info is always written");
  EXPECT_EQ(lines.size(), 1u);

  lines.clear();
  UpdateSettings("trace", {"sync"});
  Debugf("sync", "x{}", 1);
  Debugf("daemon", "x{}", 2);
  Tracef("Sync", "letter case matters");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[D] sync - x1"), std::string::npos);

  lines.clear();
  UpdateSettings("info", {"sync"});
  Debug("sync", "active area but level info");
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(TraceOn("sync"));
}

TEST_F(LoggingTest, NoDebugBeforeAreasAreSet) {
  // Areas are unset until the first set-up: even at trace level nothing is active.
  UpdateSettings("trace", {"x"});
  ResetForTest();
  SetSinkForTest([this](const std::string& l) { lines.push_back(l); });
  Debug("sync", "x");
  EXPECT_TRUE(lines.empty());
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    dir = std::filesystem::temp_directory_path() /
          ("lumarest-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
  }
  void TearDown() override {
    ResetForTest();
    std::filesystem::remove_all(dir);
  }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir;
};

TEST_F(LogFileTest, EarlyLinesReachTheFileWhenItOpensAndTheFolderIsCreated) {
  Info("startup", "before the file");
  auto path = (dir / "sub" / "lumarest.log").string();
  EnableLogging(path, kInfo, Options{.toConsole = false});
  Info("startup", "after the file");
  std::string content = Read(path);
  auto first = content.find("startup - before the file");
  auto second = content.find("startup - after the file");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(ActiveAreas().size(), kDefaultLogAreas.size());
}

TEST_F(LogFileTest, ClearLogFileRotatesEvenASmallFile) {
  EXPECT_EQ(ClearLogFile(), "log rotator not initialized");
  std::filesystem::create_directories(dir);
  auto path = (dir / "lumarest.log").string();
  EnableLogging(path, kInfo, Options{.toConsole = false});
  Info("daemon", "one line");
  EXPECT_EQ(ClearLogFile(), "");
  Info("daemon", "fresh");
  std::string content = Read(path);
  EXPECT_EQ(content.find("one line"), std::string::npos);
  EXPECT_NE(content.find("fresh"), std::string::npos);
  int gz = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) gz += e.path().string().ends_with(".log.gz");
  EXPECT_EQ(gz, 1);
}

// The line that rotates the file pays for the compression; every other thread goes on logging.
TEST_F(LogFileTest, OtherThreadsLogWhileTheRotatedFileIsCompressed) {
  std::filesystem::create_directories(dir);
  auto path = (dir / "lumarest.log").string();
  EnableLogging(path, kInfo, Options{.toConsole = false, .maxBytes = 300});
  std::mutex mu;
  std::condition_variable cv;
  bool compressing = false, release = false;
  RotatingFile::SetCompressHookForTest([&](const std::string&) {
    std::unique_lock lock(mu);
    if (compressing) return;  // only the first one is held
    compressing = true;
    cv.notify_all();
    // Bounded only so that a failing run ends.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
  });
  Info("daemon", std::string(150, 'a'));
  auto rotating = std::async(std::launch::async, [] { Info("daemon", std::string(150, 'b')); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return compressing; }));
  }
  // The compression is under way; this line must not wait for it.
  auto other = std::async(std::launch::async, [] { Info("daemon", "while compressing"); });
  const bool wrote = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  rotating.get();
  other.get();
  RotatingFile::SetCompressHookForTest(nullptr);
  EXPECT_TRUE(wrote) << "a line waited for the compression";
  EXPECT_NE(Read(path).find("while compressing"), std::string::npos);
}

TEST_F(LogFileTest, DisableLoggingStopsWritingTheFile) {
  std::filesystem::create_directories(dir);
  auto path = (dir / "lumarest.log").string();
  EnableLogging(path, kInfo, Options{.toConsole = false});
  Info("daemon", "kept");
  DisableLogging();
  testing::internal::CaptureStdout();
  Info("daemon", "stdout only");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("stdout only"), std::string::npos);
  EXPECT_EQ(Read(path).find("stdout only"), std::string::npos);
}

}  // namespace
}  // namespace lumarest::logging
