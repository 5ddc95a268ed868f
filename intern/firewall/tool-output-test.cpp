#include "intern/firewall/tool-output.h"

#include <gtest/gtest.h>

#include <functional>

namespace lumarest::firewall {
namespace {

const std::string kRoutePrint = R"(===========================================================================
Interface List
 12...00 15 5d 01 02 03 ......Intel(R) Ethernet Connection
  7...........................Lumarest Tunnel
  1...........................Software Loopback Interface 1
===========================================================================

IPv4 Route Table
===========================================================================
Active Routes:
Network Destination        Netmask          Gateway       Interface  Metric
          0.0.0.0          0.0.0.0      192.168.1.1     192.168.1.20     25
          0.0.0.0          0.0.0.0         10.8.0.1         10.8.0.5     50
===========================================================================
Persistent Routes:
  Network Address          Netmask  Gateway Address  Metric
          0.0.0.0          0.0.0.0      192.168.1.1  Default
===========================================================================
)";

const std::string kNoDefaultRoute = R"(IPv4 Route Table
===========================================================================
Active Routes:
None
Persistent Routes:
          0.0.0.0          0.0.0.0      192.168.1.1  Default
)";

const std::string kShowAddress = R"(
Configuration for interface "Ethernet 2"
    DHCP enabled:                         Yes
    IP Address:                           192.168.1.10
    Subnet Prefix:                        192.168.1.0/24 (mask 255.255.255.0)
    Default Gateway:                      192.168.1.1

Configuration for interface "lwg0"
    DHCP enabled:                         No
    IP Address:                           10.8.0.5
    Subnet Prefix:                        10.8.0.0/16 (mask 255.255.0.0)

Configuration for interface "Wi-Fi "Home" link"
    IP Address:                           192.168.1.1

Configuration for interface "Loopback Pseudo-Interface 1"
    IP Address:                           127.0.0.1
)";

const std::string kShowInterface = R"(
Idx     Met         MTU          State                Name
---  ----------  ----------  ------------  ---------------------------
  1          75  4294967295  connected     Loopback Pseudo-Interface 1
 14          25        1500  connected     Ethernet 2
  9          35        1500  disconnected  Ethernet
  7           5        1420  connected     lwg0
)";

const std::string kShowOneInterface = R"(
Interface lwg0 Parameters
----------------------------------------------
IfLuid                             : other_7
IfIndex                            : 7
State                              : connected
Metric                             : 5
Link MTU                           : 1420 bytes
Forwarding                         : disabled
Advertising                        : disabled
Weak Host Sends                    : enabled
Forwarding                         : enabled
Current Hop Limit                  : 0
)";

std::string Crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Each case runs on the LF text and on its CRLF twin.
void BothEndings(const std::string& text, const std::function<void(const std::string&, const char*)>& check) {
  check(text, "LF");
  check(Crlf(text), "CRLF");
}

TEST(ToolOutput, DefaultRouteInterface) {
  struct Case {
    const char* name;
    const std::string* text;
    std::string want;
  };
  const std::string defaultOnly = "0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.2";  // four fields: not a route row
  const std::string tabs = "\t0.0.0.0\t0.0.0.0\tOn-link\t172.16.0.4\t281";
  const std::string noTrailingNewline = "          0.0.0.0          0.0.0.0      10.1.1.1     10.1.1.9     25";
  const std::vector<Case> cases = {
      {"first active default route", &kRoutePrint, "192.168.1.20"},
      {"persistent rows are not active routes", &kNoDefaultRoute, ""},
      {"four fields", &defaultOnly, ""},
      {"tab separated", &tabs, "172.16.0.4"},
      {"last line without newline", &noTrailingNewline, "10.1.1.9"},
  };
  for (const auto& c : cases)
    BothEndings(*c.text, [&](const std::string& text, const char* ending) {
      auto got = DefaultRouteInterfaceIP(text);
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name << " (" << ending << ")";
    });
}

TEST(ToolOutput, InterfaceNameByIP) {
  struct Case {
    std::string ip;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"192.168.1.10", "Ethernet 2"},
      {"10.8.0.5", "lwg0"},
      {"192.168.1.1", "Wi-Fi \"Home\" link"},  // not the interface holding 192.168.1.10
      {"127.0.0.1", "Loopback Pseudo-Interface 1"},
      {"192.168.1.0/24", ""},
      {"10.8.0.50", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    BothEndings(kShowAddress, [&](const std::string& text, const char* ending) {
      auto got = InterfaceNameByIP(text, c.ip);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.want) << c.ip << " (" << ending << ")";
    });
  // An address before any heading, and a heading with a single quote mark keeping the name before it.
  EXPECT_EQ(*InterfaceNameByIP("IP Address: 10.0.0.1\n", "10.0.0.1"), "");
  EXPECT_EQ(*InterfaceNameByIP("Configuration for interface \"A\"\nConfiguration for interface \"B\nIP Address: 1.2.3.4",
                               "1.2.3.4"),
            "A");
}

TEST(ToolOutput, InterfaceIdxByName) {
  struct Case {
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Ethernet 2", "14"}, {"Ethernet", "9"},   {"lwg0", "7"}, {"Loopback Pseudo-Interface 1", "1"},
      {"Name", ""},         {"connected", ""},   {"Ether", ""}, {"", ""},
      {"Ethernet 2 ", "14"},
  };
  for (const auto& c : cases)
    BothEndings(kShowInterface, [&](const std::string& text, const char* ending) {
      auto got = InterfaceIdxByName(text, c.name);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.want) << "'" << c.name << "' (" << ending << ")";
    });
}

TEST(ToolOutput, NetshListToMap) {
  BothEndings(kShowOneInterface, [](const std::string& text, const char* ending) {
    auto m = NetshListToMap(text);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ((*m)["Forwarding"], "enabled") << ending;  // the later line wins
    EXPECT_EQ((*m)["IfIndex"], "7") << ending;
    EXPECT_EQ(m->count("Link"), 0u) << ending;  // keys of several words never enter
    EXPECT_EQ(m->count("Weak"), 0u) << ending;
    EXPECT_EQ(m->count("Interface"), 0u) << ending;
  });
  EXPECT_TRUE(NetshListToMap("Forwarding: enabled\n")->empty());  // the colon must stand alone
}

TEST(ToolOutput, OversizedOutputIsRefused) {
  const std::string big(kMaxToolOutputBytes + 1, ' ');
  EXPECT_FALSE(DefaultRouteInterfaceIP(big).ok());
  EXPECT_FALSE(InterfaceNameByIP(big, "1.2.3.4").ok());
  EXPECT_FALSE(InterfaceIdxByName(big, "lwg0").ok());
  EXPECT_FALSE(NetshListToMap(big).ok());
  EXPECT_TRUE(NetshListToMap(std::string(kMaxToolOutputBytes, ' ')).ok());
}

}  // namespace
}  // namespace lumarest::firewall
