#include "cmd/lumarest/handlers/acl-commands.h"

#include <gtest/gtest.h>

#include "cmd/lumarest/handlers/commands-fixture-test.h"

namespace lumarest::handlers {
namespace {

using models::ACLEntry;

class ACLCommandsTest : public testing::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    UseACL({ACLEntry{"bob.acct", true, true}});
  }
  void UseACL(models::ACL acl, bool enforced = false) {
    models::Config cfg;
    cfg.AccountID = "acct";
    cfg.NodeID = "me.acct";
    cfg.Wireguard.Peers = {APeer("me.acct"), APeer("bob.acct"), APeer("alice.acct"), APeer("carol.acct")};
    cfg.Wireguard.Peers[1].SecureIP = "100.64.0.20";
    cfg.Wireguard.Peers[2].SecureIP = "100.64.0.3";
    cfg.Wireguard.Self = models::Self{};
    cfg.Wireguard.Self->ACL = std::move(acl);
    cfg.Wireguard.Self->AccessControl = enforced;
    WriteConfig(cfg);
  }
  // The list of the one "Daemon.SetACL" sent, and its time-out.
  models::ACL Sent() {
    const auto calls = rpc_.Calls();
    EXPECT_EQ(calls.size(), 1u);
    if (calls.empty()) return {};
    EXPECT_EQ(calls[0].method, "Daemon.SetACL");
    EXPECT_EQ(calls[0].timeout, std::chrono::seconds(10));
    const auto* acl = rpcclient::Get<models::ACL>(calls[0].args, "ACL");
    EXPECT_NE(acl, nullptr);
    return acl ? *acl : models::ACL{};
  }
};

TEST_F(ACLCommandsTest, ChangesSendTheWholeEffectiveList) {
  struct Case {
    models::ACL stored;
    std::vector<std::string> words;
    models::ACL sent;
    std::string printed;
  };
  const models::ACL wildcard{ACLEntry{"all.acct", true, true}};
  const std::vector<Case> cases = {
      {{}, {"set", "bob,,bob, alice"}, {{"alice.acct", true, true}, {"bob.acct", true, true}},
       "Set bob.acct, alice.acct\n"},
      {{ACLEntry{"bob.acct", true, true}}, {"set", "bob", "device"}, {{"bob.acct", true, false}},
       "Set bob.acct (device only)\n"},
      {{ACLEntry{"bob.acct", true, false}}, {"set", "bob"}, {{"bob.acct", true, true}}, "Set bob.acct\n"},
      {wildcard, {"remove", "all", "network"},
       {{"alice.acct", true, false}, {"bob.acct", true, false}, {"carol.acct", true, false}},
       "Removed all peers (network only)\n"},
      {wildcard, {"rm", "all"}, {}, "Removed all peers\n"},
      {{ACLEntry{"bob.acct", false, true}}, {"add", "bob", "device"}, {{"bob.acct", true, true}},
       "Added bob.acct (device only)\n"},
      {{}, {"add", "carol", "NETWORK"}, {{"carol.acct", false, true}}, "Added carol.acct (network only)\n"},
      {{ACLEntry{"bob.acct", true, true}}, {"reset"},
       {{"alice.acct", true, true}, {"bob.acct", true, true}, {"carol.acct", true, true}},
       "ACL reset (all peers granted device + network)\n"},
      {wildcard, {"clear"}, {}, "ACL cleared (no peer access)\n"},
  };
  for (const auto& c : cases) {
    UseACL(c.stored);
    rpc_.Reset();
    const std::string label = fmt::format("{}", fmt::join(c.words, " "));
    std::vector<std::string> words{"acl"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto st = Run(words);
    ASSERT_TRUE(st.ok()) << label << ": " << st.Message();
    EXPECT_EQ(Sent(), c.sent) << label;
    EXPECT_EQ(Output(), c.printed) << label;
  }
}

TEST_F(ACLCommandsTest, BadTargetsScopesAndArgumentsSendNothing) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"set", "all,bob"}, "'all' cannot be combined with specific peers; use 'all' alone or list peers explicitly"},
      {{"set", ","}, "no peers specified"},
      {{"set", "ALL"}, "'ALL' is not a peer in this account (use 'lumarest status' to list peers; 'all' for the wildcard)"},
      {{"set", "bob.other"},
       "'bob.other' is not a peer in this account (use 'lumarest status' to list peers; 'all' for the wildcard)"},
      {{"set", " dave "}, "'dave' is not a peer in this account (use 'lumarest status' to list peers; 'all' for the wildcard)"},
      {{"set", "all.other"},
       "'all.other' is not a peer in this account (use 'lumarest status' to list peers; 'all' for the wildcard)"},
      {{"set", "dave", "foo"}, "unknown scope \"foo\" (expected device, network, both, or device,network)"},
      {{"set"}, "usage: lumarest acl set <peer|all|comma-list> [device|network|both]"},
      {{"add"}, "usage: lumarest acl add <peer|all|comma-list> [device|network|both]"},
      {{"del"}, "usage: lumarest acl remove <peer|all|comma-list> [device|network|both]"},
      {{"show", "device,foo"}, "unknown scope \"foo\" (expected device, network, both, or device,network)"},
      {{"show", ","}, "scope must include device or network"},
      {{"reset", "now"}, "acl reset takes no arguments (got \"now\"); use 'acl set <peers> <flags>' to target specific peers"},
      {{"clear", "x", "y"},
       "acl clear takes no arguments (got \"x y\"); use 'acl remove <peers> <flags>' to target specific peers"},
      {{"de"}, "ambiguous subcommand 'de': could be del, delete"},
      {{"RE"}, "ambiguous subcommand 're': could be remove, reset"},
      {{""}, "ambiguous subcommand '': could be add, clear, del, delete, disable, enable, expanded, help, ip, list, "
             "off, on, remove, reset, rm, set, show, status"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words{"accesscontrol"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(Run(words).Message(), c.error) << fmt::format("{}", fmt::join(c.words, " "));
  }
  EXPECT_TRUE(rpc_.Calls().empty());
  EXPECT_EQ(Output(), "");
}

TEST_F(ACLCommandsTest, ListingsReadOnlyTheLocalFile) {
  rpc_.AgentDown();
  UseACL({ACLEntry{"bob.acct", true, true}, ACLEntry{"alice.acct", true, false}});
  auto row = [](std::string id, std::string d, std::string n) {
    id.resize(24, ' ');
    d.resize(7, ' ');
    n.resize(7, ' ');
    return id + "  " + d + "  " + n + "\n";
  };
  const std::string header = row("Peer", "Device", "Network");
  ASSERT_TRUE(Run({"acl"}).ok());
  EXPECT_EQ(Output(), header + row("alice.acct", "yes", "-") + row("bob.acct", "yes", "yes") + row("carol.acct", "-", "-"));
  ASSERT_TRUE(Run({"acl", "show", "both"}).ok());
  EXPECT_EQ(Output(), header + row("bob.acct", "yes", "yes"));
  ASSERT_TRUE(Run({"acl", "show", " "}).ok()) << "a blank scope is both";
  EXPECT_EQ(Output(), header + row("bob.acct", "yes", "yes"));
  ASSERT_TRUE(Run({"acl", "show", "device"}).ok());
  EXPECT_EQ(Output(), header + row("alice.acct", "yes", "-") + row("bob.acct", "yes", "yes"));
  UseACL({});
  ASSERT_TRUE(Run({"acl", "list", "network"}).ok());
  EXPECT_EQ(Output(), header + "(no matching entries)\n");

  UseACL({ACLEntry{"bob.acct", true, true}, ACLEntry{"alice.acct", true, false}}, /*enforced=*/true);
  ASSERT_TRUE(Run({"acl", "ex"}).ok());
  ASSERT_TRUE(Run({"acl", "ip"}).ok());
  ASSERT_TRUE(Run({"accesscontrol"}).ok());
  ASSERT_TRUE(Run({"acl", "sta"}).ok());
  EXPECT_EQ(Output(), "alice.acct bob.acct\n100.64.0.20 100.64.0.3\nAccess control: enabled\nAccess control: enabled\n");
  EXPECT_TRUE(rpc_.Calls().empty());

  // A device without other peers, or without its record yet.
  models::Config alone;
  alone.AccountID = "acct";
  alone.NodeID = "me.acct";
  WriteConfig(alone);
  ASSERT_TRUE(Run({"acl", "show", "bogus"}).ok());
  ASSERT_TRUE(Run({"acl", "status"}).ok());
  EXPECT_EQ(Output(), "(no peers in account)\nAccess control: disabled\n");
}

TEST_F(ACLCommandsTest, EnforcementSwitchAndHelp) {
  ASSERT_TRUE(Run({"acl", "on"}).ok());
  ASSERT_TRUE(Run({"acl", "of"}).ok());
  const auto calls = rpc_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "Daemon.SetAccessControl");
  EXPECT_EQ(calls[0].timeout, std::chrono::seconds(10));
  EXPECT_TRUE(*rpcclient::Get<bool>(calls[0].args, "Enabled"));
  EXPECT_FALSE(*rpcclient::Get<bool>(calls[1].args, "Enabled"));
  EXPECT_EQ(Output(), "Access control: enabled\nAccess control: disabled\n");

  rpc_.Fail("Daemon.SetAccessControl", common::Error("not ready"));
  EXPECT_EQ(Run({"acl", "enable"}).Message(), "failed to set access control: not ready");
  rpc_.Fail("Daemon.SetACL", common::Error("not ready"));
  EXPECT_EQ(Run({"acl", "clear"}).Message(), "failed to update ACL: not ready");
  EXPECT_EQ(Output(), "");

  EXPECT_EQ(ACLHelpText(), Golden("acl-help.txt"));
  ASSERT_TRUE(Run({"acl", "foo"}).ok());
  EXPECT_EQ(Output(), Golden("acl-help.txt"));
}

}  // namespace
}  // namespace lumarest::handlers
