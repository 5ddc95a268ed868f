#include "cmd/lumarest/daemon/methods/host-prefs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "intern/config/paths.h"
#include "intern/logging/logging.h"

namespace lumarest::daemonmethods {
namespace {

namespace fs = std::filesystem;
using rpcclient::Map;

class HostPrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("lumarest-hostprefs-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    config::SetDirsForTest(root_.string());
    fs::create_directories(config::Dirs().configDir);
    logging::SetSinkForTest([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  void TearDown() override {
    logging::SetSinkForTest(nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static std::string Read() {
    std::ifstream in(HostPrefsFile(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const std::string& text) { std::ofstream(HostPrefsFile(), std::ios::binary) << text; }
  static common::Result<Map> Set(const std::string& host, const std::string& prefs) {
    return SetHostPrefs(Map{{"Host", host}, {"Prefs", prefs}}, {});
  }
  static std::string Get(const std::string& host) {
    auto r = GetHostPrefs(Map{{"Host", host}}, {});
    if (!r.ok()) return "error: " + r.error().Message();
    const std::string* s = rpcclient::Get<std::string>(*r, "Prefs");
    return s ? *s : "<no Prefs>";
  }
  bool Logged(const std::string& text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  fs::path root_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(HostPrefsTest, UnknownHostIsEmptyAndAHostIsRequired) {
  EXPECT_EQ(Get("nas.home"), "{}");
  EXPECT_FALSE(fs::exists(HostPrefsFile()));
  EXPECT_EQ(Get(""), "error: host required");
  EXPECT_EQ(GetHostPrefs(Map{{"Host", std::int64_t{3}}}, {}).error().Message(), "host required");
}

TEST_F(HostPrefsTest, ASetReplacesTheWholeEntry) {
  ASSERT_TRUE(Set("nas.home", R"({"FTPUser": "ftp", "Streams": [{"Name": "front", "Port": 554, "Path": "/s"}]})").ok());
  EXPECT_EQ(Get("nas.home"), R"({"FTPUser":"ftp","Streams":[{"Name":"front","Port":554,"Path":"/s"}]})");
  ASSERT_TRUE(Set("nas.home", R"({"SSHUser": "ana", "Other": 1})").ok());
  EXPECT_EQ(Get("nas.home"), R"({"SSHUser":"ana"})");
  EXPECT_EQ(Read(), "{\n  \"nas.home\": {\n    \"SSHUser\": \"ana\"\n  }\n}") << "two-space indent, no final line feed";
}

TEST_F(HostPrefsTest, HostAndPrefsRules) {
  struct Case {
    std::string host, prefs, error;
  } cases[] = {
      {std::string(253, 'h'), "{}", ""},
      {std::string(254, 'h'), "{}", "invalid host"},
      {"", "{}", "invalid host"},
      {"bad\nhost", "{}", "invalid host"},
      {"../etc", "{}", "invalid host"},
      {"a\\b", "{}", "invalid host"},
      {"ok.host", "[]", "invalid prefs: "},
      {"ok.host", "", "invalid prefs: "},
      {"ok.host", R"({"StreamPort": "x"})", "invalid prefs: "},
      {"ok.host", std::string(70000, ' ') + "{}", "invalid prefs: "},
  };
  ASSERT_TRUE(Set("kept", R"({"SSHUser": "k"})").ok());
  for (const auto& c : cases) {
    auto r = Set(c.host, c.prefs);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.host.size() << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.host << " " << c.prefs.substr(0, 20);
    EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
  }
  EXPECT_EQ(Get(std::string(253, 'h')), "{}");
  ASSERT_TRUE(Set(std::string(253, 'h'), "{}").ok());
  EXPECT_NE(Read().find(std::string(253, 'h')), std::string::npos);
  EXPECT_EQ(Read().find(std::string(254, 'h')), std::string::npos);
  EXPECT_NE(Read().find("\"kept\""), std::string::npos);
}

TEST_F(HostPrefsTest, ARefusedPrefsLeavesTheFileUnchanged) {
  ASSERT_TRUE(Set("a", R"({"SSHUser": "x"})").ok());
  const std::string before = Read();
  EXPECT_FALSE(Set("a", "[]").ok());
  EXPECT_EQ(Read(), before);
}

TEST_F(HostPrefsTest, ABrokenFileReadsAsEmptyAndTheNextSetRepairsIt) {
  Write("{\"a\": {\"SSHUser\": ");
  EXPECT_EQ(Get("a"), "{}");
  EXPECT_TRUE(Logged("[W] daemon - host prefs: "));
  ASSERT_TRUE(Set("b", R"({"FTPUser": "f"})").ok());
  EXPECT_TRUE(Logged(", rewriting"));
  EXPECT_EQ(Read(), "{\n  \"b\": {\n    \"FTPUser\": \"f\"\n  }\n}");
  EXPECT_EQ(std::ifstream(HostPrefsFile() + ".corrupt").good(), true) << "the broken file is kept aside";
}

TEST_F(HostPrefsTest, ForgettingAVirtualDeviceRemovesOnlyItsKey) {
  ASSERT_TRUE(Set("cam.lan.example", R"({"CameraUser": "c"})").ok());
  ASSERT_TRUE(Set("nas.home", R"({"SSHUser": "s"})").ok());
  ForgetVDevHostPrefs("cam", "");
  EXPECT_NE(Get("cam.lan.example"), "{}") << "no private DNS name: nothing removed";
  ForgetVDevHostPrefs("cam", "lan.example");
  EXPECT_EQ(Get("cam.lan.example"), "{}");
  EXPECT_EQ(Get("nas.home"), R"({"SSHUser":"s"})");
}

TEST_F(HostPrefsTest, ForgetWithoutAFileCreatesNone) {
  forgetHostPrefs("x");
  EXPECT_FALSE(fs::exists(HostPrefsFile()));
  Write("not json");
  forgetHostPrefs("x");
  EXPECT_EQ(Read(), "not json") << "an unreadable file is left alone";
}

TEST_F(HostPrefsTest, ConcurrentSetsBothLand) {
  for (int round = 0; round < 5; ++round) {
    std::thread a([&] { ASSERT_TRUE(Set("a" + std::to_string(round), R"({"SSHUser": "1"})").ok()); });
    std::thread b([&] { ASSERT_TRUE(Set("b" + std::to_string(round), R"({"SSHUser": "2"})").ok()); });
    a.join();
    b.join();
  }
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(Get("a" + std::to_string(round)), R"({"SSHUser":"1"})");
    EXPECT_EQ(Get("b" + std::to_string(round)), R"({"SSHUser":"2"})");
  }
}

}  // namespace
}  // namespace lumarest::daemonmethods
