#include "cmd/lumarest/daemon/routes/route-change.h"

#include <gtest/gtest.h>

#include "intern/models/peer-state.h"
#include "intern/relay/relay-test-support.h"
#include "intern/wireguard/device.h"
#include "intern/wireguard/fake-device-test.h"
#include "intern/wireguard/peer-cache.h"

namespace lumarest::daemonroutes {
namespace {

wireguard::Key Fill(std::uint8_t b) {
  wireguard::Key k;
  k.fill(b);
  return k;
}
std::string K(std::uint8_t b) { return wireguard::KeyString(Fill(b)); }

models::Route R(std::string dest, std::string gw, std::vector<std::string> ips, bool enabled = true) {
  models::Route r;
  r.Dest = std::move(dest);
  r.Gateway = std::move(gw);
  r.ResolvedIPs = std::move(ips);
  r.Enabled = enabled;
  return r;
}

class RouteChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models::ClearRelayDownForTest();
    wireguard::ResetWgPeerCacheForTest();
    devices_.Install();
    devices_.Add("lwg0", Fill(0x50));
    devices_.devices["lwg0"].Peers.push_back(wireguard::DevicePeer{.PublicKey = Fill(7)});
    routes_.Install();
    ipv6Updates_ = 0;
    SetRouteChangeHooks({.UpdateIPv6Blocks = [this](const models::Config&) { ++ipv6Updates_; }});
    models::SetLocalIPsFunc([] { return std::vector<std::string>{"192.168.1.10"}; });

    cfg_.Wireguard.Network = "100.64.0.0/10";
    models::Peer gw;
    gw.NodeID = "n-gw";
    gw.Name = "office";
    gw.PublicKey = K(7);
    gw.SecureIP = "100.64.0.2";
    gw.NetworkGateway = true;
    models::Peer plain = gw;
    plain.NodeID = "n-plain";
    plain.Name = "plain";
    plain.NetworkGateway = false;
    cfg_.Wireguard.Peers = {gw, plain};
    cfg_.Routes.Enabled = true;
  }
  void TearDown() override {
    SetRouteChangeHooks({});
    relay::testing::FakeRoutes::Uninstall();
    wireguard::testing::FakeDevices::Uninstall();
    wireguard::ResetWgPeerCacheForTest();
    models::SetLocalIPsFunc(nullptr);
    models::ClearRelayDownForTest();
  }
  std::string DeviceAllowed() {
    return wireguard::FormatIPNets(devices_.Peer("lwg0", Fill(7))->AllowedIPs);
  }

  wireguard::testing::FakeDevices devices_;
  relay::testing::FakeRoutes routes_;
  relay::testing::Lines log_;
  int ipv6Updates_ = 0;
  models::Config cfg_;
};

TEST_F(RouteChangeTest, AddAndRemoveThroughTheGateway) {
  cfg_.Routes.List = {R("10.1.0.0/24", "n-gw", {"10.1.0.0/24"}), R("db", "office", {"192.0.2.7/32"}),
                      R("off", "n-gw", {"10.9.0.0/24"}, false)};
  ASSERT_TRUE(ApplyRouteChange(cfg_, "office", {"10.1.0.0/24", "", "10.9.0.0/24"}, {}).ok());
  EXPECT_EQ(DeviceAllowed(), "[100.64.0.2/32, 10.1.0.0/24, 192.0.2.7/32]");
  // The disabled route's network is neither allowed nor routed.
  EXPECT_EQ(routes_.calls, std::vector<std::string>{"add 10.1.0.0/24 via 100.64.0.2"});
  EXPECT_EQ(cfg_.Wireguard.Peers[0].AllowedIPs, "100.64.0.2/32,10.1.0.0/24,192.0.2.7/32");
  EXPECT_TRUE(log_.Has("Added system route: 10.1.0.0/24 via 100.64.0.2 dev lwg0"));
  EXPECT_TRUE(log_.Has("Applied route changes for gateway office: +3/-0 IPs"));
  EXPECT_EQ(ipv6Updates_, 1);
  EXPECT_EQ(routes_.reports, std::vector<std::string>{"off lwg0"});

  // Removing a network another active route through this gateway still owns keeps its route;
  // a removed text that does not parse goes to the deletion as it is.
  routes_.calls.clear();
  cfg_.Routes.List = {R("db", "office", {"192.0.2.7/32"}), R("db2", "n-gw", {"192.0.2.7/32", "10.1.0.0/24"})};
  ASSERT_TRUE(ApplyRouteChange(cfg_, "n-gw", {}, {"192.0.2.7/32", "junk", "10.2.0.0/24"}).ok());
  EXPECT_EQ(routes_.calls, (std::vector<std::string>{"delete junk", "delete 10.2.0.0/24"}));
  EXPECT_TRUE(log_.Has("Removed system route: 10.2.0.0/24 dev lwg0"));
}

TEST_F(RouteChangeTest, Refusals) {
  EXPECT_EQ(ApplyRouteChange(cfg_, "x", {"10.1.0.0/24"}, {}).Message(), "gateway peer not found: x");
  EXPECT_EQ(ApplyRouteChange(cfg_, "plain", {"10.1.0.0/24"}, {}).Message(), "peer plain is not a NetworkGateway");
  EXPECT_TRUE(routes_.calls.empty());
  EXPECT_EQ(DeviceAllowed(), "[]");
  // Removing through a peer that stopped being a gateway still cleans up.
  cfg_.Wireguard.Peers[0].NetworkGateway = false;
  ASSERT_TRUE(ApplyRouteChange(cfg_, "n-gw", {}, {"10.1.0.0/24"}).ok());
  EXPECT_TRUE(log_.Has("cleaning up routes via n-gw (no longer a gateway)"));
  EXPECT_EQ(routes_.calls, std::vector<std::string>{"delete 10.1.0.0/24"});
  // The device refusing: no route touched, the record keeps its AllowedIPs.
  routes_.calls.clear();
  cfg_.Wireguard.Peers[0].NetworkGateway = true;
  cfg_.Wireguard.Peers[0].PublicKey = "bad";
  cfg_.Wireguard.Peers[0].AllowedIPs = "old";
  auto st = ApplyRouteChange(cfg_, "n-gw", {}, {"10.1.0.0/24"});
  EXPECT_TRUE(st.Message().starts_with("failed to update WireGuard AllowedIPs: ")) << st.Message();
  EXPECT_TRUE(routes_.calls.empty());
  EXPECT_EQ(cfg_.Wireguard.Peers[0].AllowedIPs, "old");
}

TEST_F(RouteChangeTest, AllTrafficOffAndBack) {
  cfg_.Routes.List = {R("0.0.0.0/0", "n-gw", {"0.0.0.0/0"})};
  models::SetAllTrafficHome(true);  // paused: the route is not in force
  ASSERT_TRUE(ApplyRouteChange(cfg_, "n-gw", {}, {"0.0.0.0/0"}).ok());
  EXPECT_EQ(DeviceAllowed(), "[100.64.0.2/32]");
  EXPECT_EQ(routes_.calls, std::vector<std::string>{"halves off"});
  models::SetAllTrafficHome(false);
  ASSERT_TRUE(ApplyRouteChange(cfg_, "n-gw", {"0.0.0.0/0"}, {}).ok());
  EXPECT_EQ(DeviceAllowed(), "[100.64.0.2/32, 0.0.0.0/0]");
  EXPECT_EQ(routes_.calls, (std::vector<std::string>{"halves off", "halves on via 100.64.0.2"}));
  EXPECT_EQ(routes_.reports.back(), "on lwg0");
}

TEST_F(RouteChangeTest, OnlyTrustedNetworksAreAllowed) {
  // An overlay address outside the mesh network is dropped; the whole space only from the
  // all-traffic route itself; a relay host that is down gets no mesh network.
  cfg_.Wireguard.Peers[0].SecureIP = "100.64.0.2,8.8.8.0/24";
  cfg_.Wireguard.Peers[0].RelayHost = true;
  cfg_.Routes.List = {R("sneaky", "n-gw", {"0.0.0.0/0", "10.1.0.0/24"})};
  ASSERT_TRUE(ApplyRouteChange(cfg_, "n-gw", {"0.0.0.0/0", "10.1.0.0/24"}, {}).ok());
  EXPECT_EQ(DeviceAllowed(), "[100.64.0.2/32, 10.1.0.0/24, 100.64.0.0/10]");
  EXPECT_EQ(routes_.calls.size(), 1u);  // 10.1.0.0/24 only: no halves
  EXPECT_TRUE(log_.Has("overlay address 8.8.8.0/24 is outside the Lumarest network 100.64.0.0/10; ignored"));
  models::SetRelayDown("n-gw", true);
  ASSERT_TRUE(ApplyRouteChange(cfg_, "n-gw", {}, {}).ok());
  EXPECT_EQ(DeviceAllowed(), "[100.64.0.2/32, 10.1.0.0/24]");
}

}  // namespace
}  // namespace lumarest::daemonroutes
