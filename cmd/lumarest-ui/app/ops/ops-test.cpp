#include "cmd/lumarest-ui/app/ops/ops.h"

#include <gtest/gtest.h>

#include <mutex>

#include "cmd/lumarest-ui/app/ops/bindings.h"
#include "cmd/lumarest-ui/app/ops/ops-app.h"
#include "cmd/lumarest/daemon/rpc/rpc-test-support.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "testing/fake-agent/fake-agent.h"

namespace lumarest::app::ops {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The agent's pipe of the tests: every call goes to the stand-in agent's own pipe.
class PipeClient : public rpcclient::ClientInterface {
 public:
  explicit PipeClient(std::string pipe) : pipe_(std::move(pipe)) {}
  common::Result<rpcclient::Map> ElevateCall(const std::string& m, const rpcclient::Map& a, const std::string& p) override {
    return rpc_.ElevateCall(m, a, p);
  }
  common::Result<rpcclient::Map> ElevateCallWithTimeout(const std::string& m, const rpcclient::Map& a,
                                                        const std::string& p, common::Duration t) override {
    return rpc_.ElevateCallWithTimeout(m, a, p, t);
  }
  common::Result<rpcclient::Map> ElevateCallAgent(const std::string& m, const rpcclient::Map& a) override {
    return rpc_.ElevateCallWithTimeout(m, a, pipe_, rpcclient::kDefaultTimeout);
  }
  common::Result<rpcclient::Map> ElevateCallAgentWithTimeout(const std::string& m, const rpcclient::Map& a,
                                                             common::Duration t) override {
    return rpc_.ElevateCallWithTimeout(m, a, pipe_, t);
  }
  common::Result<rpcclient::Map> ElevateCallApp(const std::string& m, const rpcclient::Map& a) override {
    return rpc_.ElevateCallApp(m, a);
  }

 private:
  std::string pipe_;
  rpcclient::RPCClient rpc_;
};

class OpsTest : public daemonrpc::testing::PipeServerTest {
 protected:
  void SetUp() override {
    PipeServerTest::SetUp();
    config_.AccountID = "acct";
    models::Peer gw;
    gw.NodeID = "acct.u.2";
    gw.NetworkGateway = true;
    config_.Wireguard.Peers.push_back(gw);
  }
  void TearDown() override {
    if (agent_) agent_->Stop();
    logging::ResetForTest();
    PipeServerTest::TearDown();
  }

  // Starts the stand-in agent with these methods; without a script nothing serves the pipe.
  void Agent(const std::string& methods) {
    auto a = fakeagent::FakeAgent::FromScript(R"({"methods": )" + methods + "}");
    ASSERT_TRUE(a.ok()) << a.error().Message();
    agent_ = std::move(*a);
    ASSERT_TRUE(agent_->Start(pipe_).ok());
  }

  CallTable Table(Timeouts t = {}) {
    clients_.push_back(std::make_unique<PipeClient>(pipe_));
    Host h;
    h.agent = clients_.back().get();
    h.clock = clock_.get();
    h.windowVisible = [this] { return visible_; };
    h.cachedConfig = [this] { return config_; };
    h.setAuthentication = [this](bool on, std::string token) { auth_.emplace_back(on, token); };
    h.cachedPeerStates = [] {
      std::map<std::string, models::PeerState> m;
      m["acct.u.2"].ConnectMethod = models::kStateDirect;
      return m;
    };
    h.allTrafficSignIn = [this] { return signIn_; };
    h.openURL = [this](const std::string& url) {
      opened_.push_back(url);
      return common::Ok();
    };
    h.timeouts = t;
    h.version = "9.9.9";
    h.build = "own-build";
    CallTable table;
    Register(table, std::move(h));
    return table;
  }

  static Json Run(CallTable& t, const std::string& name, Json args = Json::array()) { return t.at(name)(args); }
  static std::string Rejects(CallTable& t, const std::string& name, Json args = Json::array()) {
    try {
      t.at(name)(args);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(resolved)";
  }
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    if (agent_)
      for (const auto& r : agent_->Requests()) out.push_back(r.method);
    return out;
  }

  std::unique_ptr<fakeagent::FakeAgent> agent_;
  std::vector<std::unique_ptr<PipeClient>> clients_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  models::Config config_;
  bool visible_ = true;
  std::string signIn_;
  std::vector<std::pair<bool, std::string>> auth_;
  std::vector<std::string> opened_;
};

TEST(OpsClassifiers, RouteAndVirtualDeviceCodes) {
  struct Case {
    const char* text;
    const char* route;
    const char* vdev;
  };
  for (const auto& c : std::vector<Case>{
           {"error calling method Daemon.AddRoute: route 10.0.0.0/8 already exists", "DUPLICATE", "DUPLICATE"},
           {"Invalid Destination: nope", "INVALID_DEST", ""},
           {"route not found", "NOT_FOUND", ""},
           {"duplicate name", "DUPLICATE", "DUPLICATE"},
           {"invalid IP address", "", "INVALID_IP"},
           {"invalid hostname", "", "INVALID_HOSTNAME"},
           {"invalid destination: already exists", "INVALID_DEST", "DUPLICATE"},
           {"timeout", "", ""},
       }) {
    EXPECT_EQ(ClassifyRouteError(c.text), c.route) << c.text;
    EXPECT_EQ(ClassifyVDevError(c.text), c.vdev) << c.text;
  }
}

TEST(OpsBindings, TheOpsTableAndTheBindingsAgree) {
  EXPECT_TRUE(OpsDrift().empty());
  CallTable t;
  Register(t, Host{});
  EXPECT_TRUE(MissingBindings(t, "ops").empty());
  EXPECT_FALSE(MissingBindings(t).empty());  // the host's own operations are not here
}

TEST_F(OpsTest, VersionWithTheAgentDownIsThisProgramsOwn) {
  auto t = Table();
  EXPECT_EQ(Run(t, "GetVersionInfo"), (Json{{"Version", "9.9.9"}, {"Build", "own-build"}}));
  EXPECT_EQ(Run(t, "IsAgentAlive"), false);
}

TEST_F(OpsTest, VersionTakesTheAgentsBuildAndAliveAsksForTheVersion) {
  Agent(R"({"Daemon.Version": {"reply": {"Build": "agent-build", "Version": "1.3.4"}}})");
  auto t = Table();
  EXPECT_EQ(Run(t, "GetVersionInfo"), (Json{{"Version", "9.9.9"}, {"Build", "agent-build"}}));
  EXPECT_EQ(Run(t, "IsAgentAlive"), true);
  EXPECT_EQ(Methods(), (std::vector<std::string>{"Daemon.Version", "Daemon.Version"}));
}

TEST_F(OpsTest, LoginRefusedAndAgentDown) {
  auto down = Table();
  EXPECT_EQ(Run(down, "GoLogin", Json::array({{{"Username", "Ada"}, {"Password", "pw"}}})),
            (Json{{"Authenticated", false}, {"Error", "agent unavailable"}}));
  Agent(R"({"Daemon.LoginCentral": {"reply": {"Authenticated": false}}})");
  auto t = Table();
  EXPECT_EQ(Run(t, "GoLogin", Json::array({{{"Username", "Ada"}, {"Password", "wrong"}}})),
            (Json{{"Authenticated", false}, {"Error", "login failed"}}));
  ASSERT_EQ(agent_->Requests().size(), 1u);
  EXPECT_EQ(agent_->Requests()[0].args["Username"], "ada");
  EXPECT_EQ(auth_, (std::vector<std::pair<bool, std::string>>{{false, ""}, {false, ""}}));
}

TEST_F(OpsTest, LoginAcceptedWaitsForTheNoteAndLogsNoPassword) {
  std::vector<std::string> lines;
  std::mutex mu;
  logging::SetSinkForTest([&](const std::string& l) {
    std::lock_guard lock(mu);
    lines.push_back(l);
  });
  logging::UpdateSettings("debug", logging::kDefaultLogAreas);
  Agent(R"({"Daemon.LoginCentral": {"reply": {"Authenticated": true, "SyncedAt": "t1"}},
            "Daemon.LoginOutcome": {"reply": {"SyncedAt": "t2", "LoginNote": "welcome back"}}})");
  auto t = Table();
  EXPECT_EQ(Run(t, "GoLogin", Json::array({{{"Username", "ada"}, {"Password", "hunter2-secret"}}})),
            (Json{{"Authenticated", true}, {"Error", ""}, {"Note", "welcome back"}}));
  EXPECT_EQ(auth_.back(), std::make_pair(true, std::string()));
  std::lock_guard lock(mu);
  EXPECT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_EQ(l.find("hunter2-secret"), std::string::npos) << l;
}

TEST_F(OpsTest, AHangingAgentIsNotRunningAMissingOneKeepsTheClientsText) {
  const Timeouts shortWait{.call = 200ms, .doctor = 200ms, .scan = 200ms};
  auto missing = Table(shortWait);
  const auto noPipe = Rejects(missing, "RunDoctor");
  EXPECT_NE(noPipe, kAgentNotRunning);
  EXPECT_NE(noPipe, "(resolved)");
  Agent(R"({"Daemon.RunDoctor": {"reply": {"Report": "ok"}, "delay_ms": 1500},
            "Daemon.SetACL": {"reply": {}, "delay_ms": 1500},
            "Daemon.PauseAllTraffic": {"reply": {}, "delay_ms": 1500}})");
  auto t = Table(shortWait);
  EXPECT_EQ(Rejects(t, "RunDoctor"), kAgentNotRunning);
  EXPECT_EQ(Rejects(t, "SetACL", Json::array({Json::array()})), kAgentNotRunning);
  EXPECT_EQ(Rejects(t, "PauseAllTraffic"), kAgentNotRunning);
  EXPECT_EQ(Rejects(missing, "PauseAllTraffic"), Rejects(missing, "PauseAllTraffic"));
}

TEST_F(OpsTest, RouteErrorsCarryTheirCodes) {
  Agent(R"({"Daemon.AddRoute": {"error": "route 10.0.0.0/8 already exists"},
            "Daemon.RemoveRoute": {"error": "invalid destination"}})");
  auto t = Table();
  auto added = Run(t, "AddRoute", Json::array({"10.0.0.0/8", "acct.u.2"}));
  EXPECT_EQ(added["Success"], false);
  EXPECT_EQ(added["ErrorCode"], "DUPLICATE");
  EXPECT_EQ(added["Error"], "error calling method Daemon.AddRoute: route 10.0.0.0/8 already exists");
  EXPECT_EQ(Run(t, "RemoveRoute", Json::array({"x"}))["ErrorCode"], "INVALID_DEST");
  // A gateway that is none of this account's gateways is refused before anything is sent.
  auto unknown = Run(t, "AddRoute", Json::array({"10.0.0.0/8", "acct.u.9"}));
  EXPECT_EQ(unknown["Error"], "unknown gateway 'acct.u.9' (available: acct.u.2)");
  EXPECT_EQ(agent_->Requests().size(), 2u);
}

TEST_F(OpsTest, ARefusedGatewayChangePutsTheOldRouteBack) {
  models::Route r;
  r.Dest = "10.1.0.0/16";
  r.Gateway = "acct.u.2";
  config_.Routes.List.push_back(r);
  models::Peer other;
  other.NodeID = "acct.u.3";
  other.NetworkGateway = true;
  config_.Wireguard.Peers.push_back(other);
  Agent(R"({"Daemon.RemoveRoute": {"reply": {}}, "Daemon.AddRoute": {"error": "gateway offline"}})");
  auto t = Table();
  auto res = Run(t, "SetRouteGateway", Json::array({"10.1.0.0/16", "acct.u.3"}));
  EXPECT_EQ(res["Success"], false);
  auto reqs = agent_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "Daemon.RemoveRoute");
  EXPECT_EQ(reqs[1].args, (Json{{"Dest", "10.1.0.0/16"}, {"Gateway", "acct.u.3"}}));
  EXPECT_EQ(reqs[2].args, (Json{{"Dest", "10.1.0.0/16"}, {"Gateway", "acct.u.2"}}));
}

TEST_F(OpsTest, BlankServerSendsTheDefaultAndResetSendsTheAccount) {
  Agent(R"({"Daemon.SetConfigServer": {"reply": {"ConfigServer": "https://app.example"}},
            "Daemon.SetACL": {"reply": {}}})");
  auto t = Table();
  EXPECT_EQ(Run(t, "SetConfigServer", Json::array({"   "})),
            (Json{{"ConfigServer", "https://app.example"}, {"Error", ""}}));
  EXPECT_EQ(Run(t, "GoAction", Json::array({"aclreset"})), "aclreset");
  EXPECT_EQ(Run(t, "SetConfigServer", Json::array({"https://"}))["Error"], "no hostname found in URL");
  auto reqs = agent_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].args["ConfigServer"], config::DefaultConfigServer);
  EXPECT_EQ(reqs[1].args["ACL"], "all.acct");
}

TEST_F(OpsTest, AHiddenWindowAsksNothing) {
  Agent(R"({"Daemon.GetAlerts": {"reply": {"RecentCount": 2, "Alerts": {"$kind": "[]Alert", "value": [
              {"Short": "old", "Created": 1000000000}, {"Short": "new", "Created": 2000000000}]}}},
            "Daemon.GetPeersStateMap": {"reply": {}}})");
  auto t = Table();
  auto shown = Run(t, "GetAlerts");
  EXPECT_EQ(shown["RecentCount"], 2);
  ASSERT_EQ(shown["Alerts"].size(), 2u);
  EXPECT_EQ(shown["Alerts"][0]["Short"], "new");
  visible_ = false;
  EXPECT_EQ(Run(t, "GetAlerts"), (Json{{"Alerts", Json::array()}, {"RecentCount", 0}}));
  EXPECT_EQ(Run(t, "GetPeersStateMap")["acct.u.2"]["ConnectMethod"], 1);
  EXPECT_EQ(Methods(), (std::vector<std::string>{"Daemon.GetAlerts"}));
}

TEST_F(OpsTest, VirtualDevicesAndScan) {
  Agent(R"({"Daemon.VDevAdd": {"reply": {"Name": "cam-1", "SecureIP": "100.64.1.2", "Warning": "slow"}},
            "Daemon.VDevList": {"reply": {"Devices": [{"Name": "nas", "SecureIP": "100.64.1.3", "NotResponding": true}]}},
            "Daemon.ScanNetwork": {"reply": {"Subnet": "192.168.1.0/24", "Count": 1,
                                             "Devices": [{"IP": "192.168.1.37", "IsOnvif": true}]}}})");
  auto t = Table();
  auto upd = Run(t, "UpdateVDev", Json::array({"old-name", "192.168.1.5", "Cam-1", "Porch", "aa:bb"}));
  EXPECT_EQ(upd["Success"], true);
  EXPECT_EQ(upd["Warning"], "slow");
  EXPECT_EQ(agent_->Requests()[0].args,
            (Json{{"TargetIP", "192.168.1.5"}, {"Name", "cam-1"}, {"Description", "Porch"}, {"MAC", "aa:bb"}}));
  auto list = Run(t, "GetLocalVDevs");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["NotResponding"], true);
  EXPECT_EQ(list[0]["TargetIP"], "");
  auto scan = Run(t, "ScanNetwork", Json::array({""}));
  EXPECT_EQ(scan["Success"], true);
  EXPECT_EQ(scan["Devices"][0]["IsOnvif"], true);
  EXPECT_EQ(scan["Count"], 1);
  EXPECT_FALSE(agent_->Requests()[2].args.contains("Subnet"));
}

TEST_F(OpsTest, RoutesReachThePageInTheirConfigForm) {
  Agent(R"({"Daemon.GetRoutes": {"reply": {"Routes": {"$kind": "Routes", "value":
              {"enabled": true, "gateway": "acct.u.2", "routes": [{"dest": "0.0.0.0/0", "gateway": "acct.u.2", "enabled": true}]}}}},
            "Daemon.UpdateRoutes": {"reply": {"error": "routes are locked"}}})");
  auto t = Table();
  auto got = Run(t, "GetRoutes");
  EXPECT_EQ(got["Routes"]["enabled"], true);
  EXPECT_EQ(got["Routes"]["routes"][0]["dest"], "0.0.0.0/0");
  EXPECT_EQ(Rejects(t, "UpdateRoutes", Json::array({{{"enabled", false}, {"routes", Json::array({{{"dest", "10.0.0.0/8"}}})}}})),
            "routes are locked");
  auto sent = agent_->Requests().back().args["Routes"];
  EXPECT_EQ(sent["enabled"], false);
  EXPECT_EQ(sent["routes"][0]["dest"], "10.0.0.0/8");
}

TEST_F(OpsTest, ASignInPageOpensOnlyAsAWebAddress) {
  Agent(R"({"Daemon.PauseAllTraffic": {"reply": {}}})");
  auto t = Table();
  signIn_ = "file:///etc/passwd";
  EXPECT_EQ(Run(t, "PauseAllTraffic"), nullptr);
  signIn_ = "http://portal.example/login";
  EXPECT_EQ(Run(t, "PauseAllTraffic"), nullptr);
  EXPECT_EQ(opened_, (std::vector<std::string>{"http://portal.example/login"}));
}

TEST_F(OpsTest, TheConfigTextHoldsNoSecret) {
  config_.AuthToken = "tok-secret";
  config_.Username = "ada";
  auto t = Table();
  auto text = Run(t, "Config").get<std::string>();
  EXPECT_EQ(text.find("tok-secret"), std::string::npos);
  EXPECT_NE(text.find("\"ada\""), std::string::npos);
}

// The shape of the desktop program's application object that the adapter reads.
struct FakeApp {
  PipeClient* client = nullptr;
  models::Config config;
  common::ManualClock clock;
  struct StateCopy {
    std::string allTrafficSignIn;
  };
  rpcclient::ClientInterface& Agent() { return *client; }
  common::Clock& Clock() { return clock; }
  bool IsWindowVisible() const { return false; }
  models::Config CachedConfig() const { return config; }
  void SetAuthentication(bool, std::string) {}
  std::map<std::string, models::PeerState> CachedPeerStates() const { return {}; }
  StateCopy State() const { return {"https://portal.example"}; }
};

TEST_F(OpsTest, RegistersAgainstTheApplicationObject) {
  Agent(R"({"Daemon.Version": {"reply": {}}})");
  PipeClient client(pipe_);
  FakeApp app;
  app.client = &client;
  app.config = config_;
  CallTable t;
  Register(t, app);
  EXPECT_TRUE(MissingBindings(t, "ops").empty());
  EXPECT_EQ(Run(t, "GetVersionInfo"), (Json{{"Version", config::BuildVersion}, {"Build", config::BuildNumber}}));
  EXPECT_EQ(Run(t, "GetAlerts"), (Json{{"Alerts", Json::array()}, {"RecentCount", 0}}));
}

TEST_F(OpsTest, AFailedAlertSaveRejectsSoThePageCanPutTheListBack) {
  Agent(R"({"Daemon.UpdateAlerts": {"error": "too many webhooks"}})");
  auto t = Table();
  const Json alerts = {{"Enabled", true}, {"Webhooks", Json::array()}};
  EXPECT_NE(Rejects(t, "UpdateAlerts", Json::array({alerts})), "(resolved)");
  EXPECT_EQ(Methods(), std::vector<std::string>{"Daemon.UpdateAlerts"});
  EXPECT_NE(Rejects(t, "UpdateAlerts", Json::array({"not a settings record"})), "(resolved)");
  EXPECT_EQ(Methods().size(), 1u);
}

}  // namespace
}  // namespace lumarest::app::ops
