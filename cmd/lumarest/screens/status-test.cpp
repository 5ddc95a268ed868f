#include "cmd/lumarest/screens/status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "cmd/lumarest/screens/fake-client-test.h"
#include "intern/atomic/atomic.h"
#include "intern/client/text.h"
#include "intern/client/views.h"
#include "intern/config/paths.h"
#include "intern/models/config-manager.h"
#include "intern/platform/platform.h"

namespace lumarest::screens {
namespace {

using namespace std::chrono_literals;
using rpcclient::Map;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

models::Config SignedIn() {
  models::Config cfg;
  cfg.Username = "alice@example.com";
  cfg.Authenticated = true;
  cfg.ConfigServer = "https://api.lumarest.net";
  cfg.NodeName = "laptop";
  cfg.Wireguard.PrivateDNS = "laptop.alice.lumarest.net";
  cfg.Wireguard.Self = models::Self{};
  cfg.Wireguard.Self->SecureIP = "100.64.0.2";
  return cfg;
}

models::Peer APeer(std::string id, std::string name) {
  models::Peer p;
  p.NodeID = id;
  p.Name = name;
  p.PrivateDNS = name + ".alice.lumarest.net";
  p.SecureIP = "100.64.0.9";
  return p;
}

models::AppState Running() {
  models::AppState a;
  a.Agent = "Running";
  a.Tunnel = "Running";
  return a;
}

TEST(StatusRender, HeadingAccountAndServerSuffix) {
  struct Case {
    std::string server;
    std::string suffix;
  } cases[] = {{"", ""},
               {"https://api.lumarest.net", ""},
               {"https://app.lumarest.net/", ""},
               {"https://stg-dev.example", " (stg)"},
               {"https://staging.example", " (stg)"},
               {"https://dev.example", " (dev)"},
               {"https://other.example", " (alt)"}};
  for (const auto& c : cases) {
    StatusInputs in;
    in.answered = true;
    in.cfg = SignedIn();
    in.cfg.ConfigServer = c.server;
    auto lines = Lines(RenderStatus(in, {}));
    ASSERT_GE(lines.size(), 2u);
    std::string title = "Lumarest " + config::BuildNodeType + " Status v" + config::BuildVersion + "  b" +
                        config::BuildNumber;
    std::string account = "Account: alice@example.com" + c.suffix;
    EXPECT_EQ(lines[0], title + std::string(45 - title.size(), ' ') + std::string(35 - account.size(), ' ') + account)
        << c.server;
    EXPECT_EQ(lines[1], "");
  }
}

TEST(StatusRender, AgentDownShowsTheNoticeAndOnlyThisDevice) {
  StatusInputs in;
  in.answered = false;
  in.app = models::AppState{"", "", "", "", "", ""};
  in.cfg = SignedIn();
  in.cfg.UpgradeAvailable = true;  // never announced without the agent
  in.internet = true;
  in.rows = DeviceRows(false, in.cfg, in.app);
  auto lines = Lines(RenderStatus(in, {}));
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[2], "       Agent: Stopped          Tunnels: Stopped         Internet: Online       ");
  EXPECT_EQ(lines[4], "*** Lumarest Agent is not running");
  EXPECT_EQ(lines[5], "");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[6], "laptop (this device)                            laptop.alice.lumarest.net      -");
}

TEST(StatusRender, NoticesInOrderOfPrecedence) {
  struct Case {
    const char* name;
    bool authenticated;
    std::string reason, allTraffic;
    bool internet;
    std::vector<std::string> want;
  } cases[] = {
      {"no account", false, "", "unreachable", false,
       {"*** No account information provided", "    usage: lumarest login [username]", ""}},
      {"logged out", false, "device removed", "", true,
       {"*** Logged out: device removed", "    usage: lumarest login [username]", ""}},
      {"unreachable", true, "", "unreachable", false,
       {"*** Internet paused. Your traffic goes through gw1, which can't be reached directly.", ""}},
      {"portal", true, "", "portal", true, {"*** This network needs a sign-in. Run: lumarest pause", ""}},
      {"offline", true, "", "", false, {"*** Internet connection lost", ""}},
  };
  for (const auto& c : cases) {
    StatusInputs in;
    in.answered = true;
    in.app = Running();
    in.cfg = SignedIn();
    in.cfg.Authenticated = c.authenticated;
    in.cfg.LogoutReason = c.reason;
    in.internet = c.internet;
    in.allTraffic = {c.allTraffic, "gw1"};
    auto lines = Lines(RenderStatus(in, {}));
    std::vector<std::string> got(lines.begin() + 4, lines.end());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(StatusRender, InternetWordIsPausedBehindAnUnreachableGateway) {
  StatusInputs in;
  in.answered = true;
  in.app = Running();
  in.cfg = SignedIn();
  in.internet = true;
  in.allTraffic = {"portal", "gw1"};
  EXPECT_EQ(Lines(RenderStatus(in, {}))[2],
            "       Agent: Running          Tunnels: Running         Internet: Paused       ");
}

TEST(StatusRender, UpdateNoticeNamesTheWayToUpgrade) {
  for (bool container : {false, true}) {
    StatusInputs in;
    in.answered = true;
    in.app = Running();
    in.cfg = SignedIn();
    in.internet = true;
    in.cfg.UpgradeAvailable = true;
    in.cfg.UpgradeVersion = "1.4.0";
    in.cfg.UpgradeBuild = "270101.0900";
    in.inContainer = container;
    auto lines = Lines(RenderStatus(in, {}));
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[4], std::string("*** Update available: v1.4.0 b270101.0900 (") +
                            (container ? "pull the new image" : "lumarest upgrade") + ")");
    EXPECT_EQ(lines[5], "");
  }
}

TEST(StatusRender, DeviceLinesFilterAndShortenNames) {
  StatusInputs in;
  in.answered = true;
  in.app = Running();
  in.cfg = SignedIn();
  in.internet = true;
  DeviceRow me{"laptop", " (this device)", "laptop.alice.lumarest.net", "-", {"100.64.0.2", "laptop"}, {}};
  me.vdevs.push_back(VDevRow{"camera", "camera.laptop", "-", {"100.64.5.5", "camera"}});
  DeviceRow longName{"a-device-name-that-is-much-too-long-for-the-column", " (relay host)", "r.lumarest.net", "rh-ok",
                     {"longkey"}, {}};
  DeviceRow server{"server1", "", "server1.alice.lumarest.net", "ok", {"server1"}, {}};
  in.rows = {me, longName, server};

  auto all = Lines(RenderStatus(in, {}));
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[4], "laptop (this device) (+1)                       laptop.alice.lumarest.net      -");
  // 32 characters: 18 of the name, the ellipsis, then the label.
  EXPECT_EQ(all[5].substr(0, all[5].find("  ")), "a-device-name-that\xE2\x80\xA6 (relay host)");
  EXPECT_EQ(client::CharCount("a-device-name-that\xE2\x80\xA6 (relay host)"), 32u);
  EXPECT_EQ(all[6], "server1                                        server1.alice.lumarest.net     ok");

  auto some = Lines(RenderStatus(in, {"server"}));
  ASSERT_EQ(some.size(), 5u);
  EXPECT_EQ(some[4].substr(0, 7), "server1");
  // A word that matches only a virtual device prints no device line.
  EXPECT_EQ(Lines(RenderStatus(in, {"camera"})).size(), 4u);
  // Matching is case-sensitive.
  EXPECT_EQ(Lines(RenderStatus(in, {"SERVER"})).size(), 4u);
}

TEST(StatusRender, RoutesBlockWhateverTheSearchWords) {
  StatusInputs in;
  in.answered = true;
  in.app = Running();
  in.cfg = SignedIn();
  in.internet = true;
  in.cfg.Routes.Enabled = true;
  in.cfg.Routes.Gateway = "gw1";
  models::Route all;
  all.Dest = "0.0.0.0/0";
  all.Enabled = true;
  models::Route lan;
  lan.Dest = "10.1.0.0/16";
  lan.Gateway = "gw2";
  lan.Enabled = true;
  models::Route off;
  off.Dest = "10.2.0.0/16";
  in.cfg.Routes.List = {all, lan, off};
  for (std::string state : {"home", "paused", "portal", "unreachable", "on", ""}) {
    in.allTraffic = {state, "gw1"};
    auto text = RenderStatus(in, {"nomatch"});
    auto lines = Lines(text);
    ASSERT_GE(lines.size(), 4u);
    std::vector<std::string> tail(lines.end() - 5, lines.end());
    std::string first = state.empty() || state == "on"
                            ? "0.0.0.0/0                          ->                                 gw1     on"
                            : "0.0.0.0/0                          ->                                 gw1 paused";
    EXPECT_EQ(tail, (std::vector<std::string>{"", "Routes:", first,
                                              "10.1.0.0/16                        ->                                 gw2     on",
                                              "10.2.0.0/16                        ->                                 gw1      -"}))
        << state;
  }
  in.cfg.Routes.Enabled = false;
  EXPECT_EQ(RenderStatus(in, {}).find("Routes:"), std::string::npos);
}

TEST(DeviceRows, PeersFollowOnlyWithARunningTunnel) {
  auto fake = std::make_shared<testing::FakeClient>();
  SetClient(fake);
  client::RegisterViewKinds();
  models::Peer online = APeer("n1", "server1");
  models::Peer unknown = APeer("n2", "phone");
  unknown.Description = "Alice's phone";
  models::Peer gone = APeer("n3", "old");
  gone.ConnectedHub = std::chrono::system_clock::now() - 400s;
  gone.VirtualDevices = {models::PeerVDev{"100.64.7.7", "", "", ""}};
  models::Peer relay = APeer("n4", "relay1");
  std::map<std::string, models::PeerState> states;
  states["n1"].ConnectMethod = models::kStateDirect;
  states["n3"].ConnectMethod = models::kStateDirect;
  states["n4"].ConnectMethod = models::kStateRHost;
  fake->Answer("Daemon.GetPeersStateMap", Map{{"PeerStateMap", states}});
  fake->Answer("Daemon.GetCurrentPeers", Map{{"Peers", std::vector<models::Peer>{online, unknown, gone, relay}}});

  models::Config cfg = SignedIn();
  cfg.Wireguard.Servers = {APeer("hub", "hub")};
  auto rows = DeviceRows(true, cfg, Running());
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].state, "ok");
  EXPECT_EQ(rows[1].name, "server1");
  EXPECT_EQ(rows[1].state, "ok");
  EXPECT_EQ(rows[2].name, "Alice's phone");
  EXPECT_EQ(rows[2].state, "?");
  EXPECT_EQ(rows[3].state, "-");
  ASSERT_EQ(rows[3].vdevs.size(), 1u);
  EXPECT_EQ(rows[3].vdevs[0].name, "100.64.7.7");
  EXPECT_EQ(rows[3].vdevs[0].state, "-");
  EXPECT_EQ(rows[4].tag, " (relay host)");
  EXPECT_EQ(rows[4].state, "rh-ok");

  models::AppState stopped = Running();
  stopped.Tunnel = "Stopped";
  fake = std::make_shared<testing::FakeClient>();
  SetClient(fake);
  auto alone = DeviceRows(true, cfg, stopped);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].state, "-");
  EXPECT_TRUE(fake->Calls().empty());
  SetClient(nullptr);
}

class StatusMultiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client::RegisterViewKinds();
    fake_ = std::make_shared<testing::FakeClient>();
    SetClient(fake_);
    SetStatusEnv({.internetUp = [] { return true; },
                  .localVDevs = [] { return std::vector<LocalVDev>{{"100.64.5.5", "cam", "", true}}; },
                  .inContainer = [] { return false; }});
    root_ = platform::JoinPath(platform::TempDir(), "lumarest-status-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    config::SetDirsForTest(root_);
    std::filesystem::create_directories(config::Dirs().configDir);
    models::ResetConfigManagerForTest();
  }
  void TearDown() override {
    SetClient(nullptr);
    SetStatusEnv({});
    models::ResetConfigManagerForTest();
    std::filesystem::remove_all(root_);
  }
  std::string Run(const std::vector<std::string>& words) {
    ::testing::internal::CaptureStdout();
    StatusMulti(words);
    return ::testing::internal::GetCapturedStdout();
  }
  std::shared_ptr<testing::FakeClient> fake_;
  std::string root_;
};

TEST_F(StatusMultiTest, AgentDownReadsTheConfigurationFile) {
  models::GetConfigManagerClient();
  models::Config cfg = SignedIn();
  cfg.Routes.Enabled = true;
  models::Route r;
  r.Dest = "10.1.0.0/16";
  r.Gateway = "gw1";
  r.Enabled = true;
  cfg.Routes.List = {r};
  ASSERT_TRUE(atomic::WriteFile(config::Dirs().configFile, models::EncodeConfig(cfg)).ok());
  auto lines = Lines(Run({}));
  ASSERT_EQ(lines.size(), 10u) << Run({});
  EXPECT_EQ(lines[0].substr(lines[0].size() - 26), "Account: alice@example.com");
  EXPECT_EQ(lines[4], "*** Lumarest Agent is not running");
  EXPECT_EQ(lines[6], "laptop (this device) (+1)                       laptop.alice.lumarest.net      -");
  EXPECT_EQ(lines[8], "Routes:");
  EXPECT_EQ(fake_->Calls(), std::vector<std::string>{"Daemon.GetAppState"});
}

TEST_F(StatusMultiTest, AgentUpWithAnUnreadableConfigurationFallsBackToDefaults) {
  fake_->Answer("Daemon.GetAppState", Map{{"AppState", Running()}});
  fake_->Answer("Daemon.GetConfig", Map{{"config", std::string("{not json")}});
  fake_->Answer("Daemon.GetAllTraffic", Map{{"State", std::string("")}, {"Gateway", std::string("")}});
  fake_->Answer("Daemon.GetPeersStateMap", Map{});
  fake_->Answer("Daemon.GetCurrentPeers", Map{});
  auto lines = Lines(Run({}));
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 26), "Account: not authenticated");
  EXPECT_EQ(lines[4], "*** No account information provided");
  EXPECT_EQ(lines[5], "    usage: lumarest login [username]");
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"Daemon.GetAppState", "Daemon.GetConfig", "Daemon.GetAllTraffic",
                                                      "Daemon.GetPeersStateMap", "Daemon.GetCurrentPeers"}));
}

TEST_F(StatusMultiTest, AppStateOfTheWrongKindCountsAsAnAgentThatDidNotAnswer) {
  fake_->Answer("Daemon.GetAppState", Map{{"AppState", std::string("Running")}});
  auto out = Run({});
  EXPECT_NE(out.find("*** Lumarest Agent is not running"), std::string::npos) << out;
}

}  // namespace
}  // namespace lumarest::screens
