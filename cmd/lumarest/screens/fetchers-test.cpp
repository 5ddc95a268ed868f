#include "cmd/lumarest/screens/fetchers.h"

#include <gtest/gtest.h>

#include "cmd/lumarest/screens/fake-client-test.h"
#include "intern/client/views.h"
#include "intern/logging/logging.h"

namespace lumarest::screens {
namespace {

using rpcclient::Map;

class FetchersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client::RegisterViewKinds();
    fake_ = std::make_shared<testing::FakeClient>();
    SetClient(fake_);
  }
  void TearDown() override { SetClient(nullptr); }
  std::shared_ptr<testing::FakeClient> fake_;
};

TEST_F(FetchersTest, FailedRequestsGiveTheFallbacks) {
  auto [app, ok] = GetAppState();
  EXPECT_FALSE(ok);
  EXPECT_EQ(app.Tunnel, "");
  EXPECT_EQ(app.Agent, "");
  auto at = GetAllTraffic();
  EXPECT_EQ(at.state, "");
  EXPECT_TRUE(GetCurrentPeers().empty());
  EXPECT_TRUE(GetCurrentServers().empty());
  EXPECT_TRUE(GetPeersStateMap().empty());
  auto ci = GetCloakInfo();
  EXPECT_TRUE(ci.endpoints.empty() && ci.cloaked.empty() && ci.peerInfo.empty());
  EXPECT_EQ(ci.proxyPort, 0);
  EXPECT_TRUE(RunIDChecks().rows.empty());
  auto probes = RunProbeChecks();
  ASSERT_FALSE(probes.ok());
  EXPECT_EQ(probes.error().Message().rfind("RPC error: open ", 0), 0u) << probes.error().Message();
  auto cfg = GetConfigFromDaemon();
  ASSERT_FALSE(cfg.ok());
  EXPECT_TRUE(cfg.error().Is(common::ErrorKind::kNotExist));
}

TEST_F(FetchersTest, ConfigRepliesThatAreNotConfigurations) {
  fake_->Answer("Daemon.GetConfig", Map{{"config", std::int64_t{3}}});
  EXPECT_EQ(GetConfigFromDaemon().error().Message(), "invalid config response from daemon");
  fake_->Answer("Daemon.GetConfig", Map{{"config", std::string("[1,")}});
  EXPECT_EQ(GetConfigFromDaemon().error().Message().rfind("failed to unmarshal config: ", 0), 0u);
  fake_->Answer("Daemon.GetConfig", Map{{"config", std::string(R"({"Username":"bob","Authenticated":true})")}});
  auto cfg = GetConfigFromDaemon();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Username, "bob");
  EXPECT_TRUE(cfg->Authenticated);
}

TEST_F(FetchersTest, CloakInfoKeepsThePartsThatDecode) {
  // No proxy: only the port.
  fake_->Answer("Daemon.GetCloakEndpoints", Map{{"ProxyPort", std::int64_t{0}}});
  auto none = GetCloakInfo();
  EXPECT_TRUE(none.endpoints.empty() && none.cloaked.empty() && none.peerInfo.empty());
  fake_->Answer("Daemon.GetCloakEndpoints",
                Map{{"Endpoints", std::string(R"({"40001":"203.0.113.7:51820"})")},
                    {"Cloaked", std::string("not json")},
                    {"PeerInfo", std::string(R"([{"localPort":40001,"endpoint":"203.0.113.7:51820","cloaked":true,)"
                                             R"("registered":false,"lastSeen":"3s"}])")},
                    {"ProxyPort", std::int64_t{51821}}});
  auto ci = GetCloakInfo();
  EXPECT_EQ(ci.endpoints.at("40001"), "203.0.113.7:51820");
  EXPECT_TRUE(ci.cloaked.empty());
  ASSERT_EQ(ci.peerInfo.size(), 1u);
  EXPECT_EQ(ci.peerInfo[0].localPort, 40001);
  EXPECT_TRUE(ci.peerInfo[0].cloaked);
  EXPECT_EQ(ci.proxyPort, 51821);
}

TEST_F(FetchersTest, CloakInfoTellsAnAbsentPartFromAnEmptyOne) {
  struct Case {
    const char* name;
    Map reply;
    bool endpoints, peerInfo;
  };
  const Case cases[] = {
      {"no proxy", Map{{"ProxyPort", std::int64_t{0}}}, false, false},
      {"proxy without peers", Map{{"Endpoints", std::string("{}")}, {"PeerInfo", std::string("[]")}}, true, true},
      {"null parts", Map{{"Endpoints", std::string("null")}, {"PeerInfo", std::string("null")}}, true, true},
      {"parts of the wrong shape", Map{{"Endpoints", std::string("[]")}, {"PeerInfo", std::string("{}")}}, false,
       false},
      {"not JSON", Map{{"Endpoints", std::string("{")}, {"PeerInfo", std::int64_t{1}}}, false, false},
      {"endpoints only", Map{{"Endpoints", std::string(R"({"40001":"203.0.113.7:51820"})")}}, true, false},
  };
  for (const auto& c : cases) {
    const CloakInfo ci = ParseCloakInfo(c.reply);
    EXPECT_EQ(ci.hasEndpoints, c.endpoints) << c.name;
    EXPECT_EQ(ci.hasPeerInfo, c.peerInfo) << c.name;
  }
  EXPECT_FALSE(GetCloakInfo().hasEndpoints) << "a failed request carries neither";
}

TEST_F(FetchersTest, ProbeChecksOfTheWrongKindNameWhatCame) {
  fake_->Answer("Daemon.RunProbeChecks", Map{{"ProbeChecks", std::string("x")}});
  auto r = RunProbeChecks();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "type assertion failed (got text)");
  fake_->Answer("Daemon.RunProbeChecks",
                Map{{"ProbeChecks", std::vector<models::IDProbeResult>{{.Name = "hub"}}}, {"Reason", std::string("ok")}});
  auto good = RunProbeChecks();
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->rows.size(), 1u);
  EXPECT_EQ(good->reason, "ok");
}

TEST_F(FetchersTest, FailuresAreDebugLinesOfTheCliArea) {
  std::vector<std::string> lines;
  logging::UpdateSettings("debug", {});
  logging::SetSinkForTest([&](const std::string& line) { lines.push_back(line); });
  (void)GetAppState();
  fake_->Answer("Daemon.GetAppState", Map{{"AppState", std::string("Running")}});
  (void)GetAppState();
  fake_->Answer("Daemon.GetCurrentServers", Map{{"Servers", std::string("hub")}});
  (void)GetCurrentServers();
  logging::ResetForTest();
  logging::UpdateSettings("info", {});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[D] cli - GetAppState RPC error: open "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[D] cli - Error: could not get app state"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("[D] cli - GetCurrentServers type assertion failed, got type: text"), std::string::npos)
      << lines[2];
}

}  // namespace
}  // namespace lumarest::screens
