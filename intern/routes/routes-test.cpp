#include "intern/routes/routes.h"

#include <gtest/gtest.h>

#include <map>

#include "intern/logging/logging.h"

namespace lumarest::routes {
namespace {

using namespace std::chrono_literals;

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<common::ManualClock>();
    Deps d;
    d.Clock = clock_;
    d.Subnets = [this](std::string_view dest) -> common::Result<std::vector<std::string>> {
      auto it = names_.find(std::string(dest));
      if (it != names_.end()) {
        if (it->second.empty()) return common::Error("lookup " + std::string(dest) + ": no such host");
        return it->second;
      }
      std::string d(dest);
      if (d.find('/') != std::string::npos) return std::vector<std::string>{d};
      return std::vector<std::string>{d + "/32"};
    };
    d.LookupIPv4 = [this](const std::string& host, std::chrono::milliseconds limit) -> common::Result<std::vector<std::string>> {
      EXPECT_EQ(limit, 3000ms);
      auto it = hosts_.find(host);
      if (it == hosts_.end()) return common::Error("no such host");
      return it->second;
    };
    SetDepsForTest(d);
    logging::SetSinkForTest([this](const std::string& line) { lines_.push_back(line); });
    logging::UpdateSettings("trace", {});

    cfg_.ConfigServer = "https://cfg.example:8443/api";
    cfg_.Wireguard.Network = "100.64.0.0/10";
    cfg_.Wireguard.Self = models::Self{};
    models::Peer hub;
    hub.Endpoint = "hub.example:51820";
    cfg_.Wireguard.Servers = {hub};
    models::Peer gw;
    gw.NodeID = "n-gw1";
    gw.Name = "Gateway-One";
    gw.PrivateDNS = "GW1.mesh.example";
    gw.NetworkGateway = true;
    gw.SecureIP = "100.64.0.2";
    models::Peer plain;
    plain.NodeID = "n-plain";
    plain.Name = "plain";
    models::Peer relay;
    relay.NodeID = "n-relay";
    relay.Name = "Relay";
    relay.RelayHost = true;
    relay.Endpoint = "198.51.100.9:51820";
    cfg_.Wireguard.Peers = {gw, plain, relay};
    hosts_["hub.example"] = {"203.0.113.50"};
    hosts_["cfg.example"] = {"192.0.2.60", "127.0.0.1"};
  }
  void TearDown() override {
    SetDepsForTest({});
    logging::ResetForTest();
  }
  bool Logged(const std::string& text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  std::shared_ptr<common::ManualClock> clock_;
  std::map<std::string, std::vector<std::string>> names_;  // an empty list: the lookup fails
  std::map<std::string, std::vector<std::string>> hosts_;
  std::vector<std::string> lines_;
  models::Config cfg_;
};

TEST_F(RoutesTest, AddRouteRefusals) {
  models::Route office;
  office.Dest = "office";
  office.Gateway = "n-gw1";
  office.ResolvedIPs = {"10.0.0.0/24"};
  office.Enabled = true;
  cfg_.Routes.List = {office};
  names_["bad.example"] = {};
  struct Case {
    std::string dest, gateway, defaultGateway;
    bool selfGateway;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "n-gw1", "", false, "destination cannot be empty"},
      {" ::/0", "nobody", "", true, "IPv6 all-traffic (::/0) is not supported yet"},
      {"ALL", "n-gw1", "", true,
       "a gateway cannot send all its traffic through another gateway. Turn off the gateway first"},
      {"10.9.0.0/24", "", "", false, "no default gateway set - use 'lumarest route gateway <node>' first"},
      {"10.9.0.0/24", "nobody", "", false, "gateway 'nobody' not found in peer list"},
      {"10.9.0.0/24", "", "plain", false, "peer 'plain' is not configured as a network gateway"},
      {"bad.example", "n-gw1", "", false, "failed to resolve destination 'bad.example': lookup bad.example: no such host"},
      {"100.64.1.0/24", "n-gw1", "", false, "route overlaps the Lumarest network 100.64.0.0/10"},
      {"10.0.0.0/8", "n-gw1", "", false, "route overlaps the Lumarest network 100.64.0.0/10"},
      {"198.51.100.0/24", "n-gw1", "", false,
       "route covers the relay host Relay (198.51.100.9); routing it through the tunnel would cut this device off"},
      {"203.0.113.48/28", "n-gw1", "", false,
       "route covers the Lumarest hub (203.0.113.50); routing it through the tunnel would cut this device off"},
      {"192.0.2.60", "n-gw1", "", false,
       "route covers the Lumarest server (192.0.2.60); routing it through the tunnel would cut this device off"},
      {"10.0.0.0/24", "n-gw1", "", false, "10.0.0.0/24 is already routed by office"},
  };
  cfg_.Wireguard.Network = "100.64.0.0/10";
  for (const auto& c : cases) {
    auto cfg = cfg_;
    cfg.Routes.Gateway = c.defaultGateway;
    cfg.Wireguard.Self->NetworkGateway = c.selfGateway;
    if (c.dest == "10.0.0.0/8") cfg.Wireguard.Network = "10.20.0.0/16";
    auto before = cfg;
    auto st = AddRoute(cfg, c.dest, c.gateway);
    EXPECT_EQ(st.Message(), c.want == "route overlaps the Lumarest network 100.64.0.0/10" && c.dest == "10.0.0.0/8"
                                ? "route overlaps the Lumarest network 10.20.0.0/16"
                                : c.want)
        << c.dest;
    EXPECT_EQ(cfg, before) << c.dest;
  }
}

TEST_F(RoutesTest, AddRouteAcceptsAndReplaces) {
  // Every spelling of all-traffic lands as one route; the control plane is not checked for it.
  hosts_["hub.example"] = {"8.8.8.8"};
  for (const char* spelling : {"ALL", " 0/0 ", "128.0.0.0/1"}) {
    auto cfg = cfg_;
    ASSERT_TRUE(AddRoute(cfg, spelling, "gateway-one").ok()) << spelling;
    ASSERT_EQ(cfg.Routes.List.size(), 1u);
    EXPECT_EQ(cfg.Routes.List[0].Dest, "0.0.0.0/0");
    EXPECT_EQ(cfg.Routes.List[0].Gateway, "n-gw1");
    EXPECT_TRUE(cfg.Routes.Enabled);
    EXPECT_EQ(cfg.Routes.Gateway, "n-gw1");
  }

  // By first label of PrivateDNS; a sub-network of another route passes.
  names_["db.example"] = {"192.0.2.7/32"};
  ASSERT_TRUE(AddRoute(cfg_, "db.example", "gw1").ok());
  ASSERT_TRUE(AddRoute(cfg_, "10.0.0.0/24", "").ok());
  ASSERT_TRUE(AddRoute(cfg_, "10.0.0.0/25", "").ok());
  EXPECT_TRUE(Logged("Added route: db.example via n-gw1 (1 IPs)"));
  EXPECT_EQ(cfg_.Routes.List[0].ResolvedAt, 1'700'000'000);

  // The same destination again replaces in place with fresh addresses and no Seen.
  cfg_.Routes.List[0].Seen = {{"192.0.2.7/32", 1}};
  cfg_.Routes.List[0].Enabled = false;
  cfg_.Routes.List[0].SystemRouteAdded = true;
  names_["db.example"] = {"192.0.2.8/32"};
  clock_->Advance(10s);
  ASSERT_TRUE(AddRoute(cfg_, "db.example", "GW1.MESH.EXAMPLE").ok());
  ASSERT_EQ(cfg_.Routes.List.size(), 3u);
  const auto& r = cfg_.Routes.List[0];
  EXPECT_EQ(r.Dest, "db.example");
  EXPECT_EQ(r.ResolvedIPs, std::vector<std::string>{"192.0.2.8/32"});
  EXPECT_TRUE(r.Enabled);
  EXPECT_TRUE(r.Seen.empty());
  EXPECT_FALSE(r.SystemRouteAdded);
  EXPECT_EQ(r.ResolvedAt, 1'700'000'010);
  EXPECT_TRUE(Logged("Replaced route: db.example via n-gw1"));
}

TEST_F(RoutesTest, RemoveAndOrphans) {
  ASSERT_TRUE(AddRoute(cfg_, "10.1.0.0/24", "n-gw1").ok());
  EXPECT_EQ(RemoveRoute(cfg_, "10.9.9.9").Message(), "route for '10.9.9.9' not found");
  ASSERT_TRUE(RemoveRoute(cfg_, "10.1.0.0/24").ok());
  EXPECT_FALSE(cfg_.Routes.Enabled);
  EXPECT_EQ(cfg_.Routes.Gateway, "n-gw1");
  EXPECT_TRUE(Logged("Removed route: 10.1.0.0/24"));

  ASSERT_TRUE(AddRoute(cfg_, "10.1.0.0/24", "n-gw1").ok());
  models::Route none;  // neither gateway: stays
  none.Dest = "10.2.0.0/24";
  cfg_.Routes.List.push_back(none);
  models::Route gone;
  gone.Dest = "10.3.0.0/24";
  gone.Gateway = "n-vanished";
  cfg_.Routes.List.push_back(gone);
  cfg_.Routes.Gateway = "";
  EXPECT_EQ(CleanupOrphanedRoutes(cfg_), std::vector<std::string>{"10.3.0.0/24 (gateway: n-vanished)"});
  EXPECT_EQ(cfg_.Routes.List.size(), 2u);
  EXPECT_TRUE(Logged("Removed 1 orphaned routes: [10.3.0.0/24 (gateway: n-vanished)]"));

  // The last orphans go: routes off and the default gateway cleared.
  cfg_.Routes.Gateway = "n-vanished";
  cfg_.Wireguard.Peers.erase(cfg_.Wireguard.Peers.begin());
  EXPECT_EQ(CleanupOrphanedRoutes(cfg_).size(), 2u);
  EXPECT_TRUE(cfg_.Routes.List.empty());
  EXPECT_FALSE(cfg_.Routes.Enabled);
  EXPECT_EQ(cfg_.Routes.Gateway, "");
}

TEST_F(RoutesTest, RefreshHoldsOldAddressesForADay) {
  names_["app.example"] = {"192.0.2.1/32"};
  ASSERT_TRUE(AddRoute(cfg_, "app.example", "n-gw1").ok());
  ASSERT_TRUE(AddRoute(cfg_, "10.1.0.0/24", "n-gw1").ok());
  const auto at0 = cfg_.Routes.List[0].ResolvedAt;

  clock_->Advance(1h);
  RefreshRoutes(cfg_);  // same set: nothing but Seen changes
  EXPECT_EQ(cfg_.Routes.List[0].ResolvedAt, at0);
  EXPECT_EQ(cfg_.Routes.List[0].Seen.size(), 1u);

  names_["app.example"] = {"192.0.2.2/32"};
  clock_->Advance(1h);
  RefreshRoutes(cfg_);
  EXPECT_EQ(cfg_.Routes.List[0].ResolvedIPs, (std::vector<std::string>{"192.0.2.1/32", "192.0.2.2/32"}));
  EXPECT_EQ(cfg_.Routes.List[0].ResolvedAt, at0 + 7200);
  EXPECT_TRUE(Logged("Route app.example IPs changed: [192.0.2.1/32] -> [192.0.2.1/32 192.0.2.2/32]"));

  // A failed lookup keeps the addresses and warns.
  names_["app.example"] = {};
  clock_->Advance(23h);
  RefreshRoutes(cfg_);
  EXPECT_EQ(cfg_.Routes.List[0].ResolvedIPs.size(), 2u);
  EXPECT_TRUE(Logged("Failed to refresh route app.example: lookup app.example: no such host"));

  // Exactly 24 h after the last answer it still stays; one second later it goes.
  names_["app.example"] = {"192.0.2.2/32"};
  RefreshRoutes(cfg_);
  EXPECT_EQ(cfg_.Routes.List[0].ResolvedIPs.size(), 2u);
  clock_->Advance(1s);
  RefreshRoutes(cfg_);
  EXPECT_EQ(cfg_.Routes.List[0].ResolvedIPs, std::vector<std::string>{"192.0.2.2/32"});
  EXPECT_EQ(cfg_.Routes.List[1].ResolvedIPs, std::vector<std::string>{"10.1.0.0/24"});
}

TEST_F(RoutesTest, RefreshInTwoStepsLooksUpOnTheCopy) {
  names_["app.example"] = {"192.0.2.1/32"};
  ASSERT_TRUE(AddRoute(cfg_, "app.example", "n-gw1").ok());
  names_["app.example"] = {"192.0.2.9/32"};
  auto resolved = ResolveRouteNames(cfg_.Routes);  // without any lock, on a copy
  names_["app.example"] = {};                      // later lookups would fail: none is made
  RefreshRoutes(cfg_, resolved);
  EXPECT_EQ(cfg_.Routes.List[0].ResolvedIPs, (std::vector<std::string>{"192.0.2.1/32", "192.0.2.9/32"}));
  // A route added between the two steps has no answer and stays as it is.
  cfg_.Routes.List[0].Dest = "other.example";
  RefreshRoutes(cfg_, resolved);
  EXPECT_EQ(cfg_.Routes.List[0].ResolvedIPs.size(), 2u);
}

TEST_F(RoutesTest, GatewayAndAllTrafficExcludeEachOther) {
  models::Routes off, on;
  on.Enabled = true;
  models::Route all;
  all.Dest = "0.0.0.0/0";
  all.Enabled = true;
  on.List = {all};
  EXPECT_TRUE(CheckGatewayAllTraffic(false, false, off, on).ok());
  EXPECT_TRUE(CheckGatewayAllTraffic(true, true, on, on).ok());
  EXPECT_EQ(CheckGatewayAllTraffic(true, true, off, on).Message(),
            "a gateway cannot send all its traffic through another gateway. Turn off the gateway first");
  EXPECT_EQ(CheckGatewayAllTraffic(false, true, on, on).Message(),
            "a device that sends all its traffic through another gateway cannot be a gateway. Turn off the "
            "all-traffic route first");
  on.List[0].Enabled = false;
  EXPECT_TRUE(CheckGatewayAllTraffic(false, true, on, on).ok());
}

}  // namespace
}  // namespace lumarest::routes
