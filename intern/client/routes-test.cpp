#include "intern/client/routes.h"

#include <gtest/gtest.h>

#include "intern/client/config-fixture-test.h"
#include "intern/rpcclient/codec.h"

namespace lumarest::client {
namespace {

class RouteWrappersTest : public testing::ClientConfigFixture {
 protected:
  void SetUp() override {
    ClientConfigFixture::SetUp();
    models::Config cfg;
    cfg.Wireguard.Peers = {APeer("office.acct", true), APeer("laptop.acct"), APeer("home.acct", true)};
    WriteConfig(cfg);
  }
  RouteSession S() { return RouteSession{rpc_, out_}; }
  std::string Arg(std::size_t call, const char* key) {
    const auto calls = rpc_.Calls();
    if (call >= calls.size()) return "<no call>";
    const auto* v = rpcclient::Get<std::string>(calls[call].args, key);
    return v ? *v : "<none>";
  }
  models::Routes SentRoutes(std::size_t call) {
    const auto calls = rpc_.Calls();
    EXPECT_LT(call, calls.size());
    const auto* r = rpcclient::Get<models::Routes>(calls.at(call).args, "Routes");
    EXPECT_NE(r, nullptr);
    return r ? *r : models::Routes{};
  }
};

TEST_F(RouteWrappersTest, AddRouteMatchesGatewayNamesAndSendsThemAsTyped) {
  struct Case {
    std::string dest, gateway;
    std::string error;  // empty: sent
    std::string sentGateway, printed;
  };
  const std::vector<Case> cases = {
      {"10.1.0.0/24", "office", "", "office", "Route set: 10.1.0.0/24 via office\n"},
      {"10.1.0.0/24", "office.acct", "", "office.acct", "Route set: 10.1.0.0/24 via office.acct\n"},
      {"10.1.0.0/24", "office.acct.x", "", "office.acct.x", "Route set: 10.1.0.0/24 via office.acct.x\n"},
      {"10.1.0.0/24", "off", "unknown gateway 'off' (available: office.acct, home.acct)", "", ""},
      {"10.1.0.0/24", "Office", "unknown gateway 'Office' (available: office.acct, home.acct)", "", ""},
      {"10.1.0.0/24", "laptop", "unknown gateway 'laptop' (available: office.acct, home.acct)", "", ""},
      {"ALL ", "home", "", "home", "All Internet traffic now goes through home\n"},
      {"10.2.0.0/24", "", "", "office.acct", "Route set: 10.2.0.0/24 via office.acct\n"},
  };
  for (const auto& c : cases) {
    const std::size_t before = rpc_.Calls().size();
    out_.str("");
    auto st = AddRoute(S(), c.dest, c.gateway);
    if (!c.error.empty()) {
      ASSERT_FALSE(st.ok()) << c.gateway;
      EXPECT_EQ(st.Message(), c.error);
      EXPECT_EQ(rpc_.Calls().size(), before) << "nothing sent for " << c.gateway;
      EXPECT_EQ(out_.str(), "");
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.gateway << ": " << st.Message();
    ASSERT_EQ(rpc_.Calls().size(), before + 1);
    EXPECT_EQ(rpc_.Calls().back().method, "Daemon.AddRoute");
    EXPECT_EQ(Arg(before, "Dest"), c.dest);
    EXPECT_EQ(Arg(before, "Gateway"), c.sentGateway);
    EXPECT_EQ(out_.str(), c.printed);
  }
}

TEST_F(RouteWrappersTest, AddRouteWithoutANameTakesTheDefaultThenTheFirstGateway) {
  models::Config cfg;
  cfg.Routes.Gateway = "home.acct";
  cfg.Wireguard.Peers = {APeer("office.acct", true), APeer("home.acct", true)};
  WriteConfig(cfg);
  ASSERT_TRUE(AddRoute(S(), "db.lan", "").ok());
  EXPECT_EQ(Arg(0, "Gateway"), "home.acct");

  cfg = {};
  cfg.Wireguard.Peers = {APeer("laptop.acct")};
  WriteConfig(cfg);
  auto st = AddRoute(S(), "db.lan", "");
  EXPECT_EQ(st.Message(), "no gateway available - use 'lumarest routes gateway <node>' to set one");
  EXPECT_EQ(AddRoute(S(), "db.lan", "laptop").Message(), "no gateways available");
  EXPECT_EQ(rpc_.Calls().size(), 1u);
}

TEST_F(RouteWrappersTest, AgentRefusalsComeBackUnchangedAndPrintNothing) {
  rpc_.Fail("Daemon.AddRoute", common::Error("route for 'x' not found"));
  EXPECT_EQ(AddRoute(S(), "x", "home").Message(), "route for 'x' not found");
  rpc_.Fail("Daemon.PauseAllTraffic", common::Error("all-traffic is not on"));
  EXPECT_EQ(PauseAllTraffic(S()).Message(), "could not pause Lumarest: all-traffic is not on");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(RouteWrappersTest, ListRoutesPrintsOneBlockPerRoute) {
  models::Config cfg;
  cfg.Routes.Enabled = true;
  cfg.Routes.Gateway = "office.acct";
  cfg.Routes.List = {
      models::Route{.Dest = "example.org", .ResolvedIPs = {"93.184.215.14/32", "93.184.215.15/32", "93.184.215.16/32"},
                    .Enabled = true},
      models::Route{.Dest = "db.lan", .Gateway = "home.acct", .Enabled = false},
  };
  WriteConfig(cfg);
  ASSERT_TRUE(ListRoutes(S()).ok());
  const std::string want =
      "Routes feature: enabled\n"
      "Network gateway: office.acct\n"
      "\n"
      "Destination                    Gateway              Resolved IPs                             Status  \n"
      "example.org                    office.acct          93.184.215.14/32                         enabled \n"
      "                                                    93.184.215.15/32                        \n"
      "                                                    93.184.215.16/32                        \n"
      "db.lan                         home.acct            (resolving...)                           disabled\n";
  EXPECT_EQ(out_.str(), want);
  EXPECT_TRUE(rpc_.Calls().empty());

  WriteConfig(models::Config{});
  out_.str("");
  ASSERT_TRUE(ListRoutes(S()).ok());
  EXPECT_EQ(out_.str(), "Routes feature: disabled\nNo routes configured\n");
}

TEST_F(RouteWrappersTest, ClearRoutesRemovesEachThenSendsTheEmptyRecord) {
  ASSERT_TRUE(ClearRoutes(S()).ok());
  EXPECT_EQ(rpc_.Methods(), std::vector<std::string>{"Daemon.UpdateRoutes"});
  EXPECT_EQ(SentRoutes(0), (models::Routes{.Enabled = false, .Gateway = "", .List = {}}));
  EXPECT_EQ(out_.str(), "Cleared all routes\n");

  models::Config cfg;
  cfg.Routes.Enabled = true;
  cfg.Routes.List = {models::Route{.Dest = "a.lan"}, models::Route{.Dest = "b.lan"}, models::Route{.Dest = "c.lan"}};
  WriteConfig(cfg);
  rpc_.Reset();
  // The first refusal stops it; the record is not sent.
  rpc_.Fail("Daemon.RemoveRoute", common::Error("boom"));
  out_.str("");
  EXPECT_EQ(ClearRoutes(S()).Message(), "failed to remove route a.lan: boom");
  EXPECT_EQ(rpc_.Methods(), std::vector<std::string>{"Daemon.RemoveRoute"});
  EXPECT_EQ(out_.str(), "");
}

TEST_F(RouteWrappersTest, GatewayShowSetAndClear) {
  ASSERT_TRUE(ShowRouteGateway(S()).ok());
  ASSERT_TRUE(ListAvailableGateways(S()).ok());
  EXPECT_EQ(out_.str(), "Gateway: (none)\nAvailable: office.acct, home.acct\nAvailable: office.acct, home.acct\n");

  out_.str("");
  EXPECT_EQ(SetRouteGateway(S(), "hom").Message(), "unknown gateway 'hom' (available: office.acct, home.acct)");
  ASSERT_TRUE(SetRouteGateway(S(), "home").ok());
  EXPECT_EQ(SentRoutes(0).Gateway, "home");
  ASSERT_TRUE(SetRouteGateway(S(), "").ok());
  EXPECT_EQ(SentRoutes(1).Gateway, "");
  EXPECT_EQ(out_.str(), "Set default gateway: home\nCleared default gateway\n");

  // The empty name clears without looking at the gateways.
  WriteConfig(models::Config{});
  ASSERT_TRUE(SetRouteGateway(S(), "").ok());
  out_.str("");
  ASSERT_TRUE(ListAvailableGateways(S()).ok());
  EXPECT_EQ(out_.str(), "Available: (none)\n");
}

TEST_F(RouteWrappersTest, SwitchesAndRemovalTexts) {
  ASSERT_TRUE(EnableRoutes(S(), true).ok());
  EXPECT_TRUE(SentRoutes(0).Enabled);
  ASSERT_TRUE(EnableRoutes(S(), false).ok());
  ASSERT_TRUE(EnableRoute(S(), "all").ok());
  ASSERT_TRUE(EnableRoute(S(), "db.lan").ok());
  ASSERT_TRUE(DisableRoute(S(), "all").ok());
  ASSERT_TRUE(DisableRoute(S(), "db.lan").ok());
  ASSERT_TRUE(RemoveRoute(S(), "0/0").ok());
  ASSERT_TRUE(RemoveRoute(S(), "db.lan").ok());
  EXPECT_EQ(out_.str(),
            "Routes enabled\nRoutes disabled\nEnabled all routes\nEnabled route: db.lan\nDisabled all routes\n"
            "Disabled route: db.lan\nAll-traffic off: Internet traffic goes out directly\nRemoved route: db.lan\n");
  EXPECT_EQ(Arg(6, "Dest"), "0/0") << "sent as typed";
}

TEST_F(RouteWrappersTest, PauseNamesTheSignInPageWhenKnown) {
  ASSERT_TRUE(PauseAllTraffic(S()).ok());
  rpc_.Answer("Daemon.PauseAllTraffic", {{"SignIn", "http://portal.hotel/"}});
  ASSERT_TRUE(PauseAllTraffic(S()).ok());
  EXPECT_EQ(out_.str(),
            "Lumarest is paused until you sign in to the network.\n"
            "Open any web page to reach the network's sign-in page.\n"
            "Lumarest is paused until you sign in to the network.\n"
            "Sign in at: http://portal.hotel/\n");
}

}  // namespace
}  // namespace lumarest::client
