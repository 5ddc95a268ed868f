#include "cmd/lumarest/daemon/connection/connection-config.h"

#include <gtest/gtest.h>

namespace lumarest::daemon::connection {
namespace {

models::Peer Sample() {
  models::Peer p;
  p.Name = "bravo";
  p.NodeID = "bravo.acct";
  p.PublicKey = "AAAABBBBCCCCDDDD";
  p.SecureIP = "100.64.0.5";
  p.PublicEndpoint = "198.51.100.7:51820";
  p.VirtualDevices = {models::PeerVDev{}, models::PeerVDev{}};
  p.VirtualDevices[0].SecureIP = "100.64.0.9";
  return p;
}

std::vector<std::string> Texts(const std::vector<Network>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(n ? n->String() : "<empty>");
  return out;
}

TEST(ConnectionConfig, ParseIPNet) {
  const std::pair<const char*, const char*> cases[] = {
      {"fd00::1", "fd00::1/128"}, {"10.1.2.3/24", "10.1.2.0/24"}, {"10.1.2.3", "10.1.2.3/32"},
      {"abc", "<empty>"},         {"", "<empty>"},                {"10.1.2.3/33", "<empty>"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Texts({ParseIPNet(in)})[0], want) << in;
}

TEST(ConnectionConfig, EachStateImpliesItsEndpointAndNetworks) {
  const std::vector<std::string> routes = {"192.168.1.0/24"};
  auto direct = GetConnectionConfig(Sample(), models::kStateDirect, routes);
  EXPECT_EQ(direct.endpoint, "198.51.100.7:51820");
  EXPECT_EQ(Texts(direct.allowed), (std::vector<std::string>{"100.64.0.5/32", "100.64.0.9/32", "192.168.1.0/24"}));

  auto lan = Sample();
  lan.LocalIP = "192.168.1.20";
  auto local = GetConnectionConfig(lan, models::kStateLocal, routes);
  EXPECT_EQ(local.endpoint, "192.168.1.20:51820");
  EXPECT_EQ(local.allowed.size(), 3u);
  lan.LocalEndpoint = "192.168.1.20:40001";
  EXPECT_EQ(GetConnectionConfig(lan, models::kStateLocal, routes).endpoint, "192.168.1.20:40001");

  for (auto s : {models::kStateRelayed, models::kStateDead, models::kStateUnknown, models::kStateRHost}) {
    auto c = GetConnectionConfig(Sample(), s, routes);
    EXPECT_EQ(c.endpoint, "");
    EXPECT_TRUE(c.allowed.empty());
  }
  auto relay = GetRelayHostConfig(Sample(), "100.64.0.0/16", {"bad", "10.5.0.0/16"});
  EXPECT_EQ(Texts(relay.allowed), (std::vector<std::string>{"100.64.0.5/32", "100.64.0.0/16", "<empty>", "10.5.0.0/16"}));

  auto twice = Sample();
  twice.VirtualDevices[1].SecureIP = "100.64.0.5";
  EXPECT_EQ(JoinNets(wantedAllowedIPs(twice, models::kStateDirect, {"junk"})), "100.64.0.5/32, 100.64.0.9/32");
}

struct Recorder {
  std::vector<std::string> calls;
  common::Status deviceResult;
  bool relayDown = false;
  WireGuardConfigurator Make() {
    WireGuardConfigurator::Deps d;
    d.setAllowedIPs = [this](const std::string& ifname, const std::string& key, const std::vector<wireguard::IPNet>& n) {
      calls.push_back("allowed " + ifname + " " + key.substr(0, 4) + " [" + JoinNets(n) + "]");
      return deviceResult;
    };
    d.setPeerEndpoint = [this](const std::string& key, const std::string& ep) {
      calls.push_back("endpoint " + key.substr(0, 4) + " " + ep);
    };
    d.configSnapshot = [] {
      models::Config c;
      c.Wireguard.Network = "100.64.0.0/16";
      return std::make_shared<const models::Config>(c);
    };
    d.relayHostRouteIPs = [](const models::Peer&) { return std::vector<std::string>{"10.7.0.0/16"}; };
    d.relayDown = [this](const std::string&) { return relayDown; };
    return WireGuardConfigurator("wg-test", d);
  }
};

TEST(WireGuardConfigurator, AppliesEachKindOfPeer) {
  struct Case {
    std::string name;
    std::function<void(models::Peer&, Recorder&)> setup;
    models::ConnectionState state;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"direct", nullptr, models::kStateDirect,
       {"endpoint AAAA 198.51.100.7:51820", "allowed wg-test AAAA [100.64.0.5/32, 100.64.0.9/32]"}},
      // The recorded endpoint stays; the device loses every network.
      {"relayed", nullptr, models::kStateRelayed, {"allowed wg-test AAAA []"}},
      {"hub", [](models::Peer& p, Recorder&) { p.NodeType = "Server"; }, models::kStateDirect,
       {"allowed wg-test AAAA [100.64.0.5/32]"}},
      {"relay host",
       [](models::Peer& p, Recorder&) {
         p.RelayHost = true;
         p.NetworkGateway = true;
       },
       models::kStateRelayed, {"allowed wg-test AAAA [100.64.0.5/32, 100.64.0.0/16, 10.7.0.0/16]"}},
      {"relay host marked down",
       [](models::Peer& p, Recorder& r) {
         p.RelayHost = true;
         r.relayDown = true;
       },
       models::kStateDirect,
       {"endpoint AAAA 198.51.100.7:51820", "allowed wg-test AAAA [100.64.0.5/32, 100.64.0.9/32]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto peer = Sample();
    if (c.setup) c.setup(peer, rec);
    auto configurator = rec.Make();
    EXPECT_TRUE(configurator.ApplyState(peer, c.state, {}).ok());
    EXPECT_EQ(rec.calls, c.want);
  }
  Recorder failing;
  failing.deviceResult = common::Error("device gone");
  auto st = failing.Make().ApplyState(Sample(), models::kStateDirect, {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message(), "device gone");
}

}  // namespace
}  // namespace lumarest::daemon::connection
