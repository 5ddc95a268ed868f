#include "intern/doctor/rows.h"

#include <gtest/gtest.h>

#include "intern/models/json-record.h"

namespace lumarest::doctor {
namespace {

using namespace std::chrono_literals;

const common::TimePoint kNow = common::TimePoint{} + std::chrono::hours(24 * 365 * 56);

TEST(RelayProbesTest, ReadsTheAgentsListAndRefusesWrongKinds) {
  auto ok = ParseRelayProbes(
      R"([{"name":"relay-a","endpoint":"203.0.113.5:51820","ok":true,"rttMs":12,"failingSince":"0001-01-01T00:00:00Z",
          "checked":"2026-11-13T11:25:00+01:00","extra":[1,2]},
         {"name":"relay-b","endpoint":"198.51.100.7:4000","ok":false,"failingSince":"2026-11-13T11:25:00+01:00"}])");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].Name, "relay-a");
  EXPECT_TRUE((*ok)[0].OK);
  EXPECT_EQ((*ok)[0].RTTms, 12);
  EXPECT_EQ((*ok)[1].Endpoint, "198.51.100.7:4000");
  EXPECT_EQ((*ok)[1].FailingSince, *models::json::ParseTime("2026-11-13T10:25:00Z"));
  EXPECT_FALSE((*ok)[1].OverTLS);

  auto none = ParseRelayProbes("null");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  for (const char* bad : {"", "{}", "[1]", R"([{"ok":"yes"}])", R"([{"rttMs":1.5}])", R"([{"name":5}])",
                          R"([{"failingSince":"yesterday"}])", "[[[[[[[[[[[[]]]]]]]]]]]]", "[{\"name\":\"a\"}"})
    EXPECT_FALSE(ParseRelayProbes(bad).ok()) << bad;
  EXPECT_FALSE(ParseRelayProbes("[" + std::string(2 << 20, ' ') + "]").ok());
}

TEST(RelayProbesTest, ATLSLegMarksOnlyItsOwnRelay) {
  std::vector<RelayProbe> probes(3);
  probes[0].Name = "relay-a";
  probes[1].Name = "relay-b";
  probes[2].Name = "relay";
  MarkOverTLS(probes,
              "hub   hub-1: connected, leg on TLS (wss://hub)\n"
              "relay relay-a: connected, leg on TLS since 11:25:00 (wss://a)\n"
              "relay relay-b: connected, leg on UDP (wss://b)\n"
              "relay relay-bb: connected, leg on TLS (wss://bb)\n"
              "relay relay:\n");
  EXPECT_TRUE(probes[0].OverTLS);
  EXPECT_FALSE(probes[1].OverTLS);
  EXPECT_FALSE(probes[2].OverTLS);  // fewer than three words
}

TEST(RelayRowTest, EachProbeStateAndTheElapsedTime) {
  struct Case {
    bool ok, overTLS;
    common::Duration failedFor;
    std::string row;
    bool warns;
  };
  const Case cases[] = {
      {true, false, 0s, "OK (r1, 7 ms)", false},
      {false, true, 0s, "OK over TLS (r1; UDP to it does not answer)", false},
      {false, false, 30s, "UNREACHABLE (r1 at 192.0.2.9:51820, no answer for 30s)", true},
      {false, false, 29s + 600ms, "UNREACHABLE (r1 at 192.0.2.9:51820, no answer for 30s)", true},
      {false, false, 89s, "UNREACHABLE (r1 at 192.0.2.9:51820, no answer for 1m0s)", true},
      {false, false, 91s, "UNREACHABLE (r1 at 192.0.2.9:51820, no answer for 2m0s)", true},
      {false, false, 3h + 2min + 10s, "UNREACHABLE (r1 at 192.0.2.9:51820, no answer for 3h2m0s)", true},
      {false, false, -5s, "UNREACHABLE (r1 at 192.0.2.9:51820, no answer for 0s)", true},
  };
  for (const auto& c : cases) {
    RelayProbe p{"r1", "192.0.2.9:51820", c.ok, 7, kNow - c.failedFor, c.overTLS};
    const RowText r = relayRow({p}, kNow);
    EXPECT_EQ(r.row, c.row);
    EXPECT_EQ(!r.warning.empty(), c.warns) << c.row;
  }
  RelayProbe a{"a", "192.0.2.1:1", false, 0, kNow - 10s, false}, b{"b", "192.0.2.2:2", false, 0, kNow - 10s, false};
  RelayProbe good{"g", "", true, 3, {}, false};
  const RowText both = relayRow({a, good, b}, kNow);
  EXPECT_EQ(both.row, "UNREACHABLE (a at 192.0.2.1:1, no answer for 10s); OK (g, 3 ms); "
                      "UNREACHABLE (b at 192.0.2.2:2, no answer for 10s)");
  // The last unreachable relay's warning wins.
  EXPECT_EQ(both.warning.substr(0, 57), "This device cannot reach the relay host b at 192.0.2.2:2,");
  EXPECT_EQ(relayRow({}, kNow).row, "");
}

TEST(NatTextTest, PortsKeptChangedOrUnreadable) {
  struct Case {
    std::int64_t publicPort;
    const char* observed;
    const char* row;
  };
  const Case cases[] = {
      {51820, "198.51.100.4:51820", "kept (51820)"},
      {51820, "198.51.100.4:40001", "changed (51820 -> 40001)"},
      {51820, "[2001:db8::1]:51820", "kept (51820)"},
      {51820, "198.51.100.4", ""},
      {51820, "198.51.100.4:x1", ""},
      {51820, "2001:db8::1:5", ""},
      {51820, "", ""},
      {0, "198.51.100.4:51820", ""},
  };
  for (const auto& c : cases) {
    const RowText r = natText(c.publicPort, c.observed);
    EXPECT_EQ(r.row, c.row) << c.observed;
    EXPECT_EQ(r.warning.empty(), std::string(c.row).rfind("changed", 0) != 0) << c.observed;
  }
  EXPECT_EQ(natText(51820, "198.51.100.4:40001").warning,
            "This network changes the device's port (51820 -> 40001), so inbound\n"
            "    traffic may not connect. A common cause is a router behind another\n"
            "    router (double NAT) without DMZ or bridge mode set up.");
}

TEST(RelayPortTextTest, AutomaticPortWarns) {
  EXPECT_EQ(relayPortText(51820, false).row, "51820 (fixed)");
  EXPECT_TRUE(relayPortText(51820, false).warning.empty());
  const RowText r = relayPortText(40123, true);
  EXPECT_EQ(r.row, "40123 (auto-assigned, changes at every restart)");
  EXPECT_TRUE(r.warning.ends_with("then run:\n      lumarest wgport <port>")) << r.warning;
}

TEST(TLSRowsTest, ModesRelayHostsAndLegs) {
  EXPECT_EQ(tlsRows("", false, false, "", "").row, "");
  EXPECT_EQ(tlsRows("off", false, false, "", "relay r: connected, leg on TLS").row, "");
  auto none = tlsRows("auto", false, false, "", "\n  \n");
  EXPECT_EQ(none.row, "auto, no endpoint offered by the hub or the relay");
  EXPECT_TRUE(none.legs.empty());
  EXPECT_TRUE(none.warning.empty());

  auto legs = tlsRows("auto", false, false, "",
                      "hub   hub-1: connected, leg on UDP (wss://h)\nrelay  r1:   connected, leg on TLS since 1:00 (wss://r)");
  EXPECT_EQ(legs.row, "auto");
  EXPECT_EQ(legs.legs, (std::vector<std::string>{"hub hub-1: connected, leg on UDP (wss://h)",
                                                 "relay r1: connected, leg on TLS since 1:00 (wss://r)"}));
  EXPECT_EQ(legs.warning, "The relay r1 leg runs over TLS: UDP to it does not answer on this network. The tunnel "
                          "works; expect higher latency until UDP returns.");

  auto serving = tlsRows("on", true, true, "0.0.0.0:443", "");
  EXPECT_EQ(serving.row, "on, endpoint running (0.0.0.0:443)");
  EXPECT_TRUE(serving.warning.empty());
  auto stopped = tlsRows("on", true, false, "", "");
  EXPECT_EQ(stopped.row, "on, endpoint not running (not started)");
  EXPECT_EQ(stopped.warning, "The TLS fallback endpoint is not running (not started): nodes on networks that block "
                             "UDP cannot fall back to this relay.");
}

TEST(MTURowTest, LiveAgainstWanted) {
  struct Case {
    std::int64_t configured;
    int wanted, live;
    const char* row;
    const char* warning;
  };
  const Case cases[] = {
      {0, 1280, 0, "1280 (default), interface not up", ""},
      {1400, 1400, 1400, "1400 (config)", ""},
      {1500, 1280, 1420, "1420 on lwg0, config asks 1280 (config)",
       "Tunnel MTU on lwg0 is 1420, config asks for 1280 - restart the tunnel or run: lumarest mtu 1500"},
      {0, 1280, 1420, "1420 on lwg0, config asks 1280 (default)",
       "Tunnel MTU on lwg0 is 1420, config asks for 1280 - restart the tunnel or run: lumarest mtu default"},
  };
  for (const auto& c : cases) {
    const RowText r = mtuRow(c.configured, c.wanted, c.live, "lwg0");
    EXPECT_EQ(r.row, c.row);
    EXPECT_EQ(r.warning, c.warning);
  }
}

TEST(IPv6RowTest, TheStopgapsThreeLists) {
  std::string warning;
  EXPECT_EQ(ipv6Row({}, {}, {}, &warning), "n/a (no routed domain has IPv6)");
  EXPECT_EQ(ipv6Row({"a.test", "b.test"}, {}, {}, &warning), "OK (2 domains)");
  EXPECT_EQ(ipv6Row({"a.test", "b.test"}, {}, {"b.test"}, &warning), "cannot confirm (no IPv6 path to b.test)");
  EXPECT_TRUE(warning.empty());
  EXPECT_EQ(ipv6Row({"a.test", "b.test"}, {"a.test", "b.test"}, {}, &warning), "NOT BLOCKED for a.test, b.test");
  EXPECT_EQ(warning, "IPv6 to a.test, b.test is not blocked, so it can bypass the gateway - check the daemon log");
}

TEST(LayoutTest, HeaderRowsAndSummary) {
  const std::string h = Header("Client", "1.3.5", "261113.1125");
  // 45 columns left-aligned, then 35 right-aligned.
  EXPECT_EQ(h, "Lumarest Client v1.3.5  b261113.1125" + std::string(9 + 8, ' ') + "System Prerequisites Doctor\n\n");
  EXPECT_EQ(Row("Tunnel MTU", "1280 (default)"), "          Tunnel MTU: 1280 (default)\n");
  EXPECT_EQ(Summary({}, {}), "\nAll required dependencies installed!\n\n");
  EXPECT_EQ(Summary({"x", "x"}, {"w1", "two\n    lines"}),
            "\nRequired Actions:\n  - x\n  - x\n\nWarnings:\n  - w1\n  - two\n    lines\n\n");
  EXPECT_EQ(firewallRow(true, false).row, "INCOMPLETE (WinDivert)");
  EXPECT_EQ(firewallRow(false, false).row, "Not installed (optional)");
  EXPECT_TRUE(firewallRow(true, true).warning.empty());
  EXPECT_EQ(wgVersionWord("wireguard-tools v1.0.20210914 - https://git.zx2c4.com/wireguard-tools/\n"), "v1.0.20210914");
  EXPECT_EQ(wgVersionWord("  single\n"), "single");
}

}  // namespace
}  // namespace lumarest::doctor
