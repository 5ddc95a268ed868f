#include "intern/wireguard/config-file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "intern/config/paths.h"
#include "intern/platform/file.h"
#include "intern/platform/platform.h"
#include "intern/wireguard/test-support-test.h"

namespace lumarest::wireguard {
namespace {

using testing::LogCapture;
using testing::TempRoot;

models::Config Fixture() {
  models::Config c;
  c.NodeName = "office-pc";
  c.Wireguard.PrivateKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  c.Wireguard.ListenPort = "51820";
  c.Wireguard.MTU = 1420;
  models::Peer hub;
  hub.Name = "hub-eu1";
  hub.PublicKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  hub.AllowedIPs = "10.64.0.1/32";
  hub.Endpoint = "hub-eu1.lumarest.test:51820";
  models::Peer second = hub;
  second.Name = "hub-us1";
  c.Wireguard.Servers = {hub, second};
  return c;
}

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override { root_.UseAsDirs(); }
  TempRoot root_;
  LogCapture log_;
};

TEST_F(ConfigFileTest, WritesExactlyTheTunnelServiceFileForTheFirstHub) {
  ASSERT_TRUE(buildWGConfigFileWindows(Fixture()).ok());
  EXPECT_EQ(Read(config::Dirs().wgConfigFile),
            "[Interface]  # office-pc\n"
            "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
            "ListenPort = 51820\n"
            "MTU = 1420\n"
            "\n"
            "[Peer]  # Hub: hub-eu1\n"
            "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
            "AllowedIPs = 10.64.0.1/32\n"
            "Endpoint = hub-eu1.lumarest.test:51820\n"
            "PersistentKeepalive = 25\n");
  EXPECT_TRUE(log_.Has("[I] wireguard - tunnel MTU 1420 (config)"));
  EXPECT_EQ(platform::BaseName(config::Dirs().wgConfigFile), "lwg0.conf");
}

// The file holds the private key: it is the administrators' alone, also when an earlier file was
// readable by everyone, and it never held the key with wider access.
TEST_F(ConfigFileTest, FileIsPrivateFromItsCreation) {
  const std::string& path = config::Dirs().wgConfigFile;
  {
    std::ofstream loose(path);
    loose << "old";
  }
#ifndef _WIN32
  ::chmod(path.c_str(), 0644);
#endif
  auto asked = platform::PrivateFileAccess();
  ASSERT_TRUE(asked.ok());
#ifdef _WIN32
  EXPECT_TRUE(asked->protectedAcl);
  EXPECT_EQ(asked->allowed, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"}));
#endif
  ASSERT_TRUE(buildWGConfigFileWindows(Fixture()).ok());
  EXPECT_NE(Read(path).find("PrivateKey = "), std::string::npos);
  for (const auto& name : std::filesystem::directory_iterator(platform::DirName(path)))
    EXPECT_FALSE(name.path().filename().string().starts_with(".tmp-")) << name.path();
  if (!platform::FileAccessListsKept()) GTEST_SKIP() << "this system keeps no per-file access lists";
  auto info = platform::DescribeFileAccess(path);
  ASSERT_TRUE(info.ok()) << info.error().Message();
#ifdef _WIN32
  EXPECT_TRUE(info->protectedAcl);
  std::vector<std::string> sids = info->allowed;
  std::sort(sids.begin(), sids.end());
  EXPECT_EQ(sids, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"}));
#else
  EXPECT_EQ(info->mode, 0600) << "the file holds the private key";
#endif
}

TEST_F(ConfigFileTest, MTUOutsideTheTunnelRangeBecomes1280) {
  struct Case {
    std::int64_t mtu;
    std::string line, log;
  } cases[] = {
      {1000, "MTU = 1280\n", "tunnel MTU 1280"},
      {1500, "MTU = 1280\n", "tunnel MTU 1280"},
      {1280, "MTU = 1280\n", "tunnel MTU 1280"},
      {0, "MTU = 1280\n", "tunnel MTU 1280"},
      {1420, "MTU = 1420\n", "tunnel MTU 1420 (config)"},
      {1300, "MTU = 1300\n", "tunnel MTU 1300 (config)"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto cfg = Fixture();
    cfg.Wireguard.MTU = c.mtu;
    auto text = RenderWGConfig(cfg);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find("\n" + c.line), std::string::npos) << c.mtu;
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("[I] wireguard - " + c.log + "\n")) << lines[0];
  }
}

TEST_F(ConfigFileTest, EmptyListenPortLeavesTheLineOutAndOtherTextStaysAsStored) {
  auto cfg = Fixture();
  cfg.Wireguard.ListenPort = "";
  auto text = RenderWGConfig(cfg);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("Bmk=\nMTU = 1420\n"), std::string::npos);
  cfg.Wireguard.ListenPort = "auto";
  EXPECT_NE(RenderWGConfig(cfg)->find("ListenPort = auto\n"), std::string::npos);
}

TEST_F(ConfigFileTest, NoHubWritesNothingAndKeepsAnEarlierFile) {
  ASSERT_TRUE(buildWGConfigFileWindows(Fixture()).ok());
  const std::string before = Read(config::Dirs().wgConfigFile);
  auto cfg = Fixture();
  cfg.Wireguard.Servers.clear();
  auto st = buildWGConfigFileWindows(cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message(), "no server configuration available");
  EXPECT_EQ(Read(config::Dirs().wgConfigFile), before);
  EXPECT_EQ(log_.Count("[W] wireguard - No server config available for WG config file"), 1);
}

TEST_F(ConfigFileTest, ServerDataThatWouldBreakTheLinesIsRefused) {
  struct Case {
    const char* what;
    void (*change)(models::Config&);
  } cases[] = {
      {"endpoint with a line feed", [](models::Config& c) { c.Wireguard.Servers[0].Endpoint = "1.2.3.4:1\nPostUp = x"; }},
      {"allowed IPs with =", [](models::Config& c) { c.Wireguard.Servers[0].AllowedIPs = "0.0.0.0/0 = x"; }},
      {"hub name with a line feed", [](models::Config& c) { c.Wireguard.Servers[0].Name = "hub\n[Peer]"; }},
      {"key with = inside", [](models::Config& c) { c.Wireguard.Servers[0].PublicKey = "ab=cd="; }},
      {"private key with a carriage return", [](models::Config& c) { c.Wireguard.PrivateKey += "\r"; }},
      {"listen port with =", [](models::Config& c) { c.Wireguard.ListenPort = "1=2"; }},
  };
  for (const auto& c : cases) {
    auto cfg = Fixture();
    c.change(cfg);
    auto st = buildWGConfigFileWindows(cfg);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().Kind(), common::ErrorKind::kInvalid) << c.what;
    EXPECT_FALSE(platform::FileExists(config::Dirs().wgConfigFile)) << c.what;
  }
}

}  // namespace
}  // namespace lumarest::wireguard
