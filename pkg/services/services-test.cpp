#include "pkg/services/services.h"

#include <gtest/gtest.h>

#include <string>

namespace lumarest::services {
namespace {

TEST(ServicesTest, BuiltInTable) {
  const auto& d = DefaultDefs();
  ASSERT_EQ(d.size(), 23u);
  EXPECT_EQ(d.front(), (Def{21, "ftp", "FTP"}));
  EXPECT_EQ(d[8], (Def{3389, "rdp", "Remote Desktop"}));
  EXPECT_EQ(d.back(), (Def{32400, "http", "Plex"}));
  for (const auto& e : d) EXPECT_TRUE(Valid(e.Port, e.Proto, e.Label)) << e.Port;
}

TEST(ServicesTest, Valid) {
  struct Case {
    int port;
    const char* proto;
    std::string label;
    bool want;
  } cases[] = {
      {1, "ssh", "x", true},        {65535, "https", "Web", true}, {0, "ssh", "x", false},
      {65536, "ssh", "x", false},   {80, "HTTP", "Web", false},    {80, "gopher", "Web", false},
      {80, "http", "   ", false},   {80, "http", std::string(24, 'a'), true},
      {80, "http", std::string(25, 'a'), false},
      {80, "http", "  " + std::string(24, 'a') + " ", true},
      {80, "http", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                   "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       true},  // 20 characters in 40 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(Valid(c.port, c.proto, c.label), c.want) << c.port << " " << c.label;
}

TEST(ServicesTest, MergeOverridesFiltersAndCaps) {
  // Overrides, invalid entries, and a later default for the same port.
  auto m = Merge({{80, "http", "Web"}, {22, "ssh", "A"}, {22, "ssh", "B"}},
                 {{80, "https", "Admin"}, {81, "gopher", "x"}, {0, "http", "x"}, {82, "http", std::string(25, 'x')},
                  {8080, "http", "Dev"}});
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], (Def{22, "ssh", "B"}));
  EXPECT_EQ(m[1], (Def{80, "https", "Admin"}));
  EXPECT_EQ(m[2], (Def{8080, "http", "Dev"}));

  // 23 built-ins leave room for 41 new ports; overrides of present ports still apply.
  std::vector<Def> custom;
  for (int p = 10000; p < 10050; ++p) custom.push_back({p, "http", "C" + std::to_string(p)});
  custom.push_back({443, "https", "Mine"});
  auto full = Merge(DefaultDefs(), custom);
  ASSERT_EQ(full.size(), kMaxPorts);
  EXPECT_EQ(Lookup(full, 443)->Label, "Mine");
  EXPECT_TRUE(Lookup(full, 10040).has_value());
  EXPECT_FALSE(Lookup(full, 10041).has_value());
  auto ports = Ports(full);
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()));
}

TEST(ServicesTest, PortsAndLookup) {
  std::vector<Def> defs = {{90, "http", "B"}, {80, "http", "A"}, {90, "ssh", "C"}};
  EXPECT_EQ(Ports(defs), (std::vector<int>{80, 90, 90}));
  EXPECT_EQ(Lookup(defs, 90)->Label, "B");
  EXPECT_FALSE(Lookup(defs, 91).has_value());
}

TEST(ServicesTest, DefaultPortService) {
  auto table = Merge(DefaultDefs(), {{7000, "none", "Nothing"}});
  struct Case {
    const char* ports;
    const char* port;
    const char* proto;
  } cases[] = {
      {"", "", ""},
      {"abc, -5, 0, ,1.5", "", ""},
      {"22, 8443, 80", "8443", "https"},
      {"22,3389", "22", "ssh"},
      {"3000, 80", "80", "http"},
      {"12345,54321", "12345", ""},
      {"7000,12345", "7000", ""},
      {" 443 , 5001", "443", "https"},
      {"x,3389,22", "22", "ssh"},
  };
  for (const auto& c : cases) {
    auto [port, proto] = DefaultPortService(c.ports, table);
    EXPECT_EQ(port, c.port) << c.ports;
    EXPECT_EQ(proto, c.proto) << c.ports;
  }
}

}  // namespace
}  // namespace lumarest::services
