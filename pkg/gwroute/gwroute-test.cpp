#include "pkg/gwroute/gwroute.h"

#include <gtest/gtest.h>

namespace lumarest::gwroute {
namespace {

TEST(GwRouteTest, AllTrafficSpellings) {
  for (const char* s : {"0/0", "ALL", " 0/0 ", "0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1", "\tAll\n"})
    EXPECT_EQ(NormalizeDest(s), "0.0.0.0/0") << s;
  // Anything else is returned exactly as given.
  for (const char* s : {" Example.com ", "10.0.0.0/8", "0.0.0.0/2", "::/0"}) EXPECT_EQ(NormalizeDest(s), s);
  for (const char* s : {"::/0", " ::/1", "8000::/1"}) EXPECT_TRUE(IsForbiddenAll(s)) << s;
  for (const char* s : {"0.0.0.0/0", "2000::/3", "all"}) EXPECT_FALSE(IsForbiddenAll(s)) << s;
}

TEST(GwRouteTest, OverlapAndSamePrefix) {
  EXPECT_TRUE(Overlap("10.0.0.0/8", "10.1.2.0/24"));
  EXPECT_TRUE(Overlap("10.1.2.0/24", "10.0.0.0/8"));
  EXPECT_TRUE(Overlap("10.1.2.3", "10.1.0.0/16"));
  EXPECT_FALSE(Overlap("10.1.2.0/24", "10.1.3.0/24"));
  EXPECT_FALSE(Overlap("junk", "10.0.0.0/8"));
  EXPECT_TRUE(samePrefix("10.0.0.5/24", "10.0.0.0/24"));
  EXPECT_TRUE(samePrefix("10.0.0.5", "10.0.0.5/32"));
  EXPECT_FALSE(samePrefix("10.0.0.0/25", "10.0.0.0/24"));
  EXPECT_FALSE(samePrefix("x", "x"));
}

TEST(GwRouteTest, CheckPrefixes) {
  std::vector<Claim> claims{{"office", {"10.0.0.0/24"}}, {"db.example", {"192.0.2.7/32"}}};
  EXPECT_EQ(CheckPrefixes("new", {"10.0.0.0/24"}, "", claims).Message(), "10.0.0.0/24 is already routed by office");
  EXPECT_EQ(CheckPrefixes("new", {"192.0.2.7"}, "", claims).Message(), "192.0.2.7 is already routed by db.example");
  EXPECT_TRUE(CheckPrefixes("new", {"10.0.0.0/25"}, "", claims).ok());
  // A destination never conflicts with its own earlier networks.
  EXPECT_TRUE(CheckPrefixes("office", {"10.0.0.0/24"}, "", claims).ok());
  EXPECT_EQ(CheckPrefixes("x", {"100.64.3.0/24"}, "100.64.0.0/10", {}).Message(),
            "100.64.3.0/24 is inside the Lumarest network");
  // All-traffic skips both checks.
  EXPECT_TRUE(CheckPrefixes("x", {"0.0.0.0/0"}, "0.0.0.0/0", {{"y", {"0.0.0.0/0"}}}).ok());
}

TEST(GwRouteTest, DNS64Prefixes) {
  EXPECT_EQ(DNS64Prefixes("100.64.0.0/10"), std::vector<std::string>{"64:ff9b::6440:0/106"});
  EXPECT_EQ(DNS64Prefixes("10.1.2.3/24"), std::vector<std::string>{"64:ff9b::a01:200/120"});
  EXPECT_EQ(DNS64Prefixes("100.64.0.0/10, fd00::/8, junk"), std::vector<std::string>{"64:ff9b::6440:0/106"});
  EXPECT_EQ(DNS64Prefixes(" 10.0.0.0/8 ,192.168.1.0/24"),
            (std::vector<std::string>{"64:ff9b::a00:0/104", "64:ff9b::c0a8:100/120"}));
  EXPECT_TRUE(DNS64Prefixes("").empty());
}

TEST(GwRouteTest, HoldAddressesKeepsExactlyTheHold) {
  using namespace std::chrono;
  common::TimePoint now{seconds(1'000'000)};
  std::map<std::string, std::int64_t> seen{{"b/32", 1'000'000 - 86400}, {"c/32", 1'000'000 - 86401}};
  auto kept = HoldAddresses(seen, {"z/32", "a/32"}, now, hours(24));
  EXPECT_EQ(kept, (std::vector<std::string>{"a/32", "b/32", "z/32"}));
  EXPECT_EQ(seen.count("c/32"), 0u);
  EXPECT_EQ(seen["a/32"], 1'000'000);
}

TEST(GwRouteTest, NetText) {
  EXPECT_EQ(NetString(*ParseNet("2001:db8:1::5/48")), "2001:db8:1::/48");
  EXPECT_EQ(NetString(*ParseNet("10.1.2.3/24")), "10.1.2.0/24");
  EXPECT_FALSE(ParseNet("10.1.2.3/33"));
}

}  // namespace
}  // namespace lumarest::gwroute
