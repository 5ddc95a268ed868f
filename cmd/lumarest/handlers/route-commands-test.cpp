#include "cmd/lumarest/handlers/route-commands.h"

#include <gtest/gtest.h>

#include "cmd/lumarest/handlers/commands-fixture-test.h"

namespace lumarest::handlers {
namespace {

class RouteCommandsTest : public testing::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    models::Config cfg;
    cfg.Wireguard.Peers = {APeer("vm1.acct", true), APeer("vm2.acct", true)};
    cfg.Routes.Enabled = true;
    cfg.Routes.List = {models::Route{.Dest = "10.1.0.0/24", .Gateway = "vm1.acct", .ResolvedIPs = {"10.1.0.0/24"},
                                     .Enabled = true}};
    WriteConfig(cfg);
  }
};

TEST_F(RouteCommandsTest, HelpMatchesTheGoldenTextAndAnUnknownWordShowsIt) {
  EXPECT_EQ(RouteHelpText(), Golden("routes-help.txt"));
  for (const char* word : {"help", "?", "xyz", "gatewayx"}) {
    ASSERT_TRUE(Run({"routes", word}).ok()) << word;
    EXPECT_EQ(Output(), Golden("routes-help.txt")) << word;
  }
  EXPECT_TRUE(rpc_.Calls().empty());
}

TEST_F(RouteCommandsTest, SubcommandWordsExactThenPrefix) {
  struct Case {
    std::vector<std::string> words;
    std::string method;  // the one request sent, or empty
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"routes", "d"}, "", "ambiguous route subcommand 'd': could be delete, disable"},
      {{"routes", "o"}, "", "ambiguous route subcommand 'o': could be on, off"},
      {{"routes", "s"}, "", "ambiguous route subcommand 's': could be set, show"},
      {{"routes", "de", "10.1.0.0/24"}, "Daemon.RemoveRoute", ""},
      {{"routes", "rm", "10.1.0.0/24"}, "Daemon.RemoveRoute", ""},
      {{"routes", "di"}, "Daemon.UpdateRoutes", ""},
      {{"routes", "on"}, "Daemon.UpdateRoutes", ""},
      {{"routes", "ON"}, "Daemon.UpdateRoutes", ""},
      {{"routes", "enable", "all"}, "Daemon.EnableRoute", ""},
      {{"routes", "off", "10.1.0.0/24"}, "Daemon.DisableRoute", ""},
      {{"routes", "add"}, "", "usage: lumarest routes add <dest> <gateway>"},
      {{"routes", "remove"}, "", "usage: lumarest routes remove <dest>"},
      {{"routes", "all"}, "", "usage: lumarest routes all <gateway> | off"},
      {{"routes", "set", "db.lan", "vm2"}, "Daemon.AddRoute", ""},
  };
  for (const auto& c : cases) {
    rpc_.Reset();
    auto st = Run(c.words);
    const std::string label = fmt::format("{}", fmt::join(c.words, " "));
    if (!c.error.empty()) {
      EXPECT_EQ(st.Message(), c.error) << label;
      EXPECT_TRUE(rpc_.Calls().empty()) << label;
      continue;
    }
    ASSERT_TRUE(st.ok()) << label << ": " << st.Message();
    EXPECT_EQ(rpc_.Methods(), std::vector<std::string>{c.method}) << label;
  }
}

TEST_F(RouteCommandsTest, EnableSwitchesTheFeatureOrOneRoute) {
  ASSERT_TRUE(Run({"routes", "enable"}).ok());
  const auto* sent = rpcclient::Get<models::Routes>(rpc_.Calls().at(0).args, "Routes");
  ASSERT_NE(sent, nullptr);
  EXPECT_TRUE(sent->Enabled);
  ASSERT_TRUE(Run({"routes", "enable", "all"}).ok());
  EXPECT_EQ(Arg(1, "Dest"), "all");
  EXPECT_EQ(Output(), "Routes enabled\nEnabled all routes\n");
}

TEST_F(RouteCommandsTest, GatewayWordsAreCaseSensitive) {
  ASSERT_TRUE(Run({"routes", "gateway", "list"}).ok());
  EXPECT_EQ(Output(), "Available: vm1.acct, vm2.acct\n");
  EXPECT_TRUE(rpc_.Calls().empty());
  // LIST is a gateway's name, and there is none of that name.
  EXPECT_EQ(Run({"routes", "gateway", "LIST"}).Message(),
            "unknown gateway 'LIST' (available: vm1.acct, vm2.acct)");
  ASSERT_TRUE(Run({"routes", "gateway", "clear"}).ok());
  const auto* sent = rpcclient::Get<models::Routes>(rpc_.Calls().at(0).args, "Routes");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->Gateway, "");
  EXPECT_EQ(sent->List.size(), 1u) << "the rest of the record goes as stored";
  ASSERT_TRUE(Run({"routes", "gateway"}).ok());
}

TEST_F(RouteCommandsTest, AllThroughAGatewayAndOff) {
  ASSERT_TRUE(Run({"routes", "all", "vm2"}).ok());
  EXPECT_EQ(Arg(0, "Dest"), "0.0.0.0/0");
  EXPECT_EQ(Arg(0, "Gateway"), "vm2");
  ASSERT_TRUE(Run({"routes", "all", "OFF"}).ok());
  EXPECT_EQ(rpc_.Calls().at(1).method, "Daemon.RemoveRoute");
  EXPECT_EQ(Arg(1, "Dest"), "0.0.0.0/0");
  EXPECT_EQ(Output(),
            "All Internet traffic now goes through vm2\nAll-traffic off: Internet traffic goes out directly\n");
}

TEST_F(RouteCommandsTest, ListIsTheDefaultAndNeedsNoAgent) {
  rpc_.AgentDown();
  ASSERT_TRUE(Run({"routes"}).ok());
  EXPECT_EQ(Output().rfind("Routes feature: enabled\n\nDestination", 0), 0u);
  EXPECT_TRUE(rpc_.Calls().empty());
  // A failed request comes back unchanged and prints nothing.
  auto st = Run({"routes", "remove", "10.1.0.0/24"});
  EXPECT_EQ(st.Message().rfind("open ", 0), 0u) << st.Message();
  Output();
  EXPECT_EQ(Run({"pause"}).Message().rfind("could not pause Lumarest: open ", 0), 0u);
  EXPECT_EQ(Output(), "");
}

}  // namespace
}  // namespace lumarest::handlers
