#include "intern/platform/launcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "intern/platform/platform.h"
#include "intern/platform/registry.h"

namespace lumarest::platform {
namespace {

namespace fs = std::filesystem;

// Keys by hive and path, each with its default value only.
class MemoryRegistry final : public Registry {
 public:
  struct Key final : RegistryKey {
    explicit Key(const RegValue* v) : value(v) {}
    common::Result<RegValue> GetValue(const std::string& name) override {
      if (!name.empty() || !value) return common::Error("no value", common::ErrorKind::kNotExist);
      return *value;
    }
    common::Status SetValue(const std::string&, const RegValue&) override { return common::Error("read only"); }
    common::Status DeleteValue(const std::string&) override { return common::Error("read only"); }
    const RegValue* value;
  };
  common::Result<std::unique_ptr<RegistryKey>> OpenKey(RegHive hive, const std::string& path, unsigned) override {
    auto it = keys.find({hive, path});
    if (it == keys.end()) return common::Error("no key", common::ErrorKind::kNotExist);
    return std::unique_ptr<RegistryKey>(std::make_unique<Key>(it->second ? &*it->second : nullptr));
  }
  common::Result<std::unique_ptr<RegistryKey>> CreateKey(RegHive, const std::string&, unsigned) override {
    return common::Error("read only");
  }
  common::Status DeleteKey(RegHive, const std::string&) override { return common::Error("read only"); }
  std::map<std::pair<RegHive, std::string>, std::optional<RegValue>> keys;
};

struct TempFolder {
  TempFolder() {
    path = fs::temp_directory_path() / ("launcher-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string File(const std::string& name, bool executable) {
    const fs::path p = path / name;
    std::ofstream(p) << "x";
    if (executable) fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
    return p.string();
  }
  fs::path path;
};

const std::string kAppPaths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\vlc.exe";

TEST(AppPaths, CurrentUserFirstThenMachineExpandedAndTrimmed) {
  TempFolder t;
  const std::string vlc = t.File("vlc.exe", true);
  (void)SetEnv("LAUNCHER_TEST_DIR", t.path.string());
  auto isFile = [](const std::string& p) { return fs::is_regular_file(p); };
  MemoryRegistry reg;
  EXPECT_EQ(AppPathFromRegistry(reg, "vlc.exe", isFile), "");
  reg.keys[{RegHive::kLocalMachine, kAppPaths}] = RegValue{RegType::kSz, "  \"" + vlc + "\" "};
  EXPECT_EQ(AppPathFromRegistry(reg, "vlc.exe", isFile), vlc);
  // A user's entry that names nothing existing is passed over; a folder counts as nothing.
  reg.keys[{RegHive::kCurrentUser, kAppPaths}] = RegValue{RegType::kSz, t.path.string()};
  EXPECT_EQ(AppPathFromRegistry(reg, "vlc.exe", isFile), vlc);
  const std::string other = t.File("other.exe", true);
  reg.keys[{RegHive::kCurrentUser, kAppPaths}] =
      RegValue{RegType::kExpandSz, std::string("%LAUNCHER_TEST_DIR%") + kPathSeparator + "other.exe"};
  EXPECT_EQ(AppPathFromRegistry(reg, "vlc.exe", isFile), other);
  // Names with a folder in them are never looked up.
  EXPECT_EQ(AppPathFromRegistry(reg, "..\\vlc.exe", isFile), "");
  (void)UnsetEnv("LAUNCHER_TEST_DIR");
}

TEST(SearchPath, EntriesAndLookupPerFlavour) {
  EXPECT_EQ(SearchPathEntries(LaunchFlavour::kLinux, "/a::/b:"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(SearchPathEntries(LaunchFlavour::kWindows, "C:\\a;\"C:\\b c\";;"), (std::vector<std::string>{"C:\\a", "C:\\b c"}));
  TempFolder t;
  t.File("tool", true);
  t.File("plain", false);
  const std::string dir = t.path.string();
  const std::string sep(1, kHostFlavour == LaunchFlavour::kWindows ? ';' : ':');
  EXPECT_EQ(FindInSearchPath(kHostFlavour, "relative" + sep + dir, "tool"), JoinPath(dir, "tool"));
  EXPECT_EQ(FindInSearchPath(kHostFlavour, dir, "missing"), "");
  EXPECT_EQ(FindInSearchPath(kHostFlavour, dir, "../tool"), "");
  EXPECT_EQ(FindInSearchPath(kHostFlavour, "relative", "tool"), "");
#ifndef _WIN32
  EXPECT_EQ(FindInSearchPath(LaunchFlavour::kLinux, dir, "plain"), "");  // not executable
#endif
}

TEST(Programs, WhatMayBeChosenAndWhatCmdMayBeHanded) {
  TempFolder t;
  const std::string exe = t.File("Viewer.EXE", true);
  const std::string txt = t.File("notes.txt", true);
  EXPECT_TRUE(CheckProgramFor(LaunchFlavour::kWindows, exe).ok());
  EXPECT_EQ(CheckProgramFor(LaunchFlavour::kWindows, txt).Message(), "notes.txt is not a program (.exe)");
  EXPECT_EQ(CheckProgramFor(LaunchFlavour::kWindows, t.path.string()).Message(),
            t.path.filename().string() + " is not a program (.exe)");
  EXPECT_EQ(CheckProgramFor(LaunchFlavour::kWindows, exe + "-gone").error().Kind(), common::ErrorKind::kNotExist);
#ifndef _WIN32
  EXPECT_TRUE(CheckProgramFor(LaunchFlavour::kLinux, txt).ok());
  EXPECT_EQ(CheckProgramFor(LaunchFlavour::kLinux, t.File("data", false)).Message(),
            "data is not a program (an executable file)");
#endif
  for (const char* ok : {"/c", "start", "ssh", "-p", "2222", "u.x_y@h-1.example"}) EXPECT_TRUE(CmdSafeArg(ok)) << ok;
  for (const char* bad : {"", "a&b", "a|b", "a b", "\"", "%PATH%", "a^b", "(x)", "a>b", "a<b", "!x!"})
    EXPECT_FALSE(CmdSafeArg(bad)) << bad;
}

TEST(Programs, EnvironmentReferences) {
  auto env = [](const std::string& n) -> std::string { return n == "A" ? "x" : n == "B" ? "y%" : ""; };
  EXPECT_EQ(ExpandEnvRefs("%A%\\%B%\\%C%\\100%", env), "x\\y%\\%C%\\100%");
  EXPECT_EQ(ExpandEnvRefs("%%A%", env), "%x");
}

TEST(FileDialog, TheTestSettingAnswers) {
  (void)UnsetEnv(kFileChoiceTestSetting);
  EXPECT_FALSE(FileChoiceFromTestSetting().has_value());
  (void)SetEnv(kFileChoiceTestSetting, ":cancel");
  EXPECT_EQ(*FileChoiceFromTestSetting(), "");
  (void)SetEnv(kFileChoiceTestSetting, "/usr/bin/vlc");
  auto launcher = NewSystemLauncher();
  EXPECT_EQ(*launcher->ChooseFile({"t", "", "", ""}), "/usr/bin/vlc");
  (void)UnsetEnv(kFileChoiceTestSetting);
}

}  // namespace
}  // namespace lumarest::platform
