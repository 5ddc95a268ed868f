#include "intern/apiserver/api-server.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "intern/models/store-test-support.h"
#include "intern/netwk/http-server-test-support.h"

namespace lumarest::apiserver {
namespace {

using namespace std::chrono_literals;

// Counts the sleepers whose deadline is still ahead: the manual clock counts a sleeper until it has
// run, so a loop advancing while anyone sleeps could run the clock on past a woken task's next step.
class ParkedClock : public common::ManualClock {
 public:
  bool SleepUntil(common::TimePoint deadline, std::stop_token stop = {}) override {
    std::multiset<common::TimePoint>::iterator mine;
    {
      std::lock_guard lock(mu_);
      mine = deadlines_.insert(deadline);
    }
    const bool reached = ManualClock::SleepUntil(deadline, stop);
    std::lock_guard lock(mu_);
    deadlines_.erase(mine);
    return reached;
  }
  int Parked() const {
    const auto now = Now();
    std::lock_guard lock(mu_);
    return static_cast<int>(std::distance(deadlines_.upper_bound(now), deadlines_.end()));
  }

 private:
  mutable std::mutex mu_;
  std::multiset<common::TimePoint> deadlines_;
};

constexpr char kSelfGUID[] = "5f0c1a2b-0000-4000-8000-00000000aaaa";
constexpr char kPeerGUID[] = "7e1d2c3b-0000-4000-8000-00000000bbbb";

models::Peer PeerB() {
  models::Peer p;
  p.NodeID = "bravo.acct";
  p.Name = "bravo";
  p.GUID = kPeerGUID;
  p.SecureIP = "100.64.0.5";
  p.PublicKey = "peerkey";
  return p;
}

class APIServerTest : public models::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    logging::UpdateSettings("trace", {"daemon", "conn", "api"});
    clock_ = std::make_shared<ParkedClock>();
    modes_ = std::make_unique<models::TestModeManager>(clock_);
    states_ = std::make_unique<models::PeerStateManager>();
    cfg_.GUID = kSelfGUID;
    cfg_.NodeID = "alpha.acct";
    cfg_.Wireguard.Self = models::Self{};
    cfg_.Wireguard.Peers = {PeerB()};
  }
  void TearDown() override {
    server_.reset();
    modes_->Shutdown();
    states_->Shutdown();
    StoreTest::TearDown();
  }

  APIServer& Server() {
    if (!server_) {
      ServerDeps d;
      d.clock = clock_;
      d.configCopy = [this] {
        std::lock_guard lock(cfgMu_);
        return cfg_;
      };
      d.testModes = modes_.get();
      d.peerStates = states_.get();
      d.hooks.TunnelRunning = [this] { return tunnelUp_.load(); };
      d.hooks.SetAllowedIPs = [this](const models::Peer& p, const std::vector<std::string>& nets) {
        std::lock_guard lock(cfgMu_);
        deviceCalls_.push_back("allowed " + p.PublicKey + " " + (nets.empty() ? "-" : nets[0]));
        return allowedResult_;
      };
      d.hooks.SetDeviceEndpoint = [this](const models::Peer& p, const std::string& ep) {
        std::lock_guard lock(cfgMu_);
        deviceCalls_.push_back("endpoint " + p.PublicKey + " " + ep);
        return common::Status();
      };
      d.hooks.ProxyLocalEndpoint = [this](const models::Peer&, const std::string& ep) {
        std::lock_guard lock(cfgMu_);
        if (!proxyRuns_) return false;
        deviceCalls_.push_back("proxy " + ep);
        return true;
      };
      d.httpGet = [this](const std::string& url, std::chrono::milliseconds t) -> common::Result<std::string> {
        std::lock_guard lock(cfgMu_);
        fetches_.push_back(url + " " + std::to_string(t.count()));
        return identity_;
      };
      d.disableTest = [this](const std::string& host, std::int64_t port, const std::string& nodeID,
                             const std::string& guid, const std::string& type) {
        std::lock_guard lock(cfgMu_);
        notices_.push_back(host + ":" + std::to_string(port) + " " + nodeID + " " + guid + " " + type);
        return ConnTestResult{};
      };
      server_ = std::make_unique<APIServer>(std::move(d));
    }
    return *server_;
  }

  ConnTestResponse Ask(ConnTestRequest r, const std::string& from = "100.64.0.5") {
    std::lock_guard lock(cfgMu_);
    auto cfg = cfg_;
    return Server().processConnTestRequest(r, from, cfg);
  }
  // Moves the clock on while a test-back sleeps on it, until every task has ended.
  void RunTestBacks() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Server().ActiveTasksForTest() > 0 && std::chrono::steady_clock::now() < deadline) {
      if (clock_->Parked() > 0) clock_->Advance(1s);
      std::this_thread::sleep_for(2ms);
    }
    Server().WaitForTasksForTest();
  }
  template <typename F>
  static bool Eventually(F pred) {
    for (int i = 0; i < 2500 && !pred(); ++i) std::this_thread::sleep_for(2ms);
    return pred();
  }
  std::vector<std::string> DeviceCalls() {
    std::lock_guard lock(cfgMu_);
    return deviceCalls_;
  }

  // The case tables change these.
 public:
  std::shared_ptr<ParkedClock> clock_;
  std::unique_ptr<models::TestModeManager> modes_;
  std::unique_ptr<models::PeerStateManager> states_;
  std::mutex cfgMu_;
  models::Config cfg_;
  std::atomic<bool> tunnelUp_{true};
  bool proxyRuns_ = false;
  common::Status allowedResult_;
  common::Result<std::string> identity_ = std::string(kPeerGUID) + " Hello Lumarest!\n";
  std::vector<std::string> deviceCalls_, fetches_, notices_;
  std::unique_ptr<APIServer> server_;
};

ConnTestRequest Enable(std::string type, std::int64_t duration = 0) {
  return {.NodeID = "bravo.acct", .GUID = kPeerGUID, .TestType = std::move(type), .Enable = true, .Duration = duration};
}
ConnTestRequest Disable(std::string type) {
  return {.NodeID = "bravo.acct", .GUID = kPeerGUID, .TestType = std::move(type), .Enable = false};
}

TEST_F(APIServerTest, DecisionTable) {
  struct Case {
    std::string name;
    std::function<void(APIServerTest&)> setup;
    ConnTestRequest req;
    std::string from;
    ConnTestResponse want;
  };
  const std::string g = kSelfGUID;
  const Case cases[] = {
      {"tunnel down", [](APIServerTest& t) { t.tunnelUp_ = false; }, Enable("direct"), "100.64.0.5",
       {g, "unavailable", "Tunnel is not running", ""}},
      {"unknown peer", nullptr, {.NodeID = "x.acct", .GUID = kPeerGUID, .TestType = "direct", .Enable = true},
       "100.64.0.5", {g, "denied", "Unknown peer", "Peer x.acct not found in configuration"}},
      {"no peers yet", [](APIServerTest& t) { t.cfg_.Wireguard.Peers.clear(); }, Enable("direct"), "100.64.0.5",
       {g, "retry-later", "Initial sync in progress - please retry in a few seconds",
        "Peer configuration not yet loaded from server"}},
      {"wrong GUID", nullptr, {.NodeID = "bravo.acct", .GUID = "other", .TestType = "direct", .Enable = true},
       "100.64.0.5", {g, "denied", "Authentication failed", "GUID mismatch"}},
      {"foreign source", nullptr, Enable("direct"), "192.168.1.77",
       {g, "denied", "Authentication failed", "request not from the peer's tunnel address"}},
      {"relay host", [](APIServerTest& t) { t.cfg_.Wireguard.Self->RelayHost = true; }, Enable("direct"),
       "100.64.0.5", {g, "denied", "Relay host", "Self is relay host, bilateral tests not needed"}},
      {"cloaked", [](APIServerTest& t) { t.cfg_.Wireguard.Self->Cloak = true; }, Enable("direct"), "100.64.0.5",
       {g, "denied", "Cloak incompatible", "Self is cloaked, peer has no cloak capability"}},
      {"bad type", nullptr, Enable("foo"), "100.64.0.5",
       {g, "denied", "Invalid test type", "Test type 'foo' is not supported"}},
      {"already direct",
       [](APIServerTest& t) {
         t.states_->ModifyPeerState("bravo.acct", [](models::PeerState& s, bool) { s.ConnectMethod = models::kStateDirect; });
       },
       Enable("direct"), "100.64.0.5", {g, "accepted", "Already in direct mode", ""}},
      {"duration 0", nullptr, Enable("relay", 0), "100.64.0.5", {g, "accepted", "Test mode enabled for 10 seconds", ""}},
      {"duration 300", nullptr, Enable("bandwidth", 300), "100.64.0.5",
       {g, "accepted", "Test mode enabled for 60 seconds", ""}},
      {"duration 25", nullptr, Enable("relay", 25), "100.64.0.5", {g, "accepted", "Test mode enabled for 25 seconds", ""}},
      {"disable with mode",
       [](APIServerTest& t) { t.modes_->SetTestMode("bravo.acct", "relay", 10, kPeerGUID); }, Disable("relay"),
       "100.64.0.5", {g, "disabled", "Test succeeded - direct routing committed", ""}},
      {"disable without mode", nullptr, Disable("direct"), "100.64.0.5",
       {g, "info", "No active test mode found for peer", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnelUp_ = true;
    cfg_.Wireguard.Peers = {PeerB()};
    cfg_.Wireguard.Self = models::Self{};
    states_->Clear();
    modes_->ClearAll();
    if (c.setup) c.setup(*this);
    EXPECT_EQ(Ask(c.req, c.from), c.want);
  }
  // Durations as recorded.
  modes_->ClearAll();
  Ask(Enable("relay", 300));
  ASSERT_TRUE(modes_->GetTestMode("bravo.acct"));
  EXPECT_EQ(modes_->GetTestMode("bravo.acct")->Duration, 60);
  Ask(Enable("relay", 0));
  EXPECT_EQ(modes_->GetTestMode("bravo.acct")->Duration, 10);
  // No test-back for relay or bandwidth, and their disable commits nothing.
  Ask(Disable("relay"));
  Server().WaitForTasksForTest();
  EXPECT_TRUE(DeviceCalls().empty());
  EXPECT_FALSE(states_->GetPeerState("bravo.acct").second);
}

TEST_F(APIServerTest, DisableOfADirectTestCommitsOnlyItsFields) {
  states_->ModifyPeerState("bravo.acct", [](models::PeerState& s, bool) {
    s.ConnectMethod = models::kStateRelayed;
    s.DirectCheckFailed = 3;
    s.DirectCheckNext = common::TimePoint(std::chrono::seconds(1'800'000'000));
    s.RelayHost = "hub.acct";
  });
  modes_->SetTestMode("bravo.acct", "local", 10, kPeerGUID);
  clock_->Advance(5s);
  EXPECT_EQ(Ask(Disable("local")).Status, "disabled");
  auto [s, found] = states_->GetPeerState("bravo.acct");
  ASSERT_TRUE(found);
  EXPECT_EQ(s.ConnectMethod, models::kStateLocal);
  EXPECT_EQ(s.DirectCheckFailed, 0);
  EXPECT_EQ(s.DirectCheckNext, common::TimePoint{});
  EXPECT_EQ(s.LastContact, clock_->Now());
  EXPECT_EQ(s.RelayHost, "hub.acct");
  EXPECT_FALSE(modes_->IsInTestMode("bravo.acct"));
}

TEST_F(APIServerTest, TestBackRoutesThePeerDirectlyChecksItAndCommits) {
  cfg_.Wireguard.Peers[0].HostIDPort = 51821;
  states_->ModifyPeerState("bravo.acct", [](models::PeerState& s, bool) {
    s.ConnectMethod = models::kStateRelayed;
    s.DirectCheckFailed = 2;
  });
  EXPECT_EQ(Ask(Enable("direct")).Status, "accepted");
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_TRUE(DeviceCalls().empty());
  clock_->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return !DeviceCalls().empty(); }));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(DeviceCalls(), std::vector<std::string>{"allowed peerkey 100.64.0.5/32"});
  EXPECT_TRUE(fetches_.empty());
  clock_->Advance(1s);
  Server().WaitForTasksForTest();
  EXPECT_EQ(fetches_, std::vector<std::string>{"http://100.64.0.5:51821/ 500"});
  EXPECT_EQ(notices_, std::vector<std::string>{"100.64.0.5:51821 alpha.acct " + std::string(kSelfGUID) + " direct"});
  auto [s, found] = states_->GetPeerState("bravo.acct");
  EXPECT_EQ(s.ConnectMethod, models::kStateDirect);
  EXPECT_EQ(s.DirectCheckFailed, 0);
  EXPECT_FALSE(modes_->IsInTestMode("bravo.acct"));
}

TEST_F(APIServerTest, TestBackFailuresLeaveOrClearTheTestMode) {
  struct Case {
    std::string name;
    std::function<void(APIServerTest&)> setup;
    bool modeStays;
  };
  const Case cases[] = {
      {"another device answers", [](APIServerTest& t) { t.identity_ = std::string("abc Hello Lumarest!\n"); }, true},
      {"no answer", [](APIServerTest& t) { t.identity_ = common::Error("request timed out", common::ErrorKind::kTimeout); },
       true},
      {"device refuses", [](APIServerTest& t) { t.allowedResult_ = common::Error("device busy"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    modes_->ClearAll();
    states_->Clear();
    identity_ = std::string(kPeerGUID) + " Hello Lumarest!\n";
    allowedResult_ = {};
    notices_.clear();
    c.setup(*this);
    ASSERT_EQ(Ask(Enable("direct")).Status, "accepted");
    RunTestBacks();
    EXPECT_EQ(modes_->IsInTestMode("bravo.acct"), c.modeStays);
    EXPECT_TRUE(notices_.empty());
    EXPECT_NE(states_->GetPeerState("bravo.acct").first.ConnectMethod, models::kStateDirect);
  }
}

TEST_F(APIServerTest, LocalTestBackUsesTheLanEndpointThroughTheProxyWhenOneRuns) {
  for (bool proxy : {false, true}) {
    SCOPED_TRACE(proxy);
    modes_->ClearAll();
    {
      std::lock_guard lock(cfgMu_);
      deviceCalls_.clear();
      proxyRuns_ = proxy;
      cfg_.Wireguard.Peers[0].LocalIP = "192.168.1.20";
      cfg_.Wireguard.Peers[0].Endpoint = "127.0.0.1:40001";
    }
    ASSERT_EQ(Ask(Enable("local")).Status, "accepted");
    RunTestBacks();
    const std::string first = proxy ? "proxy 192.168.1.20:40001" : "endpoint peerkey 192.168.1.20:40001";
    EXPECT_EQ(DeviceCalls(), (std::vector<std::string>{first, "allowed peerkey 100.64.0.5/32"}));
    EXPECT_EQ(states_->GetPeerState("bravo.acct").first.ConnectMethod, models::kStateLocal);
  }
}

// The endpoint as a peer sees it, on 127.0.0.1.
TEST_F(APIServerTest, EndpointAnswersOverHttp) {
  auto& server = Server();
  auto serving = std::async(std::launch::async, [&] { server.Serve({.address = "127.0.0.1", .port = 0}); });
  std::uint16_t port = 0;
  for (int i = 0; i < 500 && !(port = server.PortForTest()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(port, 0);
  auto exchange = [&](const std::string& raw) {
    netwk::testing::RawConn c(port);
    c.Send(raw);
    return c.ReadUntilClose(5s);
  };
  const std::string hello = std::string(kSelfGUID) + " Hello Lumarest!\n";
  for (const char* path : {"/", "/any/path"}) {
    auto got = exchange(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got;
    EXPECT_NE(got.find("Content-Type: text/plain\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("User-Agent: Lumarest-Client/"), std::string::npos) << got;
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), hello);
  }
  auto head = exchange("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 405");
  EXPECT_NE(head.find("Content-Length: 19\r\n"), std::string::npos);
  auto post = [&](const std::string& path, const std::string& body) {
    return exchange("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
  };
  auto got = exchange("GET /conntest HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 405");
  EXPECT_NE(got.find(R"("Error":"Only POST method is supported")"), std::string::npos) << got;
  got = post("/conntest", "{}");
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 400");
  EXPECT_NE(got.find(R"("Message":"Missing required fields")"), std::string::npos) << got;
  got = post("/conntest", R"({"NodeID":")" + std::string(2049 - 13, 'a') + R"("})");
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 400");
  EXPECT_NE(got.find(R"("Message":"Invalid JSON request")"), std::string::npos) << got;
  // From 127.0.0.1, not the peer's tunnel address.
  got = post("/conntest", EncodeConnTestRequest(Enable("direct")));
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(got.find(R"("Status":"denied")"), std::string::npos) << got;
  EXPECT_NE(got.find(std::string(R"("GUID":")") + kSelfGUID), std::string::npos) << got;

  EXPECT_EQ(post("/", R"({"x":1})").substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(post("/", R"({"NodeID":"bravo.acct"})").substr(0, 12), "HTTP/1.1 200");
  server.Shutdown();
  serving.wait();
  EXPECT_EQ(Count("received invalid data: NodeID=bravo.acct, GUID="), 1);
  EXPECT_TRUE(Logged("API Server shutdown gracefully"));
  EXPECT_FALSE(Logged(kPeerGUID)) << "full GUIDs in the body trace";
}

// Anyone may post to "/": the body is checked before the answer, and a burst of posts leaves no
// work behind it.
TEST_F(APIServerTest, PostsToTheIdentityPathAreCheckedBeforeTheAnswerAndLeaveNoWorkBehind) {
  const std::string hello = std::string(kSelfGUID) + " Hello Lumarest!\n";
  for (int i = 0; i < 500; ++i) {
    netwk::ServerRequest r{.method = "POST", .target = "/", .path = "/"};
    r.body = R"({"NodeID":"n)" + std::to_string(i) + R"("})";
    r.remoteAddress = "198.51.100." + std::to_string(i % 5) + ":40000";
    auto out = Server().HostIDHandler(r);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, hello);
    if (i < 5) {
      EXPECT_EQ(Count("received invalid data: NodeID=n" + std::to_string(i) + ","), 1) << i;
    }
  }
  EXPECT_EQ(Server().ActiveTasksForTest(), 0u);
  EXPECT_EQ(Count("received invalid data"), 5) << "one line a minute per sender";
}

}  // namespace
}  // namespace lumarest::apiserver
