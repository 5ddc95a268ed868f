#include "cmd/lumarest/daemon/connection/identity.h"

#include <gtest/gtest.h>

#include <mutex>

#include "intern/logging/logging.h"

namespace lumarest::daemon::connection {
namespace {

using namespace std::chrono_literals;

struct Fakes {
  std::vector<std::string> calls;
  std::vector<std::string> lines;
  common::Result<std::string> identity = std::string("abd Hello Lumarest!\n");
  common::Result<common::Duration> tunnelID = common::Error("i/o timeout", common::ErrorKind::kTimeout);
  apiserver::ConnTestResult reply;
  bool signalUp = false;
  bool signalAgrees = false;
  models::Config cfg;

  Fakes() {
    cfg.GUID = "self-guid";
    cfg.NodeID = "alpha.acct";
    logging::UpdateSettings("trace", {"conn"});
    logging::SetSinkForTest([this](const std::string& l) { lines.push_back(l); });
  }
  ~Fakes() {
    logging::SetSinkForTest(nullptr);
    logging::UpdateSettings("info", {});
  }
  bool Logged(const std::string& text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  IdentityChecks Make() {
    IdentityDeps d;
    d.configSnapshot = [this] { return std::make_shared<const models::Config>(cfg); };
    d.tunnelIDCheck = [this](const std::string& a, int port, const std::string& own, const std::string& want,
                             common::Duration t) {
      calls.push_back("tunnelid " + a + ":" + std::to_string(port) + " " + own + " " + want + " " +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()));
      return tunnelID;
    };
    d.httpGet = [this](const std::string& url, std::chrono::milliseconds t) {
      calls.push_back("get " + url + " " + std::to_string(t.count()));
      return identity;
    };
    d.signalConnected = [this] { return signalUp; };
    d.requestBilateralTest = [this](const std::string& n, const std::string& type, std::chrono::milliseconds) {
      calls.push_back("signal " + n + " " + type);
      return signalAgrees;
    };
    d.enableTest = [this](const std::string& host, std::int64_t port, const std::string& n, const std::string& g,
                          const std::string& type, std::int64_t dur) {
      calls.push_back("enable " + host + ":" + std::to_string(port) + " " + n + " " + g + " " + type + " " +
                      std::to_string(dur));
      return reply;
    };
    d.disableTest = [this](const std::string& host, std::int64_t port, const std::string& n, const std::string& g,
                           const std::string& type) {
      calls.push_back("disable " + host + ":" + std::to_string(port) + " " + n + " " + g + " " + type);
      return reply;
    };
    return IdentityChecks(d);
  }
};

models::Peer Peer(std::string guid = "abd") {
  models::Peer p;
  p.Name = "bravo";
  p.NodeID = "bravo.acct";
  p.GUID = std::move(guid);
  p.SecureIP = "100.64.0.5";
  p.Version = "1.2.5";
  return p;
}

TEST(IdentityChecks, HttpIdentityWordMustMatch) {
  struct Case {
    common::Result<std::string> body;
    bool want;
    std::string logged;
  };
  const Case cases[] = {
      {std::string("abd Hello Lumarest!\n"), true, "bravo - reachable at 100.64.0.5 in"},
      {std::string("abc Hello Lumarest!\n"), false, "bravo - not part of this network at 100.64.0.5: abc (elapsed"},
      {std::string("abd hello\n"), false, "bravo - not part of this network at 100.64.0.5:  (elapsed"},
      {common::Error("dial tcp4: connection refused", common::ErrorKind::kRefused), false,
       "bravo - no response from 100.64.0.5 after"},
      {common::Error("non-200 status code: 404"), false, "bravo - failed at 100.64.0.5: non-200 status code: 404"},
  };
  for (const auto& c : cases) {
    Fakes f;
    f.cfg.Wireguard.Peers = {Peer()};
    f.identity = c.body;
    auto checks = f.Make();
    EXPECT_EQ(checks.UpdateRemoteHostWithPeer(Peer()), c.want) << c.logged;
    EXPECT_TRUE(f.Logged(c.logged)) << c.logged;
    EXPECT_EQ(f.calls, std::vector<std::string>{"get http://100.64.0.5:51820/ 2000"});
  }
}

TEST(IdentityChecks, TunnelIDPeersAreCheckedOverUdpOnly) {
  Fakes f;
  auto p = Peer();
  p.Capabilities = "probe,peerid";
  f.cfg.Wireguard.Peers = {p};
  auto checks = f.Make();
  EXPECT_FALSE(checks.UpdateRemoteHostLocal("192.168.1.20", 51820, "abd", "bravo"));
  EXPECT_EQ(f.calls, std::vector<std::string>{"tunnelid 192.168.1.20:51810 self-guid abd 3000"});
  f.tunnelID = common::Duration(3ms);
  EXPECT_TRUE(checks.UpdateRemoteHostWithPeer(p));
}

TEST(IdentityChecks, VersionRules) {
  const std::tuple<const char*, bool, bool> cases[] = {
      {"1.2.3", false, false}, {"1.2.4-beta", false, false}, {"1.2.4", true, false},
      {"1.3", true, true},     {"x", false, false},          {"", false, false},
      {"1.2.6", true, true},   {"1.2.6-rc.1", true, false},  {"1.2.10", true, true},
  };
  for (const auto& [v, bilateral, signal] : cases) {
    auto p = Peer();
    p.Version = v;
    EXPECT_EQ(isBilateralCapable(p), bilateral) << v;
    EXPECT_EQ(isSignalCapable(p), signal) << v;
  }
  EXPECT_EQ(CompareVersions("1.0.0-alpha", "1.0.0-alpha.1"), -1);
  EXPECT_EQ(CompareVersions("1.0.0-alpha.beta", "1.0.0-beta"), -1);
  EXPECT_EQ(CompareVersions("1.0.0-2", "1.0.0-11"), -1);
}

TEST(IdentityChecks, CoordinationAndSuccessNotices) {
  Fakes f;
  auto p = Peer();
  p.Version = "1.3.0";
  f.reply.response = apiserver::ConnTestResponse{"abd", "accepted", "Test mode enabled for 10 seconds", ""};
  auto checks = f.Make();
  // Signal down: straight to HTTP.
  EXPECT_TRUE(checks.coordWithPeer("direct", 10, p));
  EXPECT_EQ(f.calls.back(), "enable 100.64.0.5:51820 alpha.acct self-guid direct 10");
  // Signal up and agreeing.
  f.signalUp = f.signalAgrees = true;
  f.calls.clear();
  EXPECT_TRUE(checks.coordWithPeer("direct", 10, p));
  EXPECT_EQ(f.calls, std::vector<std::string>{"signal bravo.acct direct"});
  // Too old for either.
  auto old = p;
  old.Version = "1.2.3";
  f.calls.clear();
  EXPECT_FALSE(checks.coordWithPeer("direct", 10, old));
  EXPECT_TRUE(f.calls.empty());
  // Another device answering.
  f.signalUp = false;
  f.reply.response->GUID = "zzz";
  EXPECT_FALSE(checks.coordWithPeer("direct", 10, p));
  EXPECT_TRUE(f.Logged("SECURITY: Response GUID mismatch! Expected abd, got zzz"));

  // The HTTP notice counts only when the peer itself took it.
  struct Notice {
    std::optional<apiserver::ConnTestResponse> reply;
    common::Status error;
    bool want;
  };
  const Notice notices[] = {
      {apiserver::ConnTestResponse{"abd", "disabled", "m", ""}, {}, true},
      {apiserver::ConnTestResponse{"abd", "info", "m", ""}, {}, true},
      {apiserver::ConnTestResponse{"abd", "denied", "m", ""}, {}, false},
      {apiserver::ConnTestResponse{"zzz", "disabled", "m", ""}, {}, false},
      {std::nullopt, common::Error("executing request: i/o timeout", common::ErrorKind::kTimeout), false},
  };
  for (const auto& n : notices) {
    f.reply = {n.reply, n.error};
    f.calls.clear();
    EXPECT_EQ(checks.notifyTestSuccess("direct", p), n.want);
    EXPECT_EQ(f.calls, std::vector<std::string>{"disable 100.64.0.5:51820 alpha.acct self-guid direct"});
  }
}

TEST(IdentityChecks, InCIDR) {
  EXPECT_TRUE(inCIDR("10.99.0.0/16", "10.99.0.7"));
  EXPECT_FALSE(inCIDR("10.99.0.0/16", "10.98.0.7"));
  EXPECT_TRUE(inCIDR("10.99.0.7", "10.99.0.7"));
  EXPECT_FALSE(inCIDR("junk", "10.99.0.7"));
  EXPECT_FALSE(inCIDR("10.99.0.0/16", "fd00::1"));
}

}  // namespace
}  // namespace lumarest::daemon::connection
