// The install environment against the simulated Windows host's registry, netsh and PowerShell.
#include "intern/client/install-env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "intern/firewall/firewall.h"
#include "intern/platform/platform.h"
#include "intern/registry/registry.h"

namespace lumarest::client {
namespace {

namespace fs = std::filesystem;

class InstallEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = platform::JoinPath(platform::TempDir(), "install-env-XXXXXX");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    auto r = platform::RunTool("/usr/bin/python3",
                               {std::string(LUMAREST_SOURCE_DIR) + "/testing/winsim/winroot.py", "create", root_},
                               {.timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->exitCode, 0) << r->err;
    platform::SetEnv("WINSIM_ROOT", root_);
    platform::SetEnv("SystemRoot", root_ + "/Windows");
    ASSERT_TRUE(platform::SystemRegistry()
                    .CreateKey(platform::RegHive::kCurrentUser, registry::kRunKey, platform::kRegAll)
                    .ok());
    sys32_ = root_ + "/Windows/System32";
    deps_.uiExe = R"(C:\Program Files\Lumarest\Lumarest-UI.exe)";
    deps_.system32Dir = sys32_;
    deps_.removeProductRules = [this] {
      firewall::Deps d;
      d.netshPath = [this] { return sys32_ + "/netsh.exe"; };
      (void)firewall::Firewall(d).RemoveAllRules();
    };
  }
  void TearDown() override {
    platform::UnsetEnv("WINSIM_ROOT");
    platform::UnsetEnv("SystemRoot");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  common::Result<std::string> RunValue() {
    auto key = platform::SystemRegistry().OpenKey(platform::RegHive::kCurrentUser, registry::kRunKey,
                                                  platform::kRegQuery);
    if (!key) return key.error();
    auto v = (*key)->GetValue(kStartEntry);
    if (!v) return v.error();
    return v->text;
  }
  void Rules(const std::string& json) { std::ofstream(root_ + "/state/firewall.json") << json; }
  std::string RulesNow() {
    std::ifstream f(root_ + "/state/firewall.json");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::string root_, sys32_;
  InstallEnvDeps deps_;
};

TEST_F(InstallEnvTest, SetupWritesTheQuotedPathAndOverwritesIt) {
  SetupNativeEnvironment(deps_);
  // Unquoted, "C:\Program" would be the program and the rest its arguments.
  EXPECT_EQ(RunValue().value_or(""), R"("C:\Program Files\Lumarest\Lumarest-UI.exe")");
  deps_.uiExe = R"(D:\Apps\Lumarest\Lumarest-UI.exe)";
  SetupNativeEnvironment(deps_);
  EXPECT_EQ(RunValue().value_or(""), R"("D:\Apps\Lumarest\Lumarest-UI.exe")");
}

TEST_F(InstallEnvTest, TeardownOnACleanMachineIsSilent) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  TeardownNativeEnvironment(deps_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(RunValue().ok());
}

TEST_F(InstallEnvTest, TeardownRemovesTheEntryTheGroupTheBlockAndTheAgentsRules) {
  SetupNativeEnvironment(deps_);
  Rules(R"([{"name": "Lumarest UI", "group": "Lumarest", "dir": "in", "action": "allow"},
            {"name": "Lumarest Route IPv6 Block", "dir": "out", "action": "block"},
            {"name": "Lumarest WG", "dir": "in", "action": "allow", "protocol": "udp", "localport": "51820"},
            {"name": "Other product", "dir": "in", "action": "allow"}])");
  TeardownNativeEnvironment(deps_);
  EXPECT_FALSE(RunValue().ok());
  const std::string left = RulesNow();
  EXPECT_EQ(left.find("Lumarest"), std::string::npos) << left;
  EXPECT_NE(left.find("Other product"), std::string::npos) << left;
}

TEST_F(InstallEnvTest, GroupRemovalFailsOnlyWhenRulesStay) {
  Rules(R"([{"name": "Lumarest UI", "group": "Lumarest", "locked": true}])");
  auto st = deleteFirewallGroupRules("Lumarest", deps_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message().rfind("failed to remove rules in group 'Lumarest': ", 0), 0u) << st.Message();
  EXPECT_NE(st.Message().find("Access is denied."), std::string::npos) << st.Message();

  Rules(R"([{"name": "Lumarest UI", "group": "Lumarest"}])");
  EXPECT_TRUE(deleteFirewallGroupRules("Lumarest", deps_).ok());
  EXPECT_EQ(RulesNow().find("Lumarest UI"), std::string::npos);
  // The removal failed, but nothing of the group is left: no error.
  deps_.powershell = [](const std::string& script) -> common::Result<std::string> {
    if (script.rfind("Remove-", 0) == 0) return common::Error("exit status 1: busy");
    return std::string("\r\n");
  };
  EXPECT_TRUE(deleteFirewallGroupRules("Lumarest", deps_).ok());
  // Only a plain name reaches the script.
  EXPECT_FALSE(deleteFirewallGroupRules("x\" ; Remove-Item C:\\", deps_).ok());
}

}  // namespace
}  // namespace lumarest::client
