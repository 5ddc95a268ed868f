#include "intern/config/paths.h"

#include <gtest/gtest.h>

#include <thread>

#include "intern/platform/platform.h"

namespace lumarest::config {
namespace {

using platform::JoinPath;

class FoldersTest : public ::testing::Test {
 protected:
  FoldersTest() {
    for (const char* n : kVars) saved.push_back(platform::GetEnv(n));
  }
  void SetUp() override {
    platform::SetEnv("ProgramFiles", JoinPath("P", "Program Files"));
    platform::SetEnv("ProgramData", JoinPath("P", "ProgramData"));
    platform::SetEnv("LocalAppData", JoinPath("P", "Local"));
    platform::SetEnv("SystemRoot", JoinPath("P", "Windows"));
  }
  void TearDown() override {
    for (std::size_t i = 0; i < saved.size(); ++i) {
      if (saved[i]) platform::SetEnv(kVars[i], *saved[i]);
      else platform::UnsetEnv(kVars[i]);
    }
  }
  static constexpr const char* kVars[] = {"ProgramFiles", "ProgramData", "LocalAppData", "SystemRoot"};
  std::vector<std::optional<std::string>> saved;
};

TEST_F(FoldersTest, DataFolderHoldsConfigAndWireGuardFile) {
  auto f = ComputeFolders();
  ASSERT_TRUE(f.ok());
  std::string data = JoinPath("P", "ProgramData", "Lumarest");
  EXPECT_EQ(f->configDir, data);
  EXPECT_EQ(f->configFile, JoinPath(data, "config.json"));
  EXPECT_EQ(f->wgConfigFile, JoinPath(data, "lwg0.conf"));
  EXPECT_EQ(f->agentLogFile, JoinPath(data, "lumarest.log"));
  EXPECT_EQ(f->peerStateFile, JoinPath(data, "peer-state.json"));
  EXPECT_EQ(f->proxyStateFile, JoinPath(data, "proxy-state.json"));
  EXPECT_EQ(f->system32Dir, JoinPath("P", "Windows", "System32"));
  EXPECT_EQ(f->cmdExe, JoinPath("P", "Windows", "System32", "cmd.exe"));
  EXPECT_EQ(f->wireGuardExe, JoinPath("P", "Program Files", "Lumarest", "wireguard.exe"));
  EXPECT_EQ(f->uiExe, JoinPath("P", "Program Files", "Lumarest", "Lumarest-UI.exe"));
  EXPECT_EQ(f->uiLogFile, JoinPath(platform::TempDir(), "lumarest-ui.log"));
}

TEST_F(FoldersTest, MissingVariablesStopWithTheirMessageInOrder) {
  struct Case {
    std::vector<const char*> unset;
    const char* message;
  };
  const Case cases[] = {
      {{"SystemRoot"}, "System32 environment variable is not set"},
      {{"LocalAppData"}, "LocalAppData environment variable is not set"},
      {{"ProgramData", "SystemRoot"}, "ProgramData environment variable is not set"},
      {{"ProgramFiles", "ProgramData", "LocalAppData", "SystemRoot"}, "ProgramFiles environment variable is not set"},
  };
  for (const auto& c : cases) {
    SetUp();
    for (const char* n : c.unset) platform::UnsetEnv(n);
    auto f = ComputeFolders();
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().Message(), c.message);
  }
  SetUp();
  platform::SetEnv("ProgramData", "");
  EXPECT_EQ(ComputeFolders().error().Message(), "ProgramData environment variable is not set");
}

TEST(BuildIdentityTest, ValuesOfThisBuild) {
  EXPECT_EQ(BuildVersion, "1.3.4");
  EXPECT_EQ(BuildNumber, "261113.1125");
  EXPECT_EQ(BuildNodeType, "Client");
  EXPECT_FALSE(DefaultConfigServer.empty());
}

TEST(WgInterfaceTest, EmptyNameFallsBackToDefault) {
  SetWgInterface("");
  EXPECT_EQ(WgInterface(), "lwg0");
  SetWgInterface("lwg1");
  EXPECT_EQ(WgInterface(), "lwg1");
  SetWgInterface(DefaultWgInterface);
}

TEST(InContainerTest, OnlyTheExactValueOneCounts) {
  auto saved = platform::GetEnv("LUMAREST_CONTAINER");
  bool dockerEnv = platform::FileExists("/.dockerenv");
  platform::SetEnv("LUMAREST_CONTAINER", "true");
  EXPECT_EQ(InContainer(), dockerEnv);
  platform::SetEnv("LUMAREST_CONTAINER", "1");
  EXPECT_TRUE(InContainer());
  if (saved) platform::SetEnv("LUMAREST_CONTAINER", *saved);
  else platform::UnsetEnv("LUMAREST_CONTAINER");
}

}  // namespace
}  // namespace lumarest::config
