#include "intern/powershell/powershell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "intern/platform/platform.h"

namespace lumarest::powershell {
namespace {

class SystemRootGuard {
 public:
  SystemRootGuard() : old_(platform::GetEnv("SystemRoot")) {}
  ~SystemRootGuard() {
    if (old_) {
      platform::SetEnv("SystemRoot", *old_);
    } else {
      platform::UnsetEnv("SystemRoot");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(PowerShellTest, PathComesFromSystemRootOrDefaultsToCWindows) {
  SystemRootGuard guard;
  platform::UnsetEnv("SystemRoot");
  EXPECT_EQ(getPowerShellPath(),
            platform::JoinPath("C:\\Windows", "System32", "WindowsPowerShell", "v1.0", "powershell.exe"));
  platform::SetEnv("SystemRoot", "D:\\Win");
  EXPECT_EQ(getPowerShellPath(), platform::JoinPath("D:\\Win", "System32", "WindowsPowerShell", "v1.0", "powershell.exe"));
}

#ifndef _WIN32
// A stand-in PowerShell: a shell script that runs its -Command text as shell code.
class FakePowerShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("ps-test-" + std::to_string(::getpid()));
    auto dir = root_ / "System32" / "WindowsPowerShell" / "v1.0";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "powershell.exe") << "#!/bin/sh\n[ \"$1\" = -Command ] || exit 9\n[ $# -eq 2 ] || exit 8\neval \"$2\"\n";
    std::filesystem::permissions(dir / "powershell.exe", std::filesystem::perms::owner_all);
    platform::SetEnv("SystemRoot", root_.string());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  SystemRootGuard guard_;
  std::filesystem::path root_;
};

TEST_F(FakePowerShellTest, OutputAndErrors) {
  struct Case {
    std::string command;
    bool ok;
    std::string text;  // output, or the error's message
  } cases[] = {
      {"echo Public", true, "Public\n"},
      {"echo out; echo '  not found  ' >&2", true, "out\n"},
      {"echo '  Get-NetConnectionProfile : No MSFT_NetConnectionProfile objects found  ' >&2; exit 1", false,
       "exit status 1: Get-NetConnectionProfile : No MSFT_NetConnectionProfile objects found"},
      {"echo some output; exit 1", false, "exit status 1"},
  };
  for (const auto& c : cases) {
    auto r = Exec(c.command);
    ASSERT_EQ(r.ok(), c.ok) << c.command;
    EXPECT_EQ(c.ok ? *r : r.error().Message(), c.text) << c.command;
  }
}
#endif

}  // namespace
}  // namespace lumarest::powershell
