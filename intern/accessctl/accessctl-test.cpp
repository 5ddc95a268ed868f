#include "intern/accessctl/accessctl.h"

#include <gtest/gtest.h>

#include <mutex>

#include "intern/logging/logging.h"

namespace lumarest::accessctl {
namespace {

using Flags = std::pair<bool, bool>;  // device, network

models::Peer P(std::string id, std::string ip = "", bool relay = false) {
  models::Peer p;
  p.NodeID = std::move(id);
  p.SecureIP = std::move(ip);
  p.RelayHost = relay;
  return p;
}

}  // namespace
}  // namespace lumarest::accessctl

namespace lumarest::models {
void PrintTo(const ACLEntry& e, std::ostream* os) { *os << "{" << e.ID << " d=" << e.Device << " n=" << e.Network << "}"; }
}  // namespace lumarest::models

namespace lumarest::accessctl {
namespace {

ACLEntry E(std::string id, bool device, bool network) { return ACLEntry{std::move(id), device, network}; }

std::map<std::string, Flags> Rights(const std::map<std::string, ACLEntry>& m) {
  std::map<std::string, Flags> out;
  for (const auto& [id, e] : m) {
    EXPECT_EQ(e.ID, id);
    out[id] = {e.Device, e.Network};
  }
  return out;
}

class Logs {
 public:
  Logs() {
    logging::UpdateSettings("trace", {"acl", "firewall"});
    logging::SetSinkForTest([this](const std::string& l) {
      std::lock_guard lock(mu_);
      lines_.push_back(l);
    });
  }
  ~Logs() {
    logging::SetSinkForTest(nullptr);
    logging::UpdateSettings("info", {});
  }
  int Count(const std::string& part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

const std::vector<models::Peer> kPeers = {P("a.b.c"), P("a.b.d"), P("x.y.z")};

TEST(ExpandACL, Precedence) {
  struct Case {
    const char* name;
    std::vector<ACLEntry> entries;
    std::map<std::string, Flags> want;
  };
  const std::vector<Case> cases = {
      {"group covers its members only", {E("a.b", true, false)}, {{"a.b.c", {true, false}}, {"a.b.d", {true, false}}}},
      {"explicit off beats account-wide",
       {E("all.acc", true, true), E("a.b.c", false, false)},
       {{"a.b.c", {false, false}}, {"a.b.d", {true, true}}, {"x.y.z", {true, true}}}},
      {"first group entry decides",
       {E("a.b", false, true), E("a.b", true, true)},
       {{"a.b.c", {false, true}}, {"a.b.d", {false, true}}}},
      {"last peer entry decides", {E("x.y.z", true, false), E("x.y.z", false, true)}, {{"x.y.z", {false, true}}}},
      {"last account-wide entry counts, group beats it",
       {E("all.acc", true, false), E("a.b", false, true), E("all.acc", false, true), E("all.acc", true, true)},
       {{"a.b.c", {false, true}}, {"a.b.d", {false, true}}, {"x.y.z", {true, true}}}},
      {"blanks around IDs are trimmed",
       {E("  all.acc\t", false, true), E(" a.b ", true, false), E(" x.y.z ", true, true)},
       {{"a.b.c", {true, false}}, {"a.b.d", {true, false}}, {"x.y.z", {true, true}}}},
      {"own node, unknown IDs, other accounts and blanks are ignored",
       {E("me.h.i", true, true), E("q.r.s", true, true), E("all.other", true, true), E("  ", true, true)},
       {}},
  };
  std::vector<models::Peer> peers = kPeers;
  peers.push_back(P("me.h.i"));
  for (const auto& c : cases) {
    const auto entries = c.entries;
    EXPECT_EQ(Rights(ExpandACL(c.entries, peers, "me.h.i", "acc")), c.want) << c.name;
    EXPECT_EQ(entries, c.entries) << c.name;
  }
}

TEST(ExpandACL, OwnNodeIsSkippedSilentlyUnknownWithDebugLine) {
  Logs logs;
  ExpandACL({E("me.h.i", true, true), E("q.r.s", true, true)}, {P("me.h.i"), P("a.b.c")}, "me.h.i", "acc");
  EXPECT_EQ(logs.Count("skipping unknown nodeID"), 1);
  EXPECT_EQ(logs.Count("\"q.r.s\""), 1);
  EXPECT_EQ(logs.Count("me.h.i"), 0);
}

TEST(StaleDefaultACL, OnlyASoleEntryNamingTheAccountTwiceOrAnotherWildcard) {
  struct Case {
    std::vector<ACLEntry> acl;
    const char* account;
    bool stale;
  };
  const Case cases[] = {
      {{E("acc.acc", true, true)}, "acc", true},
      {{E("all.old", true, false)}, "acc", true},
      {{E("all.", true, true)}, "acc", true},
      {{E("all.acc", true, true)}, "acc", false},
      {{E("acc.acc", true, true)}, "", false},
      {{E("acc.acc", true, true), E("a.b.c", true, true)}, "acc", false},
      {{E("a.b.c", true, true)}, "acc", false},
      {{E("acc.acc.x", true, true)}, "acc", false},
      {{}, "acc", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StaleDefaultACL(c.acl, c.account), c.stale)
        << (c.acl.empty() ? "(empty)" : c.acl.front().ID) << " in " << c.account;
}

TEST(CompactACL, ShortestEquivalentList) {
  struct Case {
    const char* name;
    std::vector<models::Peer> peers;
    std::vector<ACLEntry> entries;
    std::vector<ACLEntry> want;
  };
  const std::vector<Case> cases = {
      {"everyone alike: one account-wide entry",
       kPeers,
       {E("a.b", true, false), E("x.y.z", true, false)},
       {E("all.acc", true, false)}},
      {"no rights anywhere: empty", kPeers, {E("a.b.c", false, false)}, {}},
      {"no peers: empty", {}, {}, {}},
      {"group agrees, other peer differs",
       kPeers,
       {E("a.b.c", true, true), E("a.b.d", true, true)},
       {E("a.b", true, true)}},
      {"group disagrees: one entry per peer with rights",
       {P("a.b.c"), P("a.b.d"), P("a.b.e"), P("x.y.z")},
       {E("a.b.c", true, false), E("a.b.d", false, true), E("x.y.z", true, true)},
       {E("a.b.c", true, false), E("a.b.d", false, true), E("x.y", true, true)}},
      {"a dotless node ID is a group of its own",
       {P("solo"), P("a.b.c"), P("a.b.d")},
       {E("solo", true, false)},
       {E("solo", true, false)}},
      {"own node is left out",
       {P("me.h.i"), P("a.b.c")},
       {E("a.b.c", false, true)},
       {E("all.acc", false, true)}},
      {"entries for peers not known yet are kept",
       kPeers,
       {E("a.b", true, false), E("new.u.v", true, false), E(" new.u.v ", false, true), E("gone.g.h", false, false)},
       {E("a.b", true, false), E("new.u.v", false, true)}},
      {"an unknown peer kept off under the account-wide entry",
       kPeers,
       {E("all.acc", true, true), E("new.u.v", false, false)},
       {E("all.acc", true, true), E("new.u.v", false, false)}},
      {"an unknown group: the first entry decides",
       kPeers,
       {E("n.g", true, false), E("n.g", false, true)},
       {E("n.g", true, false)}},
  };
  for (const auto& c : cases) {
    const auto got = CompactACL(c.entries, c.peers, "me.h.i", "acc");
    EXPECT_EQ(got, c.want) << c.name;
    // The compact list grants every known peer what the original did.
    auto want = Rights(ExpandACL(c.entries, c.peers, "me.h.i", "acc"));
    auto have = Rights(ExpandACL(got, c.peers, "me.h.i", "acc"));
    for (const auto& p : c.peers) {
      if (p.NodeID == "me.h.i") continue;
      EXPECT_EQ(have.count(p.NodeID) ? have[p.NodeID] : Flags{}, want.count(p.NodeID) ? want[p.NodeID] : Flags{})
          << c.name << ": " << p.NodeID;
    }
  }
}

class FakeGateway : public ACLGateway {
 public:
  common::Status UpdateACL(const std::vector<windivfw::ACLRule>& rules) override {
    calls.push_back("acl");
    this->rules = rules;
    if (fail) return common::Error("rule table full");
    return common::Ok();
  }
  void UpdateNetworkACL(const std::vector<std::string>& allowed) override {
    calls.push_back("network");
    network = allowed;
  }
  bool fail = false;
  std::vector<std::string> calls;
  std::vector<windivfw::ACLRule> rules;
  std::vector<std::string> network;
};

std::vector<std::string> RuleSummary(const std::vector<windivfw::ACLRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules)
    out.push_back(r.Name + "|" + r.Direction + "|" + r.SourceIP + "|" + r.DestIP + "|" + r.Protocol + "|" +
                  std::to_string(r.DestPort) + "|" + r.Action);
  return out;
}

models::Config OneHubOnePeer() {
  models::Config cfg;
  cfg.NodeID = "me.h.i";
  cfg.AccountID = "acc";
  cfg.Wireguard.Servers = {P("hub.s.1", "10.8.0.1")};
  cfg.Wireguard.Peers = {P("a.b.c", "10.8.0.7")};
  cfg.Wireguard.Self.emplace();
  cfg.Wireguard.Self->NodeID = "me.h.i";
  cfg.Wireguard.Self->AccessControl = true;
  cfg.Wireguard.Self->ACL = {E("a.b.c", true, false)};
  return cfg;
}

class UpdateACLsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    SetWinDivertInstance(gw);
  }
  void TearDown() override { ResetForTest(); }
  std::shared_ptr<FakeGateway> gw = std::make_shared<FakeGateway>();
};

TEST_F(UpdateACLsTest, EnforcedSetsAndTransitions) {
  Logs logs;
  auto cfg = OneHubOnePeer();
  UpdateACLs(cfg);
  EXPECT_EQ(gw->calls, (std::vector<std::string>{"network", "acl"}));
  EXPECT_EQ(RuleSummary(gw->rules), (std::vector<std::string>{"acl-10.8.0.1|input|10.8.0.1|any|any|0|allow",
                                                              "acl-10.8.0.7|input|10.8.0.7|any|any|0|allow",
                                                              "drop-all|input|any|any|any|0|reject"}));
  EXPECT_EQ(gw->network, std::vector<std::string>{"10.8.0.1"});
  EXPECT_EQ(logs.Count("Device set:"), 0);  // the first call only stores
  EXPECT_EQ(logs.Count("ACL updated: device=2 network=1"), 1);

  cfg.Wireguard.Peers.push_back(P("a.b.d", "10.8.0.9"));
  cfg.Wireguard.Self->ACL = {E("a.b", true, false)};
  UpdateACLs(cfg);
  EXPECT_EQ(logs.Count("Device set: +1 -0 (added: 10.8.0.9) (removed: )"), 1);
  EXPECT_EQ(logs.Count("Network set:"), 0);

  UpdateACLs(cfg);  // nothing changed, nothing logged
  EXPECT_EQ(logs.Count("Device set:"), 1);

  cfg.Wireguard.Self->ACL = {E("a.b.c", false, true)};
  UpdateACLs(cfg);
  EXPECT_EQ(logs.Count("Device set: +0 -2 (added: ) (removed: 10.8.0.7,10.8.0.9)"), 1);
  EXPECT_EQ(logs.Count("Network set: +1 -0 (added: 10.8.0.7) (removed: )"), 1);
}

TEST_F(UpdateACLsTest, AddressSetsWithRelaysCommaListsAndRepeats) {
  auto cfg = OneHubOnePeer();
  cfg.Wireguard.Servers.push_back(P("hub.s.2", "10.8.0.2, 10.8.0.1"));
  cfg.Wireguard.Peers = {P("r.e.l", "10.8.0.3", true), P("a.b.c", "10.8.0.7,10.8.0.70"), P("x.y.z", "10.8.0.8"),
                         P("n.e.t", "10.8.0.4")};
  cfg.Wireguard.Self->ACL = {E("a.b.c", true, false), E("n.e.t", false, true), E("r.e.l", true, true)};
  const auto ips = CalculateACLIPs(cfg);
  EXPECT_EQ(ips.device, (std::vector<std::string>{"10.8.0.1", "10.8.0.2", "10.8.0.3", "10.8.0.7", "10.8.0.70"}));
  EXPECT_EQ(ips.network, (std::vector<std::string>{"10.8.0.1", "10.8.0.2", "10.8.0.3", "10.8.0.4"}));
  EXPECT_EQ(AllPeerSecureIPs(cfg), (std::vector<std::string>{"10.8.0.1", "10.8.0.2", "10.8.0.3", "10.8.0.7",
                                                             "10.8.0.70", "10.8.0.8", "10.8.0.4"}));
}

TEST_F(UpdateACLsTest, EmptyListsStillInstallBothSets) {
  models::Config cfg;
  cfg.Wireguard.Self.emplace();
  cfg.Wireguard.Self->AccessControl = true;
  UpdateACLs(cfg);
  EXPECT_EQ(gw->calls, (std::vector<std::string>{"network", "acl"}));
  EXPECT_TRUE(gw->network.empty());
  EXPECT_EQ(RuleSummary(gw->rules), std::vector<std::string>{"drop-all|input|any|any|any|0|reject"});
}

TEST_F(UpdateACLsTest, OffAllowsEveryoneAndKeepsTheSnapshot) {
  Logs logs;
  auto cfg = OneHubOnePeer();
  UpdateACLs(cfg);  // snapshot: device {hub, peer}, network {hub}
  cfg.Wireguard.Self->AccessControl = false;
  cfg.Wireguard.Peers.push_back(P("x.y.z", "10.8.0.8"));
  UpdateACLs(cfg);
  const std::vector<std::string> all = {"10.8.0.1", "10.8.0.7", "10.8.0.8"};
  EXPECT_EQ(gw->network, all);
  EXPECT_EQ(gw->rules.size(), 4u);
  EXPECT_EQ(logs.Count("Access control not enforced"), 1);
  EXPECT_EQ(logs.Count(" set:"), 0);
  cfg.Wireguard.Self->AccessControl = true;
  UpdateACLs(cfg);  // compared with the last enforced sets: unchanged
  EXPECT_EQ(logs.Count(" set:"), 0);

  cfg.Wireguard.Self.reset();  // no own record: not enforced either
  UpdateACLs(cfg);
  EXPECT_EQ(gw->network, all);
}

TEST_F(UpdateACLsTest, RejectedRulesKeepTheNetworkSetAndRetry) {
  Logs logs;
  gw->fail = true;
  UpdateACLs(OneHubOnePeer());
  EXPECT_EQ(gw->network, std::vector<std::string>{"10.8.0.1"});
  EXPECT_EQ(logs.Count("Failed to update device ACL rules (network set already updated): rule table full"), 1);
  EXPECT_EQ(logs.Count("ACL updated"), 0);
  gw->fail = false;
  UpdateACLs(OneHubOnePeer());
  EXPECT_EQ(logs.Count("ACL updated: device=2 network=1"), 1);
}

TEST_F(UpdateACLsTest, NoGatewayPushesNothing) {
  Logs logs;
  SetWinDivertInstance(nullptr);
  UpdateACLs(OneHubOnePeer());
  EXPECT_EQ(logs.Count("WinDivert gateway not running, skipping ACL update"), 1);
  EXPECT_TRUE(gw->calls.empty());
  SetWinDivertInstance(gw);
  UpdateACLs(OneHubOnePeer());
  EXPECT_EQ(gw->calls.size(), 2u);
}

TEST(DiffSets, SortedAddedAndRemoved) {
  const auto [added, removed] = DiffSets({"10.8.0.9", "10.8.0.10", "10.8.0.2"}, {"10.8.0.3", "10.8.0.10", "10.8.0.1"});
  EXPECT_EQ(added, (std::vector<std::string>{"10.8.0.1", "10.8.0.3"}));
  EXPECT_EQ(removed, (std::vector<std::string>{"10.8.0.2", "10.8.0.9"}));
}

}  // namespace
}  // namespace lumarest::accessctl
