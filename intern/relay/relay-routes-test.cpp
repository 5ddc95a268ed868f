#include "intern/relay/relay-routes.h"

#include <gtest/gtest.h>

#include "intern/relay/relay-test-support.h"

namespace lumarest::relay {
namespace {

models::Route R(std::string dest, std::string gw, std::vector<std::string> ips, bool enabled = true) {
  models::Route r;
  r.Dest = std::move(dest);
  r.Gateway = std::move(gw);
  r.ResolvedIPs = std::move(ips);
  r.Enabled = enabled;
  return r;
}

class RelayRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Install();
    models::SetLocalIPsFunc([] { return std::vector<std::string>{"192.168.1.10"}; });
    cfg_.Wireguard.Network = "100.64.0.0/10";
    models::Peer gw;
    gw.NodeID = "n-gw";
    gw.Name = "Office-GW";
    gw.SecureIP = "100.64.0.2";
    cfg_.Wireguard.Peers = {gw};
    cfg_.Routes.Enabled = true;
  }
  void TearDown() override {
    testing::FakeRoutes::Uninstall();
    models::SetLocalIPsFunc(nullptr);
  }
  testing::FakeRoutes fake_;
  testing::Lines log_;
  models::Config cfg_;
};

TEST_F(RelayRoutesTest, InstallsRoutesInForce) {
  fake_.table["10.1.0.0/24"] = "100.64.0.2";
  fake_.failAdd = {"10.3.0.0/24"};
  cfg_.Routes.List = {
      R("10.1.0.0/24", "n-gw", {"10.1.0.0/24"}),                  // already there
      R("host", "office-gw", {"203.0.113.7", "", "10.2.0.0/24"}),  // name in another case; bare address
      R("off", "n-gw", {"10.9.0.0/24"}, false),
      R("lan", "n-gw", {"192.168.1.0/24"}),  // holds this host's own address: not in force
      R("nogw", "", {"10.4.0.0/24"}),
      R("lost", "n-gone", {"10.5.0.0/24"}),
      R("fails", "n-gw", {"10.3.0.0/24"}),
  };
  UpdateRelayRoutes(cfg_);
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"mesh 100.64.0.0/10", "add 203.0.113.7/32 via 100.64.0.2",
                                                   "add 10.2.0.0/24 via 100.64.0.2", "add 10.3.0.0/24 via 100.64.0.2"}));
  EXPECT_TRUE(log_.Has("route 10.1.0.0/24 already exists"));
  EXPECT_TRUE(log_.Has("installed route 203.0.113.7/32 via 100.64.0.2 dev lwg0"));
  EXPECT_TRUE(log_.Has("route off -> n-gw is disabled"));
  EXPECT_TRUE(log_.Has("route lan -> n-gw is disabled"));
  EXPECT_TRUE(log_.Has("[W] routes - route nogw has no gateway configured"));
  EXPECT_TRUE(log_.Has("[W] routes - route lost: gateway n-gone not found in peers"));
  EXPECT_TRUE(log_.Has("failed to add route 10.3.0.0/24 via 100.64.0.2: The object already exists."));
  EXPECT_TRUE(log_.Has("installed 2 routes"));
}

TEST_F(RelayRoutesTest, NothingEnabledTouchesNothing) {
  cfg_.Routes.List = {R("10.1.0.0/24", "n-gw", {"10.1.0.0/24"}, false)};
  UpdateRelayRoutes(cfg_);
  cfg_.Routes.Enabled = false;
  cfg_.Routes.List[0].Enabled = true;
  UpdateRelayRoutes(cfg_);
  EXPECT_TRUE(fake_.calls.empty());
  EXPECT_EQ(log_.Count("no route enabled, skipping updates"), 2);
}

TEST_F(RelayRoutesTest, CleanupRemovesOnlyRoutesOutOfForce) {
  fake_.table = {{"10.1.0.0/24", "100.64.0.2"}, {"10.9.0.0/24", "100.64.0.2"}, {"192.168.1.0/24", "100.64.0.2"}};
  cfg_.Routes.List = {R("a", "n-gw", {"10.1.0.0/24"}), R("b", "n-gw", {"10.9.0.0/24", "10.8.0.0/24"}, false),
                      R("lan", "n-gw", {"192.168.1.0/24"})};
  CleanupRoutes(cfg_);
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"delete 10.9.0.0/24", "delete 192.168.1.0/24"}));
  EXPECT_TRUE(fake_.bypassCleaned);
  EXPECT_TRUE(log_.Has("removed route 10.9.0.0/24"));
  // Routes off: only the bypass goes.
  fake_.calls.clear();
  fake_.bypassCleaned = false;
  cfg_.Routes.Enabled = false;
  CleanupRoutes(cfg_);
  EXPECT_TRUE(fake_.calls.empty());
  EXPECT_TRUE(fake_.bypassCleaned);
}

}  // namespace
}  // namespace lumarest::relay

namespace lumarest::relay {
namespace {

TEST_F(RelayRoutesTest, AllTrafficRouteInstallsTheHalves) {
  cfg_.Routes.List = {R("0.0.0.0/0", "n-gw", {"0.0.0.0/0"})};
  UpdateRelayRoutes(cfg_);
  UpdateRelayRoutes(cfg_);  // the halves are there: not again
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"mesh 100.64.0.0/10", "halves on via 100.64.0.2", "mesh 100.64.0.0/10"}));
  EXPECT_TRUE(log_.Has("route 0.0.0.0/0 already exists"));
}

}  // namespace
}  // namespace lumarest::relay
