#include "cmd/lumarest/handlers/settings-commands.h"

#include <gtest/gtest.h>

#include "cmd/lumarest/handlers/commands-fixture-test.h"
#include "cmd/lumarest/screens/settings-mask.h"
#include "intern/models/json-record.h"
#include "pkg/services/services.h"

namespace lumarest::handlers {
namespace {

using rpcclient::Map;

class SettingsCommandsTest : public testing::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    WriteConfig(models::Config{});
  }
  bool Sent() { return !rpc_.Calls().empty(); }
};

TEST_F(SettingsCommandsTest, OnOffWordsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"gateway", "maybe"}, "'gateway' invalid parameter"},
      {{"cloak", "sometimes"}, "'cloak' invalid parameter"},
      {{"legacywireguard", "TRUE"}, "'legacywireguard' requires [true|false|on|off|enable|disable]"},
      {{"legacyfirewall"}, "legacy firewall only available on EdgeNode"},
      {{"legacyfirewall", "on"}, "legacy firewall only available on EdgeNode"},
      {{"uiport"}, "this command is only available on EdgeNode devices"},
      {{"netconfig", "status"}, "this command is only available on EdgeNode devices"},
      {{"mtu", "1500"}, "mtu must be 1280 to 1420, or 'default'"},
      {{"mtu", "abc"}, "mtu must be 1280 to 1420, or 'default'"},
      {{"ports", "HELP"}, "unknown argument \"HELP\"; try: lumarest ports help"},
      {{"configserver", " "}, "empty server"},
      {{"tls", "serve", "cert.pem"}, TLSUsageText()},
      {{"tls", "Force"}, TLSUsageText()},
      {{"tls", "on", "now"}, TLSUsageText()},
      {{"tls", "serve", "a", "b", "c", "d"}, TLSUsageText()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.words).Message(), c.error) << fmt::format("{}", fmt::join(c.words, " "));
    EXPECT_FALSE(Sent()) << fmt::format("{}", fmt::join(c.words, " "));
  }
  EXPECT_EQ(TLSUsageText().size(), 955u);
  EXPECT_EQ(TLSUsageText(), Golden("tls-usage.txt"));
}

TEST_F(SettingsCommandsTest, GatewayAndCloakSendTheValueAndShowFromTheFile) {
  ASSERT_TRUE(Run({"gateway", "On"}).ok());
  ASSERT_TRUE(Run({"gateway", "1"}).ok());
  ASSERT_TRUE(Run({"gateway", "off"}).ok());
  auto calls = rpc_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "Daemon.SetGateway");
  EXPECT_EQ(calls[0].timeout, std::chrono::seconds(10));
  EXPECT_TRUE(*rpcclient::Get<bool>(calls[1].args, "Gateway"));
  EXPECT_FALSE(*rpcclient::Get<bool>(calls[2].args, "Gateway"));
  ASSERT_TRUE(Run({"cloak", "yes"}).ok());
  EXPECT_EQ(rpc_.Calls().back().method, "Daemon.SetCloak");
  EXPECT_EQ(Output(),
            "Network gateway: enabled\nNetwork gateway: enabled\nNetwork gateway: disabled\nCloak : Enabled\n");

  // Before the first download there is no device record.
  rpc_.Reset();
  rpc_.AgentDown();
  ASSERT_TRUE(Run({"cloak"}).ok());
  ASSERT_TRUE(Run({"gateway"}).ok());
  EXPECT_EQ(Output(), "Cloak : Disabled\nNetwork gateway: disabled\n");
  // The show forms read the file again.
  models::Config cfg;
  cfg.Wireguard.Self = models::Self{};
  cfg.Wireguard.Self->Cloak = true;
  cfg.Wireguard.Self->NetworkGateway = true;
  cfg.ConfigServer = "https://myorg.lumarest.net";
  std::ofstream(config::Dirs().configFile, std::ios::trunc) << models::EncodeConfig(cfg);
  ASSERT_TRUE(Run({"cloak"}).ok());
  ASSERT_TRUE(Run({"gateway"}).ok());
  ASSERT_TRUE(Run({"cs"}).ok());
  EXPECT_EQ(Output(), "Cloak : Enabled\nNetwork gateway: enabled\nConfig server : https://myorg.lumarest.net\n");
  EXPECT_EQ(Run({"gateway", "on"}).Message().rfind("open ", 0), 0u) << "the request's error unchanged";
}

TEST_F(SettingsCommandsTest, ConfigServerSendsTheCompletedURL) {
  rpc_.Answer("Daemon.SetConfigServer", {});
  ASSERT_TRUE(Run({"configserver", "myorg"}).ok());
  EXPECT_EQ(Arg(0, "ConfigServer"), "https://myorg.lumarest.net");
  rpc_.Answer("Daemon.SetConfigServer", {{"ConfigServer", "https://stored.example"}});
  ASSERT_TRUE(Run({"cs", "http://127.0.0.1:8443"}).ok());
  EXPECT_EQ(Arg(1, "ConfigServer"), "http://127.0.0.1:8443");
  EXPECT_EQ(Output(), "Config server : https://myorg.lumarest.net\nConfig server : https://stored.example\n");
}

TEST_F(SettingsCommandsTest, LegacyWireGuardSendsTheWordAsTyped) {
  ASSERT_TRUE(Run({"legacywireguard"}).ok());
  ASSERT_TRUE(Run({"legacywireguard", "enable"}).ok());
  ASSERT_TRUE(Run({"legacywireguard", "false"}).ok());
  EXPECT_EQ(Arg(0, "Enable"), "enable");
  EXPECT_EQ(Output(), "Legacy WireGuard: disabled\nLegacy WireGuard enabled\nLegacy WireGuard disabled\n");
  rpc_.Fail("Daemon.SetLegacyWireGuard", common::Error("access denied"));
  EXPECT_EQ(Run({"legacywireguard", "on"}).Message(), "failed to set legacy wireguard: access denied");
}

TEST_F(SettingsCommandsTest, MTUShowsTheConfiguredValueAndTheLiveOne) {
  models::Config cfg;
  cfg.Wireguard.MTU = 1500;  // out of range: shown as the floor
  WriteConfig(cfg);
  rpc_.AgentDown();
  ASSERT_TRUE(Run({"mtu"}).ok());
  EXPECT_EQ(Output(), "Tunnel MTU: 1280 (config)\nInterface: unknown (daemon not running)\n");

  rpc_.Reset();
  rpc_.Answer("Daemon.GetTunnelMTU", {{"Interface", "Lumarest"}, {"Live", 1400.0}});
  WriteConfig(models::Config{});
  ASSERT_TRUE(Run({"mtu"}).ok());
  rpc_.Answer("Daemon.GetTunnelMTU", {{"Interface", "Lumarest"}, {"Live", std::int64_t{0}}});
  ASSERT_TRUE(Run({"mtu"}).ok());
  EXPECT_EQ(Output(), "Tunnel MTU: 1280 (default)\nInterface Lumarest: 1400\nTunnel MTU: 1280 (default)\n"
                      "Interface Lumarest: not up\n");

  rpc_.Answer("Daemon.SetTunnelMTU", {{"Configured", std::int64_t{1380}}, {"Applied", true}, {"Interface", "Lumarest"}});
  ASSERT_TRUE(Run({"mtu", " 1380 "}).ok());
  EXPECT_EQ(Arg(2, "MTU"), "1380");
  rpc_.Answer("Daemon.SetTunnelMTU", {{"Configured", std::int64_t{0}}, {"Applied", false}});
  ASSERT_TRUE(Run({"mtu", "AUTO"}).ok());
  EXPECT_EQ(Arg(3, "MTU"), "AUTO") << "sent as typed";
  EXPECT_EQ(Output(), "Tunnel MTU: 1380 (config)\nApplied to Lumarest\nTunnel MTU: 1280 (default)\n"
                      "Takes effect when the tunnel starts\n");
  rpc_.Fail("Daemon.SetTunnelMTU", common::Error("boom"));
  EXPECT_EQ(Run({"mtu", "default"}).Message(), "setting mtu: boom");
}

TEST_F(SettingsCommandsTest, ListenPortFromTheLocalEndpoint) {
  struct Case {
    Map reply;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {{{"PublicPort", std::int64_t{51820}}, {"AutoAssigned", true}}, "Listen port: 51820 (auto-assigned)\n"},
      {{{"PublicPort", 51821.0}, {"AutoAssigned", false}}, "Listen port: 51821\n"},
      {{{"PublicPort", std::int64_t{0}}, {"Endpoint", "192.168.1.5:51830"}}, "Listen port: 51830\n"},
      {{{"Endpoint", "[fe80::1]:51830"}}, "Listen port: auto-assigned\n"},
      {{{"Endpoint", "192.168.1.5:"}}, "Listen port: auto-assigned\n"},
      {{}, "Listen port: auto-assigned\n"},
  };
  for (const auto& c : cases) {
    rpc_.Answer("Daemon.GetLocalEndpoint", c.reply);
    ASSERT_TRUE(Run({"lport"}).ok());
    EXPECT_EQ(Output(), c.printed);
  }
  rpc_.Reset();
  rpc_.AgentDown();
  ASSERT_TRUE(Run({"wgport"}).ok());
  EXPECT_EQ(Output(), "Listen port: unknown (daemon not running)\n");
  EXPECT_EQ(Run({"lport", "51900"}).Message().rfind("setting listen port: open ", 0), 0u);

  rpc_.Answer("Daemon.SetListenPort", {{"ListenPort", ""}, {"Changed", true}});
  ASSERT_TRUE(Run({"lport", " auto "}).ok());
  EXPECT_EQ(Arg(2, "ListenPort"), "auto");
  EXPECT_EQ(Output(), "Listen port set to: auto\nTunnel restarting in background...\n");
}

TEST_F(SettingsCommandsTest, PortsMergesTheAccountRows) {
  ASSERT_TRUE(Run({"ports"}).ok());
  const std::string out = Output();
  const std::size_t builtIn = services::DefaultDefs().size();
  std::size_t base = 0;
  for (std::size_t at = out.find("  base\n"); at != std::string::npos; at = out.find("  base\n", at + 1)) ++base;
  EXPECT_EQ(base, builtIn);
  EXPECT_EQ(base, 23u);
  EXPECT_EQ(out.rfind("  Port  Proto   Label             Source\n", 0), 0u) << out;
  EXPECT_NE(out.find("\n    22  ssh     Terminal          base\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n\n23 definitions, 0 from the account.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Manage account rows"), std::string::npos);

  models::Config cfg;
  cfg.PortDefs = {services::Def{22, "ssh", "Shell"}, services::Def{9999, "http", "Wiki"}};
  cfg.PortalServer = "https://portal.example/";
  WriteConfig(cfg);
  ASSERT_TRUE(Run({"ports"}).ok());
  const std::string merged = Output();
  EXPECT_NE(merged.find("\n    22  ssh     Shell             account (override)\n"), std::string::npos) << merged;
  EXPECT_EQ(merged.find("Terminal"), std::string::npos) << "the port shows once";
  EXPECT_NE(merged.find("\n  9999  http    Wiki              account\n"), std::string::npos) << merged;
  EXPECT_NE(merged.find("\n\n24 definitions, 2 from the account.\n"
                        "Manage account rows: https://portal.example/account/service-ports\n"),
            std::string::npos)
      << merged;

  ASSERT_TRUE(Run({"ports", "help"}).ok());
  EXPECT_EQ(Output(), Golden("ports-help.txt"));
  EXPECT_TRUE(rpc_.Calls().empty());
}

TEST_F(SettingsCommandsTest, TLSWordsToRequestsAndTheReply) {
  struct Case {
    std::vector<std::string> words;
    std::string method;
    Map args;
  };
  const std::vector<Case> cases = {
      {{"tls"}, "Daemon.GetTLSTunnel", {}},
      {{"tls", "yes"}, "Daemon.SetTLSTunnel", {{"Mode", "auto"}}},
      {{"tls", "OFF"}, "Daemon.SetTLSTunnel", {{"Mode", "off"}}},
      {{"tls", "force"}, "Daemon.SetTLSTunnel", {{"Mode", "force"}}},
      {{"tls", "auto"}, "Daemon.SetTLSTunnel", {{"Mode", "auto"}}},
      {{"tls", "serve"}, "Daemon.SetTLSTunnel", {{"Mode", "serve"}}},
      {{"tls", "serve", "c.pem", "k.pem"}, "Daemon.SetTLSTunnel", {{"Mode", "serve"}, {"Cert", "c.pem"}, {"Key", "k.pem"}}},
      {{"tls", "serve", "c.pem", "k.pem", ":8443"},
       "Daemon.SetTLSTunnel",
       {{"Mode", "serve"}, {"Cert", "c.pem"}, {"Key", "k.pem"}, {"Addr", ":8443"}}},
  };
  rpc_.Answer("Daemon.GetTLSTunnel", {{"Mode", "off"}});
  rpc_.Answer("Daemon.SetTLSTunnel", {{"Mode", "off"}});
  for (const auto& c : cases) {
    rpc_.Reset();
    rpc_.Answer("Daemon.GetTLSTunnel", {{"Mode", "off"}});
    rpc_.Answer("Daemon.SetTLSTunnel", {{"Mode", "off"}});
    ASSERT_TRUE(Run(c.words).ok()) << fmt::format("{}", fmt::join(c.words, " "));
    ASSERT_EQ(rpc_.Calls().size(), 1u);
    EXPECT_EQ(rpc_.Calls()[0].method, c.method);
    EXPECT_EQ(rpc_.Calls()[0].args, c.args) << fmt::format("{}", fmt::join(c.words, " "));
    EXPECT_EQ(Output(), "TLS fallback: off\n");
  }
  rpc_.Answer("Daemon.GetTLSTunnel", {{"Mode", "auto"}, {"Legs", "hub: udp\nrelay r1: tls"}});
  ASSERT_TRUE(Run({"tls"}).ok());
  rpc_.Answer("Daemon.GetTLSTunnel", {{"Mode", "auto"}});
  ASSERT_TRUE(Run({"tls"}).ok());
  rpc_.Answer("Daemon.GetTLSTunnel", {{"Mode", "auto"}, {"RelayHost", true}, {"Serving", true}, {"Endpoint", ":443"}});
  ASSERT_TRUE(Run({"tls"}).ok());
  rpc_.Answer("Daemon.GetTLSTunnel", {{"Mode", "force"}, {"RelayHost", true}});
  ASSERT_TRUE(Run({"tls"}).ok());
  EXPECT_EQ(Output(),
            "TLS fallback: auto\nLegs:\n  hub: udp\n  relay r1: tls\n"
            "TLS fallback: auto\nLegs: none (no endpoint offered by the hub or the relay)\n"
            "TLS fallback: auto\nEndpoint: running (:443)\n"
            "TLS fallback: force\nEndpoint: not running\n");
  rpc_.Fail("Daemon.SetTLSTunnel", common::Error("access denied: this request needs an elevated caller"));
  EXPECT_EQ(Run({"tls", "on"}).Message(), "tls: access denied: this request needs an elevated caller");
}

TEST_F(SettingsCommandsTest, ProxyTableOfTheAgentsPeers) {
  models::Config cfg;
  cfg.NodeName = "desk";
  cfg.Wireguard.Self = models::Self{};
  cfg.Wireguard.Self->Cloak = true;
  models::Peer lap;
  lap.GUID = "g-lap";
  lap.PrivateDNS = "laptop.acct.lumarest";
  cfg.Wireguard.Peers = {lap};
  cfg.AuthToken = "never-shown";
  rpc_.Answer("Daemon.GetConfig", {{"config", models::json::ToText(cfg, -1)}});
  const std::string peers =
      R"([{"localPort":40001,"endpoint":"203.0.113.7:51820","guid":"g-lap","name":"lap","cloaked":true,)"
      R"("registered":true,"lastSeen":"3s"},)"
      R"({"localPort":40002,"endpoint":"198.51.100.2:51820","guid":"","name":"","lastSeen":"1m"},)"
      R"({"localPort":40003,"endpoint":"192.0.2.9:4500","guid":"g-nas","name":"Nas","lastSeen":"9s"}])";
  rpc_.Answer("Daemon.GetCloakEndpoints",
              {{"PeerInfo", peers}, {"Endpoints", std::string("{}")}, {"ProxyPort", std::int64_t{51820}}});
  auto row = [](std::size_t width, std::vector<std::string> cols) {
    const std::size_t widths[] = {width, 28, 10, 5, 4, 10};
    std::string out;
    for (std::size_t i = 0; i < 6; ++i) {
      cols[i].resize(std::max(cols[i].size(), widths[i]), ' ');
      out += cols[i] + "  ";
    }
    return out + cols[6] + "\n";
  };
  ASSERT_TRUE(Run({"proxy", "lap"}).ok());
  const std::size_t w = std::string("laptop.acct.lumarest").size();
  EXPECT_EQ(Output(), "desk - cloak: true  ProxyPort: 51820\n\n" +
                          row(w, {"Name", "RemoteEndpoint", "WGPort", "Cloak", "Type", "LastSeen", "GUID"}) +
                          row(w, {"laptop.acct.lumarest", "203.0.113.7:51820", "lo:40001", "yes", "cfg", "3s", "g-lap"}) +
                          "\n1 entries\n");
  ASSERT_TRUE(Run({"proxy", "198.51"}).ok());
  EXPECT_EQ(Output(), "desk - cloak: true  ProxyPort: 51820\n\n" +
                          row(4, {"Name", "RemoteEndpoint", "WGPort", "Cloak", "Type", "LastSeen", "GUID"}) +
                          row(4, {"-", "198.51.100.2:51820", "lo:40002", "-", "auto", "1m", "-"}) + "\n1 entries\n");
  ASSERT_TRUE(Run({"proxy", "nobody"}).ok());
  EXPECT_EQ(Output(), "desk - cloak: true  ProxyPort: 51820\n\n" +
                          row(4, {"Name", "RemoteEndpoint", "WGPort", "Cloak", "Type", "LastSeen", "GUID"}) +
                          "\n0 entries\n");
  // All rows, by the lower-cased display name.
  ASSERT_TRUE(Run({"proxy"}).ok());
  const std::string all = Output();
  EXPECT_LT(all.find("\n-  "), all.find("\nlaptop"));
  EXPECT_LT(all.find("\nlaptop"), all.find("\nNas"));

  rpc_.Answer("Daemon.GetCloakEndpoints", {{"Endpoints", std::string(R"({"40001":"203.0.113.7:51820"})")}});
  ASSERT_TRUE(Run({"proxy", "x"}).ok());
  EXPECT_EQ(Output(), "desk - cloak: true  ProxyPort: 0\n\nWGPort    RemoteEndpoint\n40001     203.0.113.7:51820\n"
                      "\n1 entries\n");
  rpc_.Answer("Daemon.GetCloakEndpoints", {{"ProxyPort", std::int64_t{0}}});
  ASSERT_TRUE(Run({"proxy"}).ok());
  EXPECT_EQ(Output(), "desk - cloak: true  ProxyPort: 0\n\nProxy not running (no endpoint data)\n");
  rpc_.Reset();
  rpc_.AgentDown();
  EXPECT_EQ(Run({"proxy"}).Message().rfind("getting config: open ", 0), 0u);
}

TEST_F(SettingsCommandsTest, SettingsShowsTheFileWithItsSecretsMasked) {
  const std::string stored = R"({
  "Username": "alice",
  "AuthToken": "tok-123",
  "Zeta": 1,
  "Wireguard": {
    "PrivateKey": "wg-private",
    "PublicKey": "wg-public"
  },
  "Alerts": {
    "APIKey": "",
    "Webhooks": [
      {
        "URL": "https://hooks.example/a",
        "APIKey": "k-1"
      }
    ]
  },
  "Alpha": "PrivateKey"
})";
  WriteConfigText(stored);
  ASSERT_TRUE(Run({"settings"}).ok());
  std::string want = stored;
  for (const char* secret : {"tok-123", "wg-private", "k-1"}) {
    auto at = want.find(std::string("\"") + secret + "\"");
    ASSERT_NE(at, std::string::npos);
    want.replace(at + 1, std::string(secret).size(), screens::kSecretMask);
  }
  EXPECT_EQ(Output(), want + "\n");
  EXPECT_TRUE(rpc_.Calls().empty());

  WriteConfigText("{\"AuthToken\": \"tok-123\", ");
  auto st = Run({"settings"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message().find("tok-123"), std::string::npos);
  EXPECT_EQ(Output(), "");
}


}  // namespace
}  // namespace lumarest::handlers
