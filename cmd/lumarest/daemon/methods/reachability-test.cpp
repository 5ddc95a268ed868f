#include "cmd/lumarest/daemon/methods/reachability.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "cmd/lumarest/daemon/methods/methods-test-support.h"
#include "intern/models/exchange-records.h"

namespace lumarest::daemonmethods {
namespace {

using daemon::datapath::IDCheckAnswer;
using daemon::datapath::IDCheckTarget;
using rpcclient::Map;
using namespace std::chrono_literals;

// The proxy answers every probe at once through the dispatcher, as the peer with answerGUID.
class FakeProxy final : public daemon::connection::TesterProxy {
 public:
  explicit FakeProxy(std::shared_ptr<connproxy::ProbeChannel> ch) : ch_(std::move(ch)) {}
  std::map<std::string, std::vector<std::string>> candidates;
  std::map<std::string, std::string> registered;
  std::map<std::string, std::string> answerGUID;  // by the probed GUID
  std::vector<std::string> sentTo;

  std::vector<std::string> GetPeerCandidates(const std::string& guid) override { return candidates[guid]; }
  std::string GetEndpointByGUID(const std::string& guid) override { return registered[guid]; }
  std::string GetObservedEndpoint(const std::string&) override { return ""; }
  common::Status SendProbe(const std::string& address, const connproxy::Nonce& nonce, const std::string& guid) override {
    sentTo.push_back(address);
    connproxy::ProbeResult r;
    r.endpoint = address;
    r.nonce = nonce;
    r.guid = answerGUID.count(guid) ? answerGUID[guid] : guid;
    r.rtt = 7ms;
    r.success = true;
    (void)ch_->TrySend(r);
    return {};
  }
  void RoamPeer(const std::string&, const std::string&) override {}

 private:
  std::shared_ptr<connproxy::ProbeChannel> ch_;
};

models::Peer Node(const std::string& name, const std::string& ip, const std::string& caps) {
  models::Peer p;
  p.Name = name;
  p.NodeID = name + ".acct";
  p.PrivateDNS = name + ".acct.example";
  p.GUID = "guid-" + name;
  p.SecureIP = ip;
  p.Capabilities = caps;
  p.HostIDPort = 51820;
  // Older than the cloak-capable releases: the capabilities alone decide the checks.
  p.Version = "1.2.5";
  return p;
}

class ReachabilityTest : public testing::MethodsTest {
 protected:
  void SetUp() override {
    MethodsTest::SetUp();
    results_ = std::make_shared<connproxy::ProbeChannel>(32);
    waiters_ = connproxy::ProbeWaiters::New(nullptr);
    dispatcher_ = std::thread([this] { waiters_->Run(*results_); });
    proxy_ = std::make_shared<FakeProxy>(results_);
    SetReachabilityDeps({
        .clock = clock_,
        .meshReason = [this] { return reason_; },
        .tunnelIDChecks =
            [this](const std::vector<IDCheckTarget>& targets, const std::string& own, common::Duration timeout) {
              std::lock_guard lock(mu_);
              EXPECT_EQ(own, "own-guid");
              timeouts_.push_back(timeout);
              std::vector<IDCheckAnswer> out;
              for (const auto& t : targets) {
                EXPECT_EQ(t.port, 51810);
                checked_.push_back(t.address);
                auto it = udp_.find(t.address);
                out.push_back(it == udp_.end() ? IDCheckAnswer{false, {}, "no pong within 5s"} : it->second);
              }
              return out;
            },
        .httpAlive =
            [this](const std::string& url, common::Duration limit) {
              std::lock_guard lock(mu_);
              urls_.push_back(url);
              limits_.push_back(limit);
              return http_.count(url) > 0;
            },
        .onTLS = [this](const std::string& guid) { return tls_.count(guid) > 0; },
        .proxy = [this]() -> std::shared_ptr<daemon::connection::TesterProxy> {
          if (noProxy_) return nullptr;
          return proxy_;
        },
        .probeWaiters = [this] { return waiters_; },
    });
    RegisterReachabilityMethods(*methods_);

    hub_ = Node("hub", "100.64.0.1", "peerid");
    hub_.NodeType = "Server";
    relay_ = Node("relay", "100.64.0.2", "peerid,probe");
    relay_.RelayHost = true;
    web_ = Node("web", "100.64.0.3", "probe");  // no tunnel-ID responder: the HTTP check
    gone_ = Node("gone", "100.64.0.4", "peerid,probe");
    gone_.ConnectedHub = clock_->Now() - 400s;
    recent_ = Node("recent", "100.64.0.5", "peerid,probe");
    recent_.ConnectedHub = clock_->Now() - 100s;
    models::Config cfg;
    cfg.GUID = "own-guid";
    cfg.Authenticated = true;
    cfg.Wireguard.Servers = {hub_};
    cfg.Wireguard.Peers = {relay_, web_, gone_, recent_};
    UseConfig(cfg);
    models::PeerState direct;
    direct.ConnectMethod = models::kStateDirect;
    models::GetPeerStateManager().UpdatePeerState(hub_.NodeID, direct);
    models::PeerState relayed;
    relayed.ConnectMethod = models::kStateRelayed;
    models::GetPeerStateManager().UpdatePeerState(recent_.NodeID, relayed);
  }
  void TearDown() override {
    results_->Close();
    waiters_->Stop();
    dispatcher_.join();
    SetReachabilityDeps({});
    MethodsTest::TearDown();
  }

  std::string reason_;
  bool noProxy_ = false;
  std::mutex mu_;
  std::map<std::string, IDCheckAnswer> udp_;
  std::set<std::string> http_, tls_;
  std::vector<std::string> checked_, urls_;
  std::vector<common::Duration> timeouts_, limits_;
  std::shared_ptr<connproxy::ProbeChannel> results_;
  std::shared_ptr<connproxy::ProbeWaiters> waiters_;
  std::thread dispatcher_;
  std::shared_ptr<FakeProxy> proxy_;
  models::Peer hub_, relay_, web_, gone_, recent_;
};

TEST_F(ReachabilityTest, MeshDownAnswersUntestedRows) {
  reason_ = "tunnel stopped";
  auto ids = Call("Daemon.RunIDChecks");
  EXPECT_EQ(ids["Reason"], rpcclient::Value(std::string("tunnel stopped")));
  const auto* rows = rpcclient::Get<std::vector<models::IDCheckResult>>(ids, "IDChecks");
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_EQ((*rows)[0], (models::IDCheckResult{"hub.acct.example", "100.64.0.1", "no tunnel", -1, "-", "", ""}));
  auto probes = Call("Daemon.RunProbeChecks");
  const auto* prow = rpcclient::Get<std::vector<models::IDProbeResult>>(probes, "ProbeChecks");
  ASSERT_NE(prow, nullptr);
  ASSERT_EQ(prow->size(), 5u);
  EXPECT_EQ((*prow)[1].Skip, "no tunnel");
  EXPECT_EQ((*prow)[1].Caps, "peerid,probe");
  EXPECT_EQ((*prow)[1].ConnMode, "-");
  EXPECT_TRUE(checked_.empty());
  EXPECT_TRUE(urls_.empty());
}

TEST_F(ReachabilityTest, IDChecks) {
  udp_["100.64.0.1"] = {true, 23900us, ""};
  udp_["100.64.0.2"] = {true, 23900us, ""};
  udp_["100.64.0.5"] = {false, {}, "GUID mismatch: got guid-x, want guid-recent"};
  tls_.insert("guid-hub");
  auto r = Call("Daemon.RunIDChecks");
  EXPECT_EQ(r.count("Reason"), 0u);
  const auto* rows = rpcclient::Get<std::vector<models::IDCheckResult>>(r, "IDChecks");
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->size(), 5u);
  using R = models::IDCheckResult;
  EXPECT_EQ((*rows)[0], (R{"hub.acct.example", "100.64.0.1", "alive", 23, "dir", "udp", "tls"}));
  EXPECT_EQ((*rows)[1], (R{"relay.acct.example", "100.64.0.2", "alive", 23, "rhost", "udp", "udp"}));
  // The host-identity endpoint answered 500 (anything but 200).
  EXPECT_EQ((*rows)[2], (R{"web.acct.example", "100.64.0.3", "-", 0, "?", "tcp", ""}));
  // Not alive and last seen by the hub 400 s ago: not tested.
  EXPECT_EQ((*rows)[3], (R{"gone.acct.example", "100.64.0.4", "offline", -1, "-", "", ""}));
  EXPECT_EQ((*rows)[4], (R{"recent.acct.example", "100.64.0.5", "-", 0, "rly", "udp", ""}));
  // All tunnel-ID checks in one call with one time-out; the HTTP check within its 2 s.
  EXPECT_EQ(checked_, (std::vector<std::string>{"100.64.0.1", "100.64.0.2", "100.64.0.5"}));
  EXPECT_EQ(timeouts_, std::vector<common::Duration>{5s});
  EXPECT_EQ(urls_, std::vector<std::string>{"http://100.64.0.3:51820/"});
  EXPECT_EQ(limits_, std::vector<common::Duration>{2s});
}

TEST_F(ReachabilityTest, ProbeChecks) {
  proxy_->registered["guid-relay"] = "198.51.100.2:51820";
  proxy_->candidates["guid-relay"] = {"192.168.1.2:51820", "198.51.100.2:51820"};
  proxy_->candidates["guid-recent"] = {"198.51.100.5:51820"};
  proxy_->answerGUID["guid-recent"] = "guid-someone-else";
  udp_["100.64.0.2"] = {true, 4ms, ""};
  udp_["100.64.0.5"] = {true, 9ms, ""};
  auto r = Call("Daemon.RunProbeChecks");
  const auto* rows = rpcclient::Get<std::vector<models::IDProbeResult>>(r, "ProbeChecks");
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->size(), 5u);
  const auto& hub = (*rows)[0];
  EXPECT_EQ(hub.Skip, "no probe cap");
  EXPECT_EQ(hub.ConnMode, "ok");
  EXPECT_EQ(hub.ProbeRTT, 0);
  const auto& relay = (*rows)[1];
  // The first candidate is probed; the registered entry is what the table shows.
  EXPECT_EQ(relay.Endpoint, "198.51.100.2:51820");
  EXPECT_TRUE(relay.ProbeOk);
  EXPECT_EQ(relay.ProbeRTT, 7);
  EXPECT_TRUE(relay.TunnelOk);
  EXPECT_EQ(relay.TunnelRTT, 4);
  const auto& web = (*rows)[2];
  EXPECT_EQ(web.Endpoint, "(no endpoint)");
  EXPECT_FALSE(web.ProbeOk);
  EXPECT_EQ(web.ProbeRTT, -1);
  EXPECT_FALSE(web.TunnelOk);
  EXPECT_EQ(web.TunnelRTT, -1);  // no tunnel-ID capability
  EXPECT_EQ((*rows)[3].Skip, "offline");
  EXPECT_EQ((*rows)[3].ConnMode, "-");
  // Relayed: no probe, the tunnel-ID check still runs.
  const auto& recent = (*rows)[4];
  EXPECT_EQ(recent.ProbeSkip, "relay");
  EXPECT_EQ(recent.ProbeRTT, -1);
  EXPECT_TRUE(recent.TunnelOk);
  EXPECT_EQ(proxy_->sentTo, std::vector<std::string>{"192.168.1.2:51820"});

  // An answer from another GUID does not count.
  models::PeerState direct;
  direct.ConnectMethod = models::kStateDirect;
  models::GetPeerStateManager().UpdatePeerState(recent_.NodeID, direct);
  r = Call("Daemon.RunProbeChecks");
  rows = rpcclient::Get<std::vector<models::IDProbeResult>>(r, "ProbeChecks");
  ASSERT_NE(rows, nullptr);
  EXPECT_FALSE((*rows)[4].ProbeOk);
  EXPECT_EQ((*rows)[4].ProbeRTT, -1);

  noProxy_ = true;
  r = Call("Daemon.RunProbeChecks");
  rows = rpcclient::Get<std::vector<models::IDProbeResult>>(r, "ProbeChecks");
  EXPECT_EQ((*rows)[1].Skip, "no proxy");
}

TEST_F(ReachabilityTest, CheckPeerAlive) {
  udp_["100.64.0.1"] = {true, 1ms, ""};
  EXPECT_EQ(Call("Daemon.CheckPeerAlive", {{"SecureIP", std::string("100.64.0.1")}}), (Map{{"Alive", true}}));
  EXPECT_EQ(timeouts_.back(), 1500ms);
  EXPECT_EQ(Call("Daemon.CheckPeerAlive", {{"SecureIP", std::string("100.64.0.3")}}), (Map{{"Alive", false}}));
  EXPECT_EQ(limits_.back(), 1500ms);
  auto unknown = CallResult("Daemon.CheckPeerAlive", {{"SecureIP", std::string("100.64.9.9")}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "no peer with SecureIP 100.64.9.9");
  auto missing = CallResult("Daemon.CheckPeerAlive", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "missing SecureIP");
}

}  // namespace
}  // namespace lumarest::daemonmethods
