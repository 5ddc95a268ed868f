#include "cmd/lumarest-ui/app/launch/launch-check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cmd/lumarest-ui/app/launch/launch-test-support.h"
#include "intern/platform/platform.h"

namespace lumarest::app::launch {
namespace {

using platform::LaunchFlavour;
using testing::FakeLauncher;
using testing::Started;

// Records the pauses instead of sleeping them.
class PauseClock final : public common::ManualClock {
 public:
  bool SleepUntil(common::TimePoint deadline, std::stop_token) override {
    pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(deadline - Now()).count());
    return true;
  }
  std::vector<long long> pauses;
};

class LaunchCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Deps d;
    d.launcher = &fake;
    d.appsFile = (std::filesystem::temp_directory_path() / "ui-launch-check-none" / "launch-apps.json").string();
    d.connect = [this](const std::string&, int port, std::chrono::milliseconds limit) -> common::Status {
      limits.push_back(limit);
      return open.contains(port) ? common::Ok() : common::Error("refused");
    };
    launchers = std::make_unique<Launchers>(d);
    fake.onPath["x-terminal-emulator"] = "/usr/bin/x-terminal-emulator";
    fake.onPath["xfreerdp"] = "/usr/bin/xfreerdp";
    (void)platform::SetEnv("USER", "alice");
    (void)platform::UnsetEnv("USERNAME");
  }
  void TearDown() override { (void)platform::UnsetEnv("USERNAME"); }
  int Run(std::vector<std::string> args) {
    out.str("");
    return LaunchCheck(args, out, *launchers, clock);
  }
  FakeLauncher fake{LaunchFlavour::kLinux};
  std::set<int> open;
  std::vector<std::chrono::milliseconds> limits;
  std::unique_ptr<Launchers> launchers;
  PauseClock clock;
  std::ostringstream out;
};

TEST_F(LaunchCheckTest, ABadOrMissingHostGivesTheUsageLine) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"a_b"}, {"--open"}, {"h:80"}, {"--open", "::1"}}) {
    EXPECT_EQ(Run(args), 2);
    EXPECT_EQ(out.str(), "usage: lumarest-ui launch-check [--open] [--user U] [--rtsp URL] [--pause N] HOST\n");
  }
  EXPECT_TRUE(fake.Take().empty());
  for (auto args : std::vector<std::vector<std::string>>{{"--bogus", "h"}, {"-pause", "x", "h"}, {"--help"}, {"h", "--user"}}) {
    EXPECT_EQ(Run(args), 2);
    EXPECT_NE(out.str().find("Usage of launch-check:\n  --open         launch each available tile against HOST\n"),
              std::string::npos)
        << out.str();
  }
  EXPECT_NE(out.str().find("username for ssh, sftp and ftp (default \"alice\")"), std::string::npos);
}

TEST_F(LaunchCheckTest, TheTableOfTiles) {
  fake.handlers["http"] = fake.handlers["https"] = "firefox.desktop";
  open = {80};
  EXPECT_EQ(Run({"h"}), 0);
  EXPECT_EQ(out.str(),
            "TILE     PORT   BLUE   HOST PORT  APP\n"
            "web      80     true   open       firefox.desktop\n"
            "web tls  443    true   closed     firefox.desktop\n"
            "smb      445    true   closed     File Explorer\n"
            "ftp      21     true   closed     File Explorer\n"
            "ssh      22     true   closed     terminal\n"
            "sftp     22     false  closed     -\n"
            "rdp      3389   true   closed     mstsc\n"
            "vnc      5900   false  closed     -\n"
            "camera   -      false  -          -\n");
  EXPECT_TRUE(fake.Take().empty());
  for (auto l : limits) EXPECT_EQ(l, std::chrono::seconds(2));
}

TEST_F(LaunchCheckTest, OpenLaunchesTheAvailableTilesThatAreNotClosedAndPausesAfterEach) {
  fake.handlers["http"] = "firefox.desktop";
  fake.handlers["rtsp"] = "vlc.desktop";
  open = {80, 22};
  for (auto args : std::vector<std::vector<std::string>>{{"--open", "h"}, {"h", "-open"}, {"-open=true", "x", "h"}}) {
    clock.pauses.clear();
    EXPECT_EQ(Run(args), 0);
    EXPECT_EQ(fake.Take(), (std::vector<Started>{{"<shell>", {"http://h"}},
                                                 {"/usr/bin/x-terminal-emulator", {"-e", "ssh", "alice@h"}}}));
    EXPECT_NE(out.str().find("camera   -      true   -          vlc.desktop\n         launch failed: skipped, no --rtsp URL\n"),
              std::string::npos)
        << out.str();
    EXPECT_EQ(clock.pauses, (std::vector<long long>{4, 4, 4}));
  }
  clock.pauses.clear();
  EXPECT_EQ(Run({"--open", "--pause=0", "--rtsp", "rtsp://h/live", "h"}), 0);
  EXPECT_EQ(fake.Take().back(), (Started{"<shell>", {"rtsp://h/live"}}));
  EXPECT_TRUE(clock.pauses.empty());
}

TEST_F(LaunchCheckTest, TheUserOptionUSERNAMEAndABadUser) {
  open = {21, 22};
  fake.handlers["sftp"] = "filezilla.desktop";
  (void)platform::SetEnv("USERNAME", "bob");
  EXPECT_EQ(Run({"--open", "--pause", "0", "--user=", "h"}), 0);
  EXPECT_EQ(fake.Take(), (std::vector<Started>{{"<shell>", {"ftp://bob@h"}},
                                               {"/usr/bin/x-terminal-emulator", {"-e", "ssh", "bob@h"}},
                                               {"<shell>", {"sftp://bob@h"}}}));
  EXPECT_EQ(Run({"--open", "--pause", "0", "--user", "a b", "h"}), 0);
  EXPECT_NE(out.str().find("ssh      22     false  open"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("sftp     22     false  open"), std::string::npos);
  EXPECT_EQ(fake.Take(), (std::vector<Started>{{"<shell>", {"ftp://a b@h"}}}));
}

}  // namespace
}  // namespace lumarest::app::launch
