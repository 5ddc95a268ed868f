// The launchers with the system's own launcher: the programs are the stand-ins of
// testing/launch-stubs, installed under the tools' names in a folder of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/lumarest-ui/app/launch/launch.h"
#include "intern/platform/platform.h"

namespace lumarest::app::launch {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Built beside the test executable.
std::string StubPath() {
  const std::string self = ::testing::internal::GetArgvs()[0];
#ifdef _WIN32
  return platform::JoinPath(platform::DirName(self), "launch-stub.exe");
#else
  return platform::JoinPath(platform::DirName(self), "launch-stub");
#endif
}

struct StubRig {
  StubRig() {
    dir = fs::temp_directory_path() / ("ui-launch-stubs-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                       "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "Windows" / "System32");
    log = (dir / "launches.jsonl").string();
    oldPath = platform::GetEnv("PATH").value_or("");
    (void)platform::SetEnv("LAUNCH_STUBS_LOG", log);
    (void)platform::SetEnv("PATH", (dir / "bin").string());
    launcher = platform::NewSystemLauncher();
    Deps d;
    d.launcher = launcher.get();
    d.appsFile = (dir / "Lumarest" / "launch-apps.json").string();
    d.system32Dir = (dir / "Windows" / "System32").string();
    d.cmdExe = (dir / "Windows" / "System32" / "cmd.exe").string();
    launchers = std::make_unique<Launchers>(d);
  }
  ~StubRig() {
    (void)platform::SetEnv("PATH", oldPath);
    (void)platform::UnsetEnv("LAUNCH_STUBS_LOG");
    (void)platform::UnsetEnv("LAUNCH_STUBS_HANDLERS");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void Install(const fs::path& where) {
    fs::copy_file(StubPath(), where, fs::copy_options::overwrite_existing);
    fs::permissions(where, fs::perms::owner_all, fs::perm_options::add);
  }
  // The recorded launches once n have arrived (the stand-ins run on their own).
  std::vector<Json> WaitFor(std::size_t n) {
    std::vector<Json> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      lines.clear();
      std::ifstream in(log);
      std::string line;
      while (std::getline(in, line))
        if (!line.empty()) lines.push_back(Json::parse(line));
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling a file the children write
    }
    return lines;
  }
  fs::path dir;
  std::string log, oldPath;
  std::unique_ptr<platform::Launcher> launcher;
  std::unique_ptr<Launchers> launchers;
};

Json Launch(std::string tool, std::vector<std::string> args) { return Json{{"tool", tool}, {"args", args}}; }

#ifdef _WIN32
TEST(SystemLaunch, TerminalRemoteDesktopAndTheCmdFallback) {
  StubRig rig;
  rig.Install(rig.dir / "bin" / "wt.exe");
  rig.Install(rig.dir / "Windows" / "System32" / "mstsc.exe");
  rig.Install(rig.dir / "Windows" / "System32" / "cmd.exe");
  ASSERT_TRUE(rig.launchers->LaunchSSH("h", "u", 22).ok());
  ASSERT_EQ(rig.WaitFor(1), std::vector<Json>{Launch("wt", {"ssh", "u@h"})});
  ASSERT_TRUE(rig.launchers->LaunchSSH("h", "u", 2222).ok());
  ASSERT_EQ(rig.WaitFor(2).back(), Launch("wt", {"ssh", "-p", "2222", "u@h"}));
  ASSERT_TRUE(rig.launchers->LaunchService("h", 3389, "rdp").ok());
  ASSERT_EQ(rig.WaitFor(3).back(), Launch("mstsc", {"/v:h"}));
  ASSERT_TRUE(rig.launchers->LaunchService("h", 3390, "rdp").ok());
  ASSERT_EQ(rig.WaitFor(4).back(), Launch("mstsc", {"/v:h:3390"}));
  fs::remove(rig.dir / "bin" / "wt.exe");
  ASSERT_TRUE(rig.launchers->LaunchSSH("h", "u", 2222).ok());
  ASSERT_EQ(rig.WaitFor(5).back(), Launch("cmd", {"/c", "start", "ssh", "-p", "2222", "u@h"}));
  // The system launcher itself refuses cmd.exe anything but plain characters.
  EXPECT_FALSE(rig.launcher->Start((rig.dir / "Windows" / "System32" / "cmd.exe").string(), {"/c", "a&b"}).ok());
  rig.Install(rig.dir / "Windows" / "explorer.exe");
  ASSERT_TRUE(rig.launchers->LaunchFTP("h", "u", 21).ok());
  ASSERT_EQ(rig.WaitFor(6).back(), Launch("explorer", {"ftp://u@h"}));
}
#else
TEST(SystemLaunch, TerminalRemoteDesktopAndTheDesktopOpener) {
  StubRig rig;
  for (const char* tool : {"x-terminal-emulator", "xfreerdp", "xdg-open", "xdg-mime", "vlc"}) rig.Install(rig.dir / "bin" / tool);
  (void)platform::SetEnv("LAUNCH_STUBS_HANDLERS", "http=firefox.desktop,https=firefox.desktop");
  ASSERT_TRUE(rig.launchers->LaunchSSH("h", "u", 22).ok());
  ASSERT_EQ(rig.WaitFor(1), std::vector<Json>{Launch("x-terminal-emulator", {"-e", "ssh", "u@h"})});
  ASSERT_TRUE(rig.launchers->LaunchSSH("h", "u", 2222).ok());
  ASSERT_EQ(rig.WaitFor(2).back(), Launch("x-terminal-emulator", {"-e", "ssh", "-p", "2222", "u@h"}));
  ASSERT_TRUE(rig.launchers->LaunchService("h", 3390, "rdp").ok());
  ASSERT_EQ(rig.WaitFor(3).back(), Launch("xfreerdp", {"/v:h:3390"}));
  ASSERT_TRUE(rig.launchers->LaunchService("h", 8443, "https").ok());
  ASSERT_EQ(rig.WaitFor(4).back(), Launch("xdg-open", {"https://h:8443"}));
  // No handler for rtsp: the player found on the path gets the URL.
  EXPECT_EQ(rig.launchers->GetServiceApps()[0].Name, "firefox");
  EXPECT_EQ(rig.launchers->GetServiceApps()[3].Source, "detected");
  ASSERT_TRUE(rig.launchers->openURL("rtsp://h/live").ok());
  ASSERT_EQ(rig.WaitFor(5).back(), Launch("vlc", {"rtsp://h/live"}));
  fs::remove(rig.dir / "bin" / "vlc");
  EXPECT_EQ(rig.launchers->openURL("rtsp://h/live").Message(), "no application is registered for rtsp://");
}

TEST(SystemLaunch, TheFileDialogsTestSettingAndWhatMayBeChosen) {
  StubRig rig;
  rig.Install(rig.dir / "bin" / "vlc");
  std::ofstream(rig.dir / "plain.txt") << "x";
  struct Case {
    std::string answer;
    std::string wantName, wantError;
  };
  const std::vector<Case> cases = {
      {(rig.dir / "bin" / "vlc").string(), "vlc", ""},
      {":cancel", "", ""},
      {(rig.dir / "plain.txt").string(), "", "plain.txt is not a program (an executable file)"},
      {(rig.dir / "bin").string(), "", "bin is not a program (an executable file)"},
      {(rig.dir / "gone").string(), "", "stat "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    (void)platform::SetEnv(platform::kFileChoiceTestSetting, c.answer);
    auto r = rig.launchers->ChooseApp("rtsp");
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.wantName);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message().rfind(c.wantError, 0), 0u) << r.error().Message();
    }
  }
  (void)platform::UnsetEnv(platform::kFileChoiceTestSetting);
  EXPECT_EQ(LoadLaunchApps(rig.launchers->deps().appsFile), (LaunchApps{{"rtsp", (rig.dir / "bin" / "vlc").string()}}));
}
#endif

}  // namespace
}  // namespace lumarest::app::launch
