#include "pkg/endpoint/endpoint.h"

#include <gtest/gtest.h>

namespace lumarest::endpoint {
namespace {

TEST(EndpointTest, IsUndialable) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"", false},
      {"100.64.1.2:51820", true},
      {"100.127.255.255", true},
      {"100.128.0.1:1", false},
      {"[fe80::1]:51820", true},
      {"192.168.1.5", true},
      {"127.0.0.1:80", true},
      {"10.1.2.3:5", true},
      {"172.16.0.1:5", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"169.254.3.4:9", true},
      {"224.0.0.251:5353", true},
      {"224.0.1.1", false},
      {"[::1]:80", true},
      {"fd12::5", true},
      {"[ff02::1]:9", true},
      {"[ff05::1]:9", false},
      {"::ffff:192.168.1.1", true},
      {"vpn.example.com:51820", false},
      {"localhost:80", false},
      {"203.0.113.7:51820", false},
      {"[2001:db8::1]:51820", false},
      {"8.8.8.8", false},
      {"010.0.0.1", false},  // leading zeros are no address
      {"[fe80::1]", true},
      {"fe80::1%eth0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUndialable(c.text), c.want) << c.text;
}

TEST(EndpointTest, ParsesAddressesAndPrefixes) {
  for (const char* good : {"1.2.3.4", "::", "::1", "2001:db8::", "1:2:3:4:5:6:7:8", "::ffff:1.2.3.4", "64:ff9b::1.2.3.4"})
    EXPECT_TRUE(ParseAddr(good).has_value()) << good;
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.-4", ":::", "1::2::3", "1:2:3:4:5:6:7:8:9",
                          "12345::", "1:2:3:4:5:6:7:", "g::1", "1.2.3.4:80"})
    EXPECT_FALSE(ParseAddr(bad).has_value()) << bad;

  auto p = ParsePrefix("10.1.0.0/16");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Contains(*ParseAddr("10.1.200.3")));
  EXPECT_FALSE(p->Contains(*ParseAddr("10.2.0.1")));
  EXPECT_FALSE(p->Contains(*ParseAddr("::a01:1")));
  EXPECT_TRUE(ParsePrefix("0.0.0.0/0")->Contains(*ParseAddr("9.9.9.9")));
  EXPECT_TRUE(ParsePrefix("2001:db8::/32")->Contains(*ParseAddr("2001:db8:1::1")));
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "::/129", "10.0.0.0/a", "x/8"})
    EXPECT_FALSE(ParsePrefix(bad).has_value()) << bad;
}

}  // namespace
}  // namespace lumarest::endpoint
