#include "intern/wireguard/ipnet.h"

#include <gtest/gtest.h>

namespace lumarest::wireguard {
namespace {

TEST(IPNetTest, ParseIPListKeepsGoodEntriesAsNetworks) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "[]"},
      {"10.0.0.1", "[10.0.0.1/32]"},
      {" 10.1.2.3/24 , ,bogus, 10.9.0.0/16", "[10.1.2.0/24, 10.9.0.0/16]"},
      {"10.0.0.1/33,256.1.1.1", "[]"},
      {"fd00::1, 10.64.0.0/18", "[fd00::/32, 10.64.0.0/18]"},
      {"/32", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatIPNets(ParseIPList(c.in)), c.want) << c.in;
}

TEST(IPNetTest, EqualityIgnoresOrderButNotCount) {
  auto a = ParseIPList("10.0.0.1,10.1.0.0/16");
  EXPECT_TRUE(IPNetsEqual(a, ParseIPList("10.1.0.0/16, 10.0.0.1/32")));
  EXPECT_FALSE(IPNetsEqual(a, ParseIPList("10.0.0.1")));
  EXPECT_TRUE(ContainsIPNets(a, ParseIPList("10.0.0.1")));
  EXPECT_FALSE(ContainsIPNets(ParseIPList("10.0.0.1"), a));
  EXPECT_TRUE(IPNetsEqual({}, {}));
}

TEST(IPNetTest, EndpointsAreIPLiteralsWithPorts) {
  struct Case {
    std::string in;
    std::string want;  // empty: does not parse
  } cases[] = {
      {"1.2.3.4:51820", "1.2.3.4:51820"}, {"[fd00::1]:5", "[fd00::1]:5"}, {"[::ffff:1.2.3.4]:7", "[::ffff:102:304]:7"},
      {"1.2.3.4", ""},                    {"1.2.3.4:70000", ""},        {"host:1", ""},
      {"fd00::1:5", ""},                  {"[1.2.3.4]:5", ""},          {"01.2.3.4:5", ""},
      {"0.0.0.0:0", "0.0.0.0:0"},         {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"10.200.30.4:80", "10.200.30.4:80"},
  };
  for (const auto& c : cases) {
    auto ep = UdpEndpoint::Parse(c.in);
    EXPECT_EQ(ep ? ep->String() : "", c.want) << c.in;
  }
}

TEST(IPNetTest, ResolveUDPTakesLiteralsAndLoopbackNames) {
  auto ep = ResolveUDP("127.0.0.1:9");
  ASSERT_TRUE(ep.ok());
  EXPECT_TRUE(ep->ip.IsLoopback());
  EXPECT_FALSE(ResolveUDP("127.0.0.1").ok());
  auto local = ResolveUDP("localhost:9");
  ASSERT_TRUE(local.ok()) << local.error().Message();
  EXPECT_TRUE(local->ip.IsLoopback());
  EXPECT_EQ(local->port, 9);
}

}  // namespace
}  // namespace lumarest::wireguard
