#include "intern/models/config.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "intern/config/paths.h"
#include "intern/crypto/crypto.h"
#include "intern/logging/logging.h"
#include "intern/models/json-record.h"
#include "intern/uuid/uuid.h"

namespace lumarest::models {
namespace {

using json::Json;
using std::chrono::seconds;

std::vector<std::string> Keys(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

Peer FilledPeer(const std::string& id) {
  Peer p;
  p.NodeID = id;
  p.Name = "name-" + id;
  p.Description = "desc \"quoted\" \xc3\xa9";
  p.GUID = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  p.PrivateDNS = id + ".lan";
  p.PublicKey = "pub" + id;
  p.SecureIP = "100.100.0.2";
  p.LocalIP = "192.168.1.2";
  p.LocalEndpoint = "192.168.1.2:51820";
  p.PublicEndpoint = "203.0.113.2:51820";
  p.Endpoint = "203.0.113.2:51820";
  p.AllowedIPs = "100.100.0.2/32,10.0.0.0/24";
  p.NodeType = "Client";
  p.RelayHost = true;
  p.NetworkGateway = true;
  p.PersistentKeepalive = "25";
  p.LocalHTTPPort = "8080";
  p.HostIDPort = 51821;
  p.ACL = {{"acct.group", true, false}, {"all.acct", false, true}};
  p.LastHandshakeHub = Time(seconds(1'765'000'000) + std::chrono::microseconds(123456));
  p.ConnectedHub = Time(seconds(1'765'000'100));
  p.Version = "1.3.4";
  p.Build = "261113.1125";
  p.VirtualDevices = {{"100.100.0.9", "cam", "front door", "554"}, {"100.100.0.10", "", "", ""}};
  p.Cloak = true;
  p.TLSURL = "https://203.0.113.2:443";
  p.DiscoveredEndpoint = "198.51.100.7:4000";
  p.Capabilities = "cloak,probe,dns";
  p.PreviewPorts = "80,443";
  return p;
}

Config FilledConfig() {
  Config c = NewConfig();
  c.NodeID = "acct.group.node";
  c.NodeName = "desk";
  c.InviteName = "invited";
  c.Username = "user@example.com";
  c.AuthToken = "token";
  c.Authenticated = true;
  c.LogoutReason = "expired";
  c.LoginNote = "note";
  c.LoginNewDevice = true;
  c.LoginPending = true;
  c.GUIDStored = true;
  c.AccountID = "acct";
  c.PortDefs = {{8081, "http", "Mine"}};
  c.SignalHub = "hub.example.com:443";
  c.UpgradeChannel = "beta";
  c.SyncInterval = 120;
  c.SyncOffset = 0.25;
  c.LogLevel = "debug";
  c.LogAreas = {"daemon", "proxy"};
  c.Version = "1.3.4";
  c.Build = "261113.1125";
  c.Updated = "2026-12-15 19:45:01";
  c.LegacyFirewall = true;
  c.LegacyWireGuard = true;
  c.AccessControl = true;
  c.Routes.Enabled = true;
  c.Routes.Gateway = "gw";
  Route r;
  r.Dest = "example.com";
  r.Gateway = "gw";
  r.ResolvedIPs = {"93.184.216.34", "10.9.0.0/16"};
  r.ResolvedAt = 1'765'000'000;
  r.Enabled = true;
  r.SystemRouteAdded = true;
  r.GatewayIP = "100.100.0.3";
  r.Seen = {{"93.184.216.34", 1'765'000'001}};
  c.Routes.List = {r, Route{.Dest = "0.0.0.0/0", .Gateway = "gw", .Enabled = true}};
  c.Alerts.Enabled = true;
  c.Alerts.Webhooks = {{"https://hooks.example.com/a", "Client,Server", "key"}};
  auto& w = c.Wireguard;
  w.Name = c.NodeID;
  w.LocalIP = "192.168.1.10";
  w.LocalEndpoint = "192.168.1.10:51820";
  w.ListenPort = "51820";
  w.MTU = 1380;
  w.TLS = TLSFallback{"0.0.0.0:443", "C:\\cert.pem", "C:\\key.pem"};
  w.PrivateDNS = "desk.lan";
  w.PublicDNS = "desk.example.com";
  w.Network = "100.100.0.0/16";
  w.PublicIP = "203.0.113.10";
  Self s;
  s.NodeID = c.NodeID;
  s.Name = "desk";
  s.Description = "d";
  s.GUID = c.GUID;
  s.SecureIP = w.SecureIP;
  s.PrivateDNS = "desk.lan";
  s.AllowedIPs = "100.100.0.1/32";
  s.PublicKey = w.PublicKey;
  s.NodeType = "Client";
  s.RelayHost = true;
  s.NetworkGateway = true;
  s.PersistentKeepalive = "25";
  s.AccessControl = true;
  s.ACL = {{"x", true, true}};
  s.LocalIP = "192.168.1.10";
  s.LocalEndpoint = "192.168.1.10:51820";
  s.PublicEndpoint = "203.0.113.10:51820";
  s.PublicIP = "203.0.113.10";
  s.Endpoint = "203.0.113.10:51820";
  s.DiscoveredEndpoint = "203.0.113.10:4000";
  s.Gateway = "g";
  s.Version = "1.3.4";
  s.Build = "b";
  s.LastHandshakeHub = "2026-12-15T19:00:00Z";
  s.LastHandshake = "2026-12-15T19:00:01Z";
  s.Keepalive = "25";
  s.LocalHTTPPort = "80";
  s.HostIDPort = 51821;
  s.PreviewPorts = "22";
  s.VirtualDevices = {{"100.100.0.9", "cam", "", ""}};
  s.Cloak = true;
  s.TLS = "serve";
  s.ProbeEnabled = true;
  s.Capabilities = "cloak";
  w.Self = s;
  w.Servers = {FilledPeer("hub.1")};
  w.Peers = {FilledPeer("acct.group.a"), FilledPeer("acct.group.b")};
  c.UpgradeBuild = "261200.1";
  c.UpgradeVersion = "1.3.5";
  c.UpgradeAvailable = true;
  return c;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)ConsumeLegacyACLCount();
    logging::UpdateSettings("debug", {"daemon"});
    logging::SetSinkForTest([this](const std::string& line) { lines_.push_back(line); });
  }
  void TearDown() override {
    logging::SetSinkForTest(nullptr);
    logging::UpdateSettings("info", {});
  }
  bool Logged(const std::string& text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines_;
};

TEST_F(ConfigTest, NewConfigDefaults) {
  Config c = NewConfig();
  ASSERT_EQ(c.Wireguard.PrivateKey.size(), 44u);
  auto pub = crypto::PublicKeyOf(c.Wireguard.PrivateKey);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(c.Wireguard.PublicKey, *pub);
  EXPECT_TRUE(uuid::IsValid(c.GUID));
  EXPECT_EQ(c.GUID[14], '4');
  EXPECT_EQ(c.ConfigServer, config::DefaultConfigServer);
  EXPECT_FALSE(c.PortalServer.empty());
  EXPECT_TRUE(c.AutoStart);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.SyncInterval, 60);
  EXPECT_EQ(c.Wireguard.Interface, config::WgInterface());
  EXPECT_TRUE(c.Wireguard.Self.has_value());
  EXPECT_TRUE(c.Routes.List.empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(c.Wireguard.SecureIP, m, std::regex(R"(169\.254\.(\d+)\.(\d+))")));
  for (int i : {1, 2}) {
    int v = std::stoi(m[i]);
    EXPECT_GE(v, 1);
    EXPECT_LE(v, 254);
  }
  Config other = NewConfig();
  EXPECT_NE(other.Wireguard.PrivateKey, c.Wireguard.PrivateKey);
  EXPECT_NE(other.GUID, c.GUID);
}

TEST_F(ConfigTest, NewFileLayout) {
  const std::string text = EncodeConfig(NewConfig());
  EXPECT_EQ(text.rfind("{\n  \"NodeID\": \"\",\n  \"NodeName\"", 0), 0u) << text.substr(0, 40);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.back(), '}');
  Json j = Json::parse(text);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{
                         "NodeID", "NodeName", "Username", "AuthToken", "Authenticated", "AccountID", "GUID",
                         "ConfigServer", "PortalServer", "SignalHub", "AutoStart", "SyncInterval", "LogLevel",
                         "LogAreas", "Version", "Build", "Updated", "LegacyFirewall", "LegacyWireGuard",
                         "AccessControl", "Routes", "Alerts", "Wireguard", "UpgradeBuild", "UpgradeVersion",
                         "UpgradeAvailable"}));
  EXPECT_TRUE(j["LogAreas"].is_null());
  EXPECT_EQ(j["Routes"].dump(), R"({"enabled":false,"gateway":"","routes":[]})");
  EXPECT_EQ(j["Alerts"].dump(), R"({"Enabled":false,"Webhooks":null})");
  EXPECT_EQ(Keys(j["Wireguard"]), (std::vector<std::string>{"Name", "Interface", "SecureIP", "LocalIP", "LocalEndpoint",
                                                            "ListenPort", "PrivateKey", "PublicKey", "PrivateDNS",
                                                            "PublicDNS", "Network", "PublicIP", "Self", "Servers",
                                                            "Peers"}));
  EXPECT_TRUE(j["Wireguard"]["Peers"].is_null());
  const Json& self = j["Wireguard"]["Self"];
  EXPECT_TRUE(self["ACL"].is_null());
  EXPECT_TRUE(self["VirtualDevices"].is_null());
  for (const char* omitted : {"DiscoveredEndpoint", "LocalHTTPPort", "HostIDPort", "PreviewPorts", "Cloak", "TLS",
                              "ProbeEnabled", "Capabilities"})
    EXPECT_FALSE(self.contains(omitted)) << omitted;
}

TEST_F(ConfigTest, FilledRecordKeysAndKindsOnWriting) {
  Json j = Json::parse(EncodeConfig(FilledConfig()));
  EXPECT_EQ(Keys(j).size(), 35u);
  EXPECT_EQ(Keys(j["Routes"]["routes"][0]),
            (std::vector<std::string>{"dest", "gateway", "resolved_ips", "resolved_at", "enabled",
                                      "system_route_added", "gateway_ip", "seen"}));
  EXPECT_FALSE(j["Routes"]["routes"][1].contains("seen"));
  EXPECT_TRUE(j["Routes"]["routes"][1]["resolved_ips"].is_null());
  EXPECT_EQ(j["Alerts"]["Webhooks"][0].dump(), R"({"URL":"https://hooks.example.com/a","Types":"Client,Server","APIKey":"key"})");
  const Json& peer = j["Wireguard"]["Peers"][0];
  EXPECT_EQ(peer["ACL"].dump(), R"([{"id":"acct.group","device":true,"network":false},{"id":"all.acct","device":false,"network":true}])");
  EXPECT_EQ(peer["LastHandshakeHub"], "2025-12-06T05:46:40.123456Z");
  EXPECT_EQ(peer["VirtualDevices"][1].dump(), R"({"SecureIP":"100.100.0.10"})");
  EXPECT_EQ(j["Wireguard"]["TLS"].dump(), R"({"Addr":"0.0.0.0:443","Cert":"C:\\cert.pem","Key":"C:\\key.pem"})");
  EXPECT_EQ(j["PortDefs"].dump(), R"([{"Port":8081,"Proto":"http","Label":"Mine"}])");
  EXPECT_EQ(j["SyncOffset"], 0.25);
  EXPECT_FALSE(j["Wireguard"]["Self"].contains("ProxyPort"));
}

TEST_F(ConfigTest, RoundTrip) {
  Config zeroTimes = FilledConfig();
  zeroTimes.Wireguard.Peers[0].LastHandshakeHub = Time{};
  zeroTimes.Wireguard.Self.reset();
  zeroTimes.Wireguard.TLS.reset();
  Config empty;
  empty.Routes.List.clear();
  for (const Config& original : {NewConfig(), FilledConfig(), zeroTimes, empty}) {
    const std::string text = EncodeConfig(original);
    // Into a fresh default record and into an empty one: both give the original back.
    Config fromDefaults = NewConfig();
    ASSERT_TRUE(DecodeConfig(text, fromDefaults).ok());
    EXPECT_EQ(fromDefaults, original) << text;
    Config blank;
    ASSERT_TRUE(DecodeConfig(text, blank).ok());
    EXPECT_EQ(EncodeConfig(blank), text);
  }
}

TEST_F(ConfigTest, LegacyFormsReadAndWrittenInTheCurrentForm) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(Config&)> expect;  // the record the text must read as, from NewConfig
    int legacyACLs;
  } cases[] = {
      {"acl text in a peer",
       R"({"Wireguard":{"Peers":[{"NodeID":"p","ACL":" a, b ,a,,"}]}})",
       [](Config& c) { c.Wireguard.Peers = {Peer{.NodeID = "p", .ACL = {{"a", true, true}, {"b", true, true}}}}; }, 1},
      {"acl text in self and a peer",
       R"({"Wireguard":{"Self":{"ACL":"x"},"Peers":[{"ACL":""}]}})",
       [](Config& c) {
         c.Wireguard.Self = Self{.ACL = {{"x", true, true}}};
         c.Wireguard.Peers = {Peer{}};
       },
       2},
      {"legacy webhook keys",
       R"({"Alerts":{"Enabled":true,"URL":"https://hooks.example.com/x/secret","Types":"Server","APIKey":"k"}})",
       [](Config& c) {
         c.Alerts.Enabled = true;
         c.Alerts.Webhooks = {{"https://hooks.example.com/x/secret", "Server", "k"}};
       },
       0},
      {"legacy types fill a webhook list",
       R"({"Alerts":{"Webhooks":[{"URL":"u1"},{"URL":"u2","Types":"Client"}],"Types":"Server"}})",
       [](Config& c) { c.Alerts.Webhooks = {{"u1", "Server", ""}, {"u2", "Client", ""}}; }, 0},
      {"a present webhook list wins over the legacy url",
       R"({"Alerts":{"Webhooks":[{"URL":"u1","Types":"T"}],"URL":"legacy"}})",
       [](Config& c) { c.Alerts.Webhooks = {{"u1", "T", ""}}; }, 0},
      {"keys in any letter case",
       R"({"nodeid":"n","WIREGUARD":{"peers":[{"nodeID":"p","acl":[{"id":"q","device":true}]}]},"routes":{"ENABLED":true}})",
       [](Config& c) {
         c.NodeID = "n";
         c.Wireguard.Peers = {Peer{.NodeID = "p", .ACL = {{"q", true, false}}}};
         c.Routes.Enabled = true;
       },
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)ConsumeLegacyACLCount();
    Config got = NewConfig();
    Config want = got;
    c.expect(want);
    ASSERT_TRUE(DecodeConfig(c.text, got).ok());
    EXPECT_EQ(ConsumeLegacyACLCount(), c.legacyACLs);
    EXPECT_EQ(got, want);
    const std::string written = EncodeConfig(got);
    Json j = Json::parse(written);
    EXPECT_FALSE(j["Alerts"].contains("URL"));
    EXPECT_FALSE(j["Alerts"].contains("Types"));
    for (const auto& p : j["Wireguard"]["Peers"])
      EXPECT_TRUE(p["ACL"].is_array() || p["ACL"].is_null());
    Config again = NewConfig();
    again.Wireguard.PrivateKey = got.Wireguard.PrivateKey;
    ASSERT_TRUE(DecodeConfig(written, again).ok());
    EXPECT_EQ(ConsumeLegacyACLCount(), 0);
    EXPECT_EQ(EncodeConfig(again), written);
  }
}

TEST_F(ConfigTest, LegacyWebhookLogLineHidesTheAddressPath) {
  Config c;
  ASSERT_TRUE(DecodeConfig(R"({"Alerts":{"URL":"https://hooks.example.com/services/T0/B0/secret"}})", c).ok());
  EXPECT_TRUE(Logged("Alerts: migrated legacy webhook https://hooks.example.com/... to the webhook list"));
  EXPECT_FALSE(Logged("secret"));
}

TEST_F(ConfigTest, AccessListValues) {
  struct Case {
    const char* json;
    std::vector<ACLEntry> want;
    const char* error;
  } cases[] = {
      {R"(" a, b ,a,,")", {{"a", true, true}, {"b", true, true}}, nullptr},
      {R"("")", {}, nullptr},
      {"null", {}, nullptr},
      {R"([{"id":" x ","device":"yes","network":true}])", {{" x ", false, true}}, nullptr},
      {R"([{"id":"a","device":true},{"id":"a","device":true}])", {{"a", true, false}, {"a", true, false}}, nullptr},
      {R"([{"id":"   "}])", {}, "acl: entry 0 missing or empty id"},
      {R"([{"id":"a"},{"device":true}])", {}, "acl: entry 1 missing or empty id"},
      {R"([{"id":"a"},"b"])", {}, "acl: entry 1 is not an object (got string)"},
      {R"([{"id":5}])", {}, "acl: entry 0 missing or empty id"},
      {"12", {}, "acl: unsupported value type float64"},
      {R"({"id":"a"})", {}, "acl: unsupported value type map[string]interface {}"},
  };
  for (const auto& c : cases) {
    auto got = ParseACLValue(Json::parse(c.json));
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.json;
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << c.json << ": " << got.error().Message();
      EXPECT_EQ(std::vector<ACLEntry>(got->begin(), got->end()), c.want) << c.json;
    }
  }
  // A bad access list fails the whole record.
  Config cfg;
  EXPECT_FALSE(DecodeConfig(R"({"Wireguard":{"Peers":[{"ACL":7}]}})", cfg).ok());
}

TEST_F(ConfigTest, FlattenACL) {
  EXPECT_EQ(FlattenACL({{" a ", true, false}, {"a", true, false}, {"b", false, true}}), "a");
  EXPECT_EQ(FlattenACL({}), "");
  EXPECT_EQ(ACL({{"x", true, true}, {"", true, true}, {"y", true, false}}).LegacyForm(), "x,y");
}

TEST_F(ConfigTest, HasCloakByCapabilityOrVersion) {
  struct Case {
    const char* version;
    const char* caps;
    bool want;
  } cases[] = {
      {"1.3.1", "", true},  {"1.3.0", "", false},       {"1.4", "", false},       {"2.0.0", "", true},
      {"1.3.1-beta", "", true}, {"", "", false},        {"1.4.0", "", true},      {"0.9.9", "", false},
      {"1.3.1.7", "", true},    {"v1.3.1", "", false},  {"1.3.2rc1", "", true},   {"1.3", "probe, cloak", true},
      {"1.2.9", "cloaked", false},
  };
  for (const auto& c : cases) {
    Peer p{.Version = c.version, .Capabilities = c.caps};
    EXPECT_EQ(p.HasCloak(), c.want) << c.version << " / " << c.caps;
  }
  Peer old{.Version = "1.0.0", .Capabilities = "probe"};
  EXPECT_TRUE(old.HasProbe());
  EXPECT_FALSE(old.HasTunnelID());
  Peer cloaked{.Version = "1.3.1"};
  EXPECT_TRUE(cloaked.HasProbe());
  EXPECT_TRUE(cloaked.HasTunnelID());
}

TEST_F(ConfigTest, TunnelMTU) {
  struct Case {
    const char* text;
    int want;  // -1: error
  } cases[] = {
      {"default", 0}, {"  DeFault ", 0}, {"AUTO", 0}, {"1280", 1280}, {"1420", 1420}, {" 1400 ", 1400},
      {"1279", -1},   {"1421", -1},      {"", -1},    {"fast", -1},   {"14OO", -1},   {"-1300", -1},
  };
  for (const auto& c : cases) {
    auto got = ParseTunnelMTU(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Message(), "mtu must be 1280 to 1420, or 'default'");
    } else {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
  EXPECT_EQ(EffectiveTunnelMTU(0), 1280);
  EXPECT_EQ(EffectiveTunnelMTU(1279), 1280);
  EXPECT_EQ(EffectiveTunnelMTU(1421), 1280);
  EXPECT_EQ(EffectiveTunnelMTU(1300), 1300);
}

TEST_F(ConfigTest, SanitizePeerEndpoints) {
  std::vector<Peer> peers = {
      Peer{.Endpoint = "192.168.1.5:51820", .DiscoveredEndpoint = "203.0.113.7:4000"},
      Peer{.Endpoint = "vpn.example.com:51820", .DiscoveredEndpoint = ""},
      Peer{.Endpoint = "[fe80::1]:1", .DiscoveredEndpoint = "100.64.0.1:2"},
  };
  EXPECT_EQ(SanitizePeerEndpoints(peers), 3);
  EXPECT_EQ(peers[0].Endpoint, "");
  EXPECT_EQ(peers[0].DiscoveredEndpoint, "203.0.113.7:4000");
  EXPECT_EQ(peers[1].Endpoint, "vpn.example.com:51820");
  EXPECT_EQ(peers[2].Endpoint, "");
  EXPECT_EQ(peers[2].DiscoveredEndpoint, "");
  EXPECT_TRUE(IsUndialableEndpoint("127.0.0.1:80"));
}

TEST_F(ConfigTest, ParsePortDefs) {
  auto defs = ParsePortDefs(Json::parse(
      R"([{"Port":8081,"Proto":"http","Label":"Mine"},{"Port":0,"Proto":"http","Label":"x"},{"Port":22,"Proto":"telnet","Label":"t"}])"));
  EXPECT_EQ(defs, (std::vector<services::Def>{{8081, "http", "Mine"}}));
  for (const char* none : {"null", R"("text")", R"([{"Port":"80"}])", R"([{"Port":0,"Proto":"http","Label":"x"}])", "{}"})
    EXPECT_TRUE(ParsePortDefs(Json::parse(none)).empty()) << none;
}

class RouteTest : public ConfigTest {
 protected:
  void TearDown() override {
    SetLocalIPsFunc(nullptr);
    SetAllTrafficHome(false);
    SetAllTrafficPausedUntil(Time{});
    ConfigTest::TearDown();
  }
};

TEST_F(RouteTest, ActiveUnlessItCapturesThisHost) {
  struct Case {
    const char* name;
    Route route;
    std::vector<std::string> locals;
    bool want;
  } cases[] = {
      {"covers local", {.Dest = "10.1.0.0/16", .ResolvedIPs = {"10.1.0.0/16"}, .Enabled = true}, {"10.1.2.3"}, false},
      {"no local known", {.Dest = "10.1.0.0/16", .ResolvedIPs = {"10.1.0.0/16"}, .Enabled = true}, {}, true},
      {"other network", {.Dest = "10.1.0.0/16", .ResolvedIPs = {"10.1.0.0/16"}, .Enabled = true}, {"10.2.0.1"}, true},
      {"disabled", {.Dest = "10.1.0.0/16", .ResolvedIPs = {"10.1.0.0/16"}}, {}, false},
      {"bare address equal to local", {.Dest = "h", .ResolvedIPs = {"10.1.2.3"}, .Enabled = true}, {"10.1.2.3"}, false},
      {"resolved all-traffic on a domain", {.Dest = "x.com", .ResolvedIPs = {"0.0.0.0/0"}, .Enabled = true}, {"10.1.2.3"}, true},
      {"unparsable skipped", {.Dest = "x.com", .ResolvedIPs = {"garbage"}, .Enabled = true}, {"10.1.2.3"}, true},
      {"bare v6 is one host", {.Dest = "x.com", .ResolvedIPs = {"2001:db8::1"}, .Enabled = true}, {"2001:db8::2"}, true},
  };
  for (const auto& c : cases) {
    auto locals = c.locals;
    SetLocalIPsFunc([locals] { return locals; });
    EXPECT_EQ(c.route.Active(), c.want) << c.name;
  }
}

TEST_F(RouteTest, LocalIPFromSetLocalIP) {
  SetLocalIP("not an address");
  SetLocalIP("10.1.2.3");
  SetLocalIP("also not");
  EXPECT_EQ(LocalIPs(), (std::vector<std::string>{"10.1.2.3"}));
  Route r{.Dest = "10.1.0.0/16", .ResolvedIPs = {"10.1.0.0/16"}, .Enabled = true};
  EXPECT_FALSE(r.Active());
}

TEST_F(RouteTest, AllTrafficRouteAndPause) {
  Config c;
  c.Routes.Enabled = true;
  c.Routes.List = {Route{.Dest = "0.0.0.0/0", .Gateway = "gw"}, Route{.Dest = "0.0.0.0/0", .Gateway = "gw2", .Enabled = true}};
  auto r = c.AllTrafficRoute();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Gateway, "gw2");
  EXPECT_TRUE(c.AllTrafficActive());
  EXPECT_EQ(AllTrafficPause(), "");

  SetAllTrafficHome(true);
  EXPECT_EQ(AllTrafficPause(), "home");
  EXPECT_FALSE(c.AllTrafficActive());
  SetAllTrafficHome(false);
  const Time until(seconds(1'800'000'000));
  SetAllTrafficPausedUntil(until);
  EXPECT_EQ(AllTrafficPause(), "paused");
  EXPECT_EQ(AllTrafficPausedUntil(), until);
  EXPECT_FALSE(c.AllTrafficActive());
  SetAllTrafficPausedUntil(Time{});
  EXPECT_EQ(AllTrafficPause(), "");
  EXPECT_EQ(AllTrafficPausedUntil(), Time{});

  c.Routes.Enabled = false;
  EXPECT_FALSE(c.AllTrafficRoute());
  EXPECT_FALSE(c.AllTrafficActive());
}

TEST_F(RouteTest, AllTrafficDNSServers) {
  Config c;
  c.Routes.Enabled = true;
  c.Routes.List = {Route{.Dest = "0.0.0.0/0", .Gateway = "gw", .Enabled = true}};
  c.Wireguard.Servers = {Peer{.NodeID = "gw", .SecureIP = "100.1.0.1", .Capabilities = "dns"}};
  c.Wireguard.Peers = {Peer{.NodeID = "gw", .SecureIP = "100.1.0.2", .Capabilities = "probe"},
                       Peer{.Name = "gw", .SecureIP = "", .Capabilities = "dns"},
                       Peer{.Name = "gw", .SecureIP = "100.1.0.4", .Capabilities = "probe, dns"},
                       Peer{.NodeID = "gw", .SecureIP = "100.1.0.5", .Capabilities = "dns"}};
  EXPECT_EQ(c.AllTrafficDNSServers(), (std::vector<std::string>{"100.1.0.4"}));
  c.Routes.List[0].Enabled = false;
  EXPECT_TRUE(c.AllTrafficDNSServers().empty());
}

TEST_F(RouteTest, OwnedIPs) {
  SetLocalIPsFunc([] { return std::vector<std::string>{}; });
  Routes rs;
  rs.List = {Route{.Dest = "a", .ResolvedIPs = {"1.2.3.4"}, .Enabled = true},
             Route{.Dest = "b", .ResolvedIPs = {"1.2.3.4/32", "5.6.7.8"}, .Enabled = true},
             Route{.Dest = "c", .ResolvedIPs = {"5.6.7.8"}, .Enabled = false}};
  EXPECT_EQ(rs.OwnedIPs(1), (std::vector<std::string>{"5.6.7.8"}));
  EXPECT_EQ(rs.OwnedIPs(0), (std::vector<std::string>{"1.2.3.4"}));
  EXPECT_EQ(rs.OwnedIPs(2), std::vector<std::string>{});
  rs.List[0].Enabled = false;
  EXPECT_EQ(rs.OwnedIPs(1), (std::vector<std::string>{"1.2.3.4/32", "5.6.7.8"}));
}

TEST_F(ConfigTest, UsesIPTablesOnlyOnEdgeNodes) {
  Config c;
  c.LegacyFirewall = true;
  EXPECT_EQ(c.UsesIPTables(), config::BuildNodeType == "EdgeNode");
  c.LegacyFirewall = false;
  EXPECT_FALSE(c.UsesIPTables());
}

}  // namespace
}  // namespace lumarest::models
