#include "cmd/lumarest/handlers/diagnostic-commands.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "cmd/lumarest/handlers/commands-fixture-test.h"
#include "cmd/lumarest/handlers/local-http-test.h"
#include "intern/models/vdevices.h"
#include "intern/platform/service-manager.h"

namespace lumarest::handlers {
namespace {

using namespace std::chrono_literals;
using rpcclient::Map;

class DiagnosticCommandsTest : public testing::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    models::ResetDevicesManagerForTest();
    SetFirewallRuleCheckForTest([this](const std::string& rule) { return rules_.count(rule) > 0; });
  }
  void TearDown() override {
    SetFirewallRuleCheckForTest(nullptr);
    models::ResetDevicesManagerForTest();
    CommandsFixture::TearDown();
  }
  std::set<std::string> rules_{"Lumarest WG", "Lumarest ID"};
};

TEST_F(DiagnosticCommandsTest, TheFirewallReportByGatewayRoleAndAccessList) {
  const std::string note =
      "\nNote: WinDivert operates at WFP highest priority (before Windows Firewall)\n"
      "      Only WireGuard and ID rules are needed in Windows Firewall\n"
      "      ICMP, ACL, and NAT are handled by WinDivert at packet level\n";
  FirewallFacts plain{.wgRule = true, .idRule = true, .wgPort = 51820, .idPort = 51820};
  EXPECT_EQ(RenderFirewallReport(plain),
            "\nWindows Firewall Rules:\n  [OK] Lumarest WireGuard (UDP 51820)\n  [OK] Lumarest ID (TCP 51820)\n"
            "\nWinDivert NAT:\n  Status: NAT disabled (no gateway mode or virtual devices)\n" + note);
  struct Case {
    FirewallFacts f;
    std::string middle;
  } cases[] = {
      {{.wgRule = true, .idRule = true, .wgPort = 1, .idPort = 2, .virtualDevices = 2},
       "  Status: Inactive\n  Reason: Virtual devices (2 configured)\n"},
      {{.wgRule = true, .idRule = true, .wgPort = 1, .idPort = 2, .gatewayMode = true, .natActive = true},
       "  Status: Active\n  Reason: Gateway mode\n  Private Subnet: unknown\n  Port Range: 40000-49151\n\n"
       "  ACL Enforcement: Disabled (AccessControl off)\n"},
      {{.wgRule = true, .idRule = true, .wgPort = 1, .idPort = 2, .gatewayMode = true, .natActive = true,
        .privateSubnet = "10.8.0.0/24", .accessControl = true},
       "  Status: Active\n  Reason: Gateway mode\n  Private Subnet: 10.8.0.0/24\n  Port Range: 40000-49151\n\n"
       "  ACL Enforcement: Disabled (no ACL configured)\n"},
  };
  for (const auto& c : cases) {
    const std::string out = RenderFirewallReport(c.f);
    const std::string head = "\nWinDivert NAT:\n";
    const auto at = out.find(head);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(out.substr(at + head.size()), c.middle + note);
  }
}

TEST_F(DiagnosticCommandsTest, FirewallReadsTheRulesTheConfigurationAndTheAgentsTranslation) {
  models::Config cfg;
  cfg.Wireguard.ListenPort = "51900";
  cfg.Wireguard.Network = "10.8.0.0/24";
  cfg.Wireguard.Self = models::Self{};
  cfg.Wireguard.Self->NetworkGateway = true;
  cfg.Wireguard.Self->AccessControl = true;
  cfg.Wireguard.Self->ACL = {{"nas.acct", true, false}, {"laptop.acct", true, false}, {"lan", false, true}};
  WriteConfig(cfg);
  ASSERT_TRUE(models::GetDevicesManager().AddDevice({.SecureIP = "10.8.0.50", .TargetIP = "192.168.1.50"}).ok());
  rules_.erase("Lumarest ID");
  rpc_.Answer("Daemon.GetNATStats", {{"nat_enabled", true}, {"Success", true}});
  ASSERT_TRUE(Run({"fw"}).ok());
  EXPECT_EQ(Output(), Golden("firewall-active.txt"));

  // The agent's gateway is down (or the agent is): inactive, without the subnet lines.
  rpc_.Reset();
  rpc_.AgentDown();
  ASSERT_TRUE(Run({"firewall"}).ok());
  const std::string out = Output();
  EXPECT_NE(out.find("  Status: Inactive\n  Reason: Gateway mode + Virtual devices\n\nNote:"), std::string::npos) << out;

  // A listen port that is not a number: the default.
  cfg.Wireguard.ListenPort = "auto";
  WriteConfig(cfg);
  ASSERT_TRUE(Run({"firewall"}).ok());
  EXPECT_NE(Output().find("[OK] Lumarest WireGuard (UDP 51820)"), std::string::npos);
}

TEST_F(DiagnosticCommandsTest, NatPrintsTheAgentsErrorOrItsTable) {
  rpc_.Answer("Daemon.GetNATStats", {{"Error", "NAT not available (gateway mode not active or not Windows)"}});
  ASSERT_TRUE(Run({"nat"}).ok());
  EXPECT_EQ(Output(), "NAT not available (gateway mode not active or not Windows)\n");

  auto flow = [](const char* proto, int port, const char* ip, int oport, int age, bool vdev, const char* dst) {
    Map m{{"protocol", proto}, {"nat_port", port}, {"orig_src_ip", ip}, {"orig_src_port", oport},
          {"age_seconds", age}, {"vdev", vdev}};
    if (dst) m["orig_dst_ip"] = dst;
    return m;
  };
  Map counters{{"tcp_entries", 1}, {"udp_entries", 1}, {"icmp_entries", 1}, {"total_entries", 3},
               {"snat_entries", 3}, {"dnat_entries", 0}, {"vdev_mappings", 1}, {"Success", true}};
  Map detailed = counters;
  detailed["tcp_udp"] = std::vector<Map>{flow("TCP", 40000, "10.8.0.7", 5000, 12, false, nullptr),
                                         flow("UDP", 40001, "10.8.0.9", 53, 3, true, "192.168.1.50")};
  detailed["icmp"] = rpcclient::List{
      Map{{"nat_id", 40002}, {"orig_src_ip", "10.8.0.7"}, {"orig_id", 77}, {"age_seconds", 1}, {"vdev", true}},
      rpcclient::Value("not a map")};
  detailed["vdev"] = std::vector<Map>{{{"secure_ip", "10.8.0.50"}, {"target_ip", "192.168.1.50"}}};
  rpc_.Answer("Daemon.GetNATStats", detailed);
  ASSERT_TRUE(Run({"nat", "-d"}).ok());
  EXPECT_EQ(Output(), Golden("nat-detailed.txt"));
  EXPECT_EQ(rpc_.Calls().back().args.at("Detailed"), rpcclient::Value(true));

  // "-D" is not the flag; an empty table shows no entry lists.
  Map empty{{"tcp_entries", 0}, {"udp_entries", 0}, {"icmp_entries", 0}, {"total_entries", 0}, {"vdev_mappings", 0},
            {"tcp_udp", std::vector<Map>{}}, {"Success", true}};
  rpc_.Answer("Daemon.GetNATStats", empty);
  ASSERT_TRUE(Run({"nat", "-D"}).ok());
  EXPECT_EQ(rpc_.Calls().back().args.at("Detailed"), rpcclient::Value(false));
  EXPECT_EQ(Output(), "NAT Table Statistics:\n\n  TCP entries:  0\n  UDP entries:  0\n  ICMP entries: 0\n"
                      "  Total entries: 0\n\nUse 'lumarest nat -d' for detailed NAT table entries\n");
  ASSERT_TRUE(Run({"nat", "detailed"}).ok());
  EXPECT_NE(Output().find("Total entries: 0\n\nDetailed NAT Entries:\n\n\nUse 'lumarest nat -d'"), std::string::npos);

  rpc_.Fail("Daemon.GetNATStats", common::Error("request timed out", common::ErrorKind::kTimeout));
  auto failed = Run({"nat"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.Message(), "getting NAT stats: request timed out");
}

TEST_F(DiagnosticCommandsTest, HttpTestWordsAreCheckedFirst) {
  ASSERT_TRUE(Run({"httptest"}).ok());
  EXPECT_EQ(Output(), "Usage: httptest <port>        # server\n       httptest <host> [port] # client\n");
  struct Case {
    std::vector<std::string> words;
    const char* error;
  } cases[] = {
      {{"httptest", "70000"}, "invalid port: 70000"},
      {{"httptest", "0"}, "invalid port: 0"},
      {{"httptest", "host", "8080x"}, "invalid port: 8080x"},
      {{"httptest", "host", "65536"}, "invalid port: 65536"},
      {{"httptest", "a", "1", "2"}, "too many arguments"},
  };
  for (const auto& c : cases) {
    auto st = Run(c.words);
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.Message(), c.error);
  }
  EXPECT_EQ(Output(), "");
}

TEST_F(DiagnosticCommandsTest, HttpTestClientReportsAReplyOrTheFailureAsALine) {
  testing::LocalHttp server;
  const std::string port = std::to_string(server.Port());
  const std::regex okLine("127\\.0\\.0\\.1:" + port + " OK \\(\\d+ms\\)\n");
  ASSERT_TRUE(Run({"httptest", "127.0.0.1", port}).ok());
  EXPECT_TRUE(std::regex_match(Output(), okLine));
  server.Reply(200, "");
  ASSERT_TRUE(Run({"httptest", "127.0.0.1", port}).ok());
  EXPECT_TRUE(std::regex_match(Output(), okLine));
  server.Reply(404, "404 page not found\n");
  ASSERT_TRUE(Run({"httptest", "127.0.0.1", port}).ok());
  EXPECT_TRUE(std::regex_match(Output(), std::regex("127\\.0\\.0\\.1:" + port + " 404 404 Not Found \\(\\d+ms\\)\n")));
  server.Reply(200, "something else");
  ASSERT_TRUE(Run({"httptest", "127.0.0.1", port}).ok());
  EXPECT_TRUE(std::regex_match(Output(), std::regex("127\\.0\\.0\\.1:" + port + " 200 200 OK \\(\\d+ms\\)\n")));

  // Nobody listens there any more.
  testing::LocalHttp* gone = new testing::LocalHttp();
  const std::string closed = std::to_string(gone->Port());
  delete gone;
  ASSERT_TRUE(Run({"httptest", "127.0.0.1", closed}).ok());
  EXPECT_EQ(Output(), "127.0.0.1:" + closed + " connection refused\n");
}

TEST_F(DiagnosticCommandsTest, HttpTestServerAnswersUntilInterrupted) {
  std::uint16_t port = 0;
  {
    testing::LocalHttp probe;  // a port that was free a moment ago
    port = probe.Port();
  }
  auto served = std::async(std::launch::async, [&] { return startHTTPTestServer(port); });
  // Wait, with a deadline, until it answers.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    line = httpTestClient("127.0.0.1", port);
    if (line.find(" OK (") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(line.find(" OK ("), std::string::npos) << line;
  // A second server on the same port fails to listen.
  auto busy = startHTTPTestServer(port);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.Message().rfind("server error: listen tcp4 ", 0), 0u) << busy.Message();

  platform::RaiseInterruptForTest("interrupt");
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get().ok());
  const std::string out = Output();
  EXPECT_EQ(out.rfind("Listening on :" + std::to_string(port) + "\n", 0), 0u) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\n127\\.0\\.0\\.1:\\d+ -> OK\n"))) << out;
}

TEST_F(DiagnosticCommandsTest, SignalCommandsCheckTheirWordsBeforeSending) {
  ASSERT_TRUE(Run({"signal"}).ok());
  const std::string usage = Output();
  EXPECT_EQ(usage, signalUsage());
  EXPECT_EQ(usage.rfind("Usage: lumarest signal <subcommand> [args]\n\nSubcommands:\n", 0), 0u);
  ASSERT_TRUE(Run({"signal", "HELP"}).ok());
  EXPECT_EQ(Output(), usage);
  struct Case {
    std::vector<std::string> words;
    const char* error;
  } cases[] = {
      {{"signal", "Bogus"}, "unknown signal subcommand: bogus"},
      {{"signal", "echo", "hub"}, "usage: lumarest signal echo <dest> <message>"},
      {{"signal", "send", "n.acct"}, "usage: lumarest signal send <dest> <json>"},
      {{"signal", "send", "n.acct", "[1,2]"}, "invalid JSON payload: not a JSON object"},
      {{"signal", "json"}, "usage: lumarest signal json '{\"to\":\"dest\",\"payload\":{...}}'"},
      {{"signal", "json", R"({"payload":{}})"}, "missing 'to' field in JSON"},
      {{"signal", "json", R"({"to":"acct"})"}, "missing 'payload' field in JSON"},
  };
  for (const auto& c : cases) {
    auto st = Run(c.words);
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.Message(), c.error);
  }
  auto bad = Run({"signal", "send", "n.acct", "{nope"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.Message().rfind("invalid JSON payload: ", 0), 0u);
  EXPECT_TRUE(rpc_.Calls().empty());
  EXPECT_EQ(Output(), "");
}

TEST_F(DiagnosticCommandsTest, SignalCommandsSendWhatWasTyped) {
  rpc_.Answer("Daemon.SignalStatus", {{"Connected", true}});
  ASSERT_TRUE(Run({"signal", "echo", "hub", "hello", "there"}).ok());
  ASSERT_TRUE(Run({"signal", "send", "acct", R"({"type":)", R"("ready"})"}).ok());
  ASSERT_TRUE(Run({"signal", "json", R"({"from":"me","to":"acct","payload":{"cmd":"echo","data":"test"}})"}).ok());
  ASSERT_TRUE(Run({"signal", "status"}).ok());
  EXPECT_EQ(Output(), "Echo sent to hub: hello there\n"
                      "Note: 'acct' has no dot, will broadcast to all nodes in account\n"
                      "Sent to acct: {\"type\": \"ready\"}\n"
                      "Sent: {\"from\":\"me\",\"to\":\"acct\",\"payload\":{\"cmd\":\"echo\",\"data\":\"test\"}}\n"
                      "Signal channel: connected\n");
  const auto calls = rpc_.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(Arg(0, "Dest") + "|" + Arg(0, "Data"), "hub|hello there");
  const auto* payload = rpcclient::Get<Map>(calls[1].args, "Payload");
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(*payload, (Map{{"type", "ready"}}));
  EXPECT_EQ(Arg(2, "To") + "|" + Arg(2, "PayloadJSON") + "|" + Arg(2, "From"), R"(acct|{"cmd":"echo","data":"test"}|me)");

  rpc_.Reset();
  rpc_.Fail("Daemon.SignalSend", common::Error("access denied: this request needs an elevated caller"));
  rpc_.Answer("Daemon.SignalStatus", {});
  auto denied = Run({"signal", "send", "n.acct", "{}"});
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.Message(), "failed to send message: access denied: this request needs an elevated caller");
  ASSERT_TRUE(Run({"signal", "status"}).ok());
  EXPECT_EQ(Output(), "Signal channel: not connected\n");
  ASSERT_TRUE(Run({"signal", "json", R"({"to":"acct","payload":null})"}).ok());
  EXPECT_EQ(Arg(2, "PayloadJSON") + "|" + Arg(2, "From"), "null|<none>");
}

TEST_F(DiagnosticCommandsTest, TimeoutEndsWithTheClientsTimeOut) {
  rpc_.Fail("Daemon.TestTimeout", common::Error(rpcclient::kNotReady, common::ErrorKind::kTimeout));
  auto st = Run({"timeout", "ignored"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message(), rpcclient::kNotReady);
  ASSERT_EQ(rpc_.Calls().size(), 1u);
  EXPECT_EQ(rpc_.Calls()[0].timeout, rpcclient::kDefaultTimeout);

  rpc_.Answer("Daemon.TestTimeout", {{"Message", "This should not be seen"}, {"A", 1}});
  ASSERT_TRUE(Run({"timeout"}).ok());
  EXPECT_EQ(Output(), "Unexpected result: map[A:1 Message:This should not be seen]\n");
}

}  // namespace
}  // namespace lumarest::handlers
