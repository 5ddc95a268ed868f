// The about, ID, probe, version, WireGuard and device screens against golden files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cmd/lumarest/screens/about.h"
#include "cmd/lumarest/screens/device-lists.h"
#include "cmd/lumarest/screens/fake-client-test.h"
#include "cmd/lumarest/screens/format.h"
#include "cmd/lumarest/screens/id-tables.h"
#include "cmd/lumarest/screens/wg-tables.h"
#include "intern/client/views.h"
#include "intern/config/paths.h"
#include "intern/models/json-record.h"

namespace lumarest::screens {
namespace {

using namespace std::chrono_literals;
using rpcclient::Map;

std::string Golden(const std::string& name) {
  std::ifstream in(std::string(LUMAREST_SCREENS_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  for (const auto& [token, value] : {std::pair<std::string, std::string>{"{version}", config::BuildVersion},
                                     {"{build}", config::BuildNumber}}) {
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at))
      text.replace(at, token.size(), value);
  }
  return text;
}

// ---- about

AboutInputs AboutFixture() {
  AboutInputs in;
  auto& c = in.cfg;
  c.NodeID = "me";
  c.Username = "alice";
  c.Authenticated = true;
  c.PortalServer = "https://app.lumarest.net";
  c.ConfigServer = "https://api.lumarest.net";
  c.GUID = "0b7e5d5e-3c1f-4a8e-9a55-1d2f3e4a5b6c";
  c.AutoStart = true;
  c.SyncInterval = 120;
  c.Wireguard.PrivateDNS = "laptop.alice.lumarest.net";
  c.Wireguard.SecureIP = "100.64.0.2";
  c.Wireguard.Network = "100.64.0.0/10";
  c.Wireguard.PublicKey = "cHVibGljLWtleQ==";
  c.Wireguard.LocalEndpoint = "192.168.1.10:51820";
  c.Wireguard.MTU = 1500;
  c.Wireguard.Self = models::Self{};
  c.Wireguard.Self->NetworkGateway = true;
  models::Peer other, me;
  other.NodeID = "other";
  me.NodeID = "me";
  me.NetworkGateway = true;
  c.Wireguard.Peers = {other, me};
  models::Peer hub;
  hub.PrivateDNS = "hub.alice.lumarest.net";
  hub.PublicKey = "aHViLWtleQ==";
  c.Wireguard.Servers = {hub};
  c.Routes.Gateway = "office";
  models::Route r1, r2;
  r1.Dest = "10.1.0.0/16";
  r2.Dest = "0.0.0.0/0";
  r2.Gateway = "home";
  c.Routes.List = {r1, r2};
  in.internet = true;
  in.tunnelUp = true;
  in.now = common::TimePoint(std::chrono::seconds(1'700'000'000));
  in.lastContact = in.now - 30s;
  in.virtualDevices = 2;
  return in;
}

TEST(AboutScreen, WholeScreenAndOneSection) {
  const AboutInputs in = AboutFixture();
  EXPECT_EQ(RenderAbout(in, ""), Golden("about.txt"));
  EXPECT_EQ(RenderAbout(in, "soft"), Golden("about-soft.txt"));
  EXPECT_EQ(RenderAbout(in, "x"), "");
  // A section alone has no heading, and the relay part belongs to the whole screen only.
  EXPECT_EQ(RenderAbout(in, "net").rfind("    Device Name: ", 0), 0u);
  EXPECT_EQ(RenderAbout(in, "net").find("Relay"), std::string::npos);
}

TEST(AboutScreen, OptionalLines) {
  AboutInputs in = AboutFixture();
  in.cfg.Wireguard.MTU = 0;
  in.cfg.SyncInterval = 60;
  in.cfg.Wireguard.Servers.clear();
  in.cfg.LegacyFirewall = in.cfg.LegacyWireGuard = true;
  in.virtualDevices.reset();
  in.cfg.Authenticated = false;
  const std::string conn = RenderAbout(in, "conn");
  for (const char* gone : {"Tunnel MTU", "Sync Interval", "Telemetry Host", "Last Sync"})
    EXPECT_EQ(conn.find(gone), std::string::npos) << gone;
  EXPECT_NE(conn.find("       Firewall: iptables (legacy)\n"), std::string::npos);
  EXPECT_NE(conn.find("      WireGuard: userspace (legacy)\n"), std::string::npos);
  EXPECT_NE(RenderAbout(in, "f").find("Virtual Devices: None\n"), std::string::npos);
  EXPECT_EQ(RenderAbout(in, "a").rfind("       Username: not authenticated\n", 0), 0u);
  in.cfg.Wireguard.MTU = 1400;
  EXPECT_NE(RenderAbout(in, "conn").find("     Tunnel MTU: 1400\n"), std::string::npos);
}

TEST(AboutScreen, GathersFromTheAgentAndTheLocalStore) {
  auto fake = std::make_shared<testing::FakeClient>();
  SetClient(fake);
  std::string askedKey;
  auto clock = std::make_shared<common::ManualClock>();
  SetAboutEnv({.internetUp = [] { return false; },
               .lastContact =
                   [&](const std::string& key) {
                     askedKey = key;
                     return clock->Now() - 90s;
                   },
               .virtualDevices = [] { return std::optional<std::size_t>(3); },
               .clock = clock});
  ::testing::internal::CaptureStdout();
  Config("conn");
  const std::string out = ::testing::internal::GetCapturedStdout();
  SetAboutEnv({});
  SetClient(nullptr);
  // The agent does not answer: the tunnel reads down.
  EXPECT_EQ(out.rfind("         Tunnel: down\n       Internet: Offline\n", 0), 0u) << out;
}

// ---- ID and probe tables

IDChecks IDFixture() {
  IDChecks c;
  c.answered = true;
  c.reason = "2 peers offline";
  c.rows = {{"hub.alice.lumarest.net", "100.64.0.1", "alive", 12, "ok", "udp", "udp"},
            {std::string(41, 'x') + ".lumarest", "100.64.0.7", "alive", 5, "rly", "udp", ""},
            {std::string(34, 'a') + "\xC3\xBC\xC3\xBC" + "bb", "100.64.0.8", "offline", -1, "-", "", ""}};
  return c;
}

TEST(IDTable, CheckedAndAllPeersAndFilters) {
  const IDChecks c = IDFixture();
  EXPECT_EQ(RenderID(c, "", false), Golden("id.txt"));
  EXPECT_EQ(RenderID(c, "", true), Golden("ida.txt"));
  // Words are lower-cased; only commas and blanks match nothing.
  EXPECT_NE(RenderID(c, "HUB", false).find("hub.alice"), std::string::npos);
  const std::string none = RenderID(c, " , ,", true);
  EXPECT_EQ(none.find("100.64.0."), std::string::npos);
  EXPECT_NE(none.find("Transport\n"), std::string::npos);
  // A failed request is not an empty network.
  EXPECT_EQ(RenderID(IDChecks{}, "", true), "Error: could not reach daemon\n");
  IDChecks empty;
  empty.answered = true;
  EXPECT_NE(RenderID(empty, "", true).find("Transport\n"), std::string::npos);
}

TEST(IDTable, AFailedRequestAndAnEmptyListAreToldApart) {
  auto fake = std::make_shared<testing::FakeClient>();
  SetClient(fake);
  client::RegisterViewKinds();
  ::testing::internal::CaptureStdout();
  StatusID("", false);
  fake->Answer("Daemon.RunIDChecks", Map{{"IDChecks", std::vector<models::IDCheckResult>{}}});
  StatusID("", false);
  fake->Answer("Daemon.RunIDChecks", Map{{"IDChecks", "not a list"}});
  StatusID("", false);
  const std::string out = ::testing::internal::GetCapturedStdout();
  SetClient(nullptr);
  const std::string heading = RenderID(IDChecks{{}, "", true}, "", false);
  EXPECT_EQ(out, "Error: could not reach daemon\n" + heading + "Error: could not reach daemon\n");
}

TEST(ProbeTable, SkipRelayNoEndpointAndOkRows) {
  ProbeChecks p;
  auto row = [](std::string name) {
    models::IDProbeResult r;
    r.Name = std::move(name);
    return r;
  };
  auto skipped = row("skipped-pc");
  skipped.Skip = "no tunnel ID";
  skipped.ConnMode = "-";
  skipped.Version = "1.3.2";
  auto relayed = row("relayed-pc");
  relayed.ProbeSkip = "relay";
  relayed.TunnelOk = true;
  relayed.TunnelRTT = 9;
  relayed.Endpoint = "203.0.113.9:51820";
  relayed.ConnMode = "rly";
  relayed.Version = "1.3.4";
  relayed.Build = "261113.1";
  relayed.Caps = "probe";
  auto noep = row("noep-pc");
  noep.Endpoint = "(no endpoint)";
  noep.ConnMode = "-";
  noep.Version = "1.3.4";
  auto ok = row("ok-pc");
  ok.ProbeOk = ok.TunnelOk = true;
  ok.ProbeRTT = 4;
  ok.TunnelRTT = 6;
  ok.Endpoint = "203.0.113.5:51820";
  ok.ConnMode = "ok";
  ok.Version = "1.3.4";
  ok.Build = "261113.1";
  ok.Caps = "probe,cloak";
  auto slow = row(std::string(41, 'x') + ".lumarest");
  slow.Endpoint = "198.51.100.1:4000";
  slow.ConnMode = "ok";
  p.rows = {skipped, relayed, noep, ok, slow};
  EXPECT_EQ(RenderIDP(p, ""), Golden("idp.txt"));
  EXPECT_EQ(RenderIDP(common::Error("RPC error: pipe closed"), ""), "Error: RPC error: pipe closed\n");
}

// ---- version table

TEST(VersionTable, OrderStatesAndAges) {
  InventoryInputs in;
  in.now = common::RealClock()->Now();
  in.tunnelUp = true;
  in.cfg.Wireguard.PrivateDNS = "laptop.alice.lumarest.net";
  in.cfg.Version = "1.3.4";
  in.cfg.Build = "261113.1125";
  auto peer = [&](std::string id, std::string dns, std::string type, std::string ver, std::string build) {
    models::Peer p;
    p.NodeID = id;
    p.Name = id;
    p.PrivateDNS = std::move(dns);
    p.NodeType = std::move(type);
    p.Version = std::move(ver);
    p.Build = std::move(build);
    p.ConnectedHub = in.now;
    return p;
  };
  in.peers = {peer("srv-a", "", "Server", "1.10.0", ""),
              peer("pc3", "pc3.alice.lumarest.net", "Client", "1.3.4", "1"),
              peer("srv-b", "", "Server", "1.9.0", ""),
              peer("phone", "phone.alice.lumarest.net", "Mobile", "1.3.0", ""),
              peer("toaster", "", "Toaster", "", ""),
              peer("pc2", "pc2.alice.lumarest.net", "Client", "1.3.4", "1"),
              peer("pc1", "pc1.alice.lumarest.net", "Client", "1.3.4", "2")};
  in.peers[1].ConnectedHub = in.now - 1h;  // pc3: not online at the hub
  auto state = [&](models::ConnectionState m, common::Duration ago) {
    models::PeerState s;
    s.ConnectMethod = m;
    s.LastContact = in.now - ago;
    return s;
  };
  in.states = {{"pc1", state(models::kStateDirect, 59s)},
               {"pc2", state(models::kStateRelayed, 60s)},
               {"pc3", state(models::kStateLocal, 3600s)}};
  EXPECT_EQ(RenderInventory(in, ""), Golden("versions.txt"));

  // Words keep their case here and match the name, the version or the node ID.
  const std::string pcs = RenderInventory(in, "pc");
  EXPECT_EQ(pcs.find("laptop"), std::string::npos);
  EXPECT_NE(pcs.find("pc3.alice"), std::string::npos);
  EXPECT_EQ(RenderInventory(in, "PC").find("pc1"), std::string::npos);
  EXPECT_NE(RenderInventory(in, "1.3.4").find("laptop"), std::string::npos);
  EXPECT_EQ(RenderInventory(in, "261113").find("laptop"), std::string::npos);
  // A tunnel that is down shows no state.
  in.tunnelUp = false;
  EXPECT_EQ(RenderInventory(in, "pc1"),
            Golden("versions.txt").substr(0, Golden("versions.txt").find('\n') + 1) +
                "                  pc1.alice.lumarest.net  Client    1.3.4  2            -       -\n");
}

// ---- WireGuard tables

wireguard::Key KeyOf(std::uint8_t b) {
  wireguard::Key k;
  k.fill(b);
  return k;
}

WGInputs WGFixture() {
  WGInputs in;
  in.now = common::TimePoint(std::chrono::seconds(1'700'000'000));
  in.cfg.Wireguard.PrivateDNS = "laptop.alice.lumarest.net";
  in.cfg.Wireguard.Network = "100.64.0.0/10";
  in.cfg.Wireguard.Self = models::Self{};
  in.cfg.Wireguard.Self->SecureIP = "100.64.0.3";
  in.cfg.Wireguard.Self->NodeType = "Client";
  in.cfg.Wireguard.Self->Cloak = true;
  in.cloak.endpoints = {{"40001", "192.0.2.9:51820"}};
  in.cloak.cloaked = {{"40001", true}};
  in.cloak.proxyPort = 51821;

  wireguard::Device dev;
  dev.Name = "lumarest0";
  dev.PublicKey = KeyOf(9);
  dev.ListenPort = 51820;
  auto peer = [&](std::uint8_t key, std::string endpoint, std::int64_t hsAgo, std::int64_t rx, std::int64_t tx,
                  int keepalive, std::string allowed) {
    wireguard::DevicePeer p;
    p.PublicKey = KeyOf(key);
    if (!endpoint.empty()) p.Endpoint = wireguard::UdpEndpoint::Parse(endpoint);
    if (hsAgo >= 0) p.LastHandshakeTime = in.now - std::chrono::seconds(hsAgo);
    p.ReceiveBytes = rx;
    p.TransmitBytes = tx;
    p.PersistentKeepaliveInterval = std::chrono::seconds(keepalive);
    if (!allowed.empty()) p.AllowedIPs = {*wireguard::IPNet::ParseCIDR(allowed)};
    return p;
  };
  dev.Peers = {peer(5, "127.0.0.1:40001", -1, 0, 0, 25, "100.64.0.6/32"),
               peer(1, "198.51.100.7:51820", 3725, 1536, 512, 25, "100.64.0.5/32"),
               peer(2, "203.0.113.2:51820", 45, 2048, 1048575, 0, "100.64.0.0/10"),
               peer(3, "203.0.113.1:51820", -1, 0, 0, 0, "100.64.0.1/32"),
               peer(4, "", -1, 0, 0, 0, "")};
  in.devices = {dev};

  auto record = [](std::string id, std::uint8_t key, std::string dns, std::string ip, std::string type, bool relay,
                   bool gw) {
    models::Peer p;
    p.NodeID = std::move(id);
    p.PublicKey = wireguard::KeyString(KeyOf(key));
    p.PrivateDNS = std::move(dns);
    p.SecureIP = std::move(ip);
    p.NodeType = std::move(type);
    p.RelayHost = relay;
    p.NetworkGateway = gw;
    return p;
  };
  // Servers first; a current peer of the same key replaces the server's record.
  models::Peer stale = record("hub-b-old", 2, "old.hub.b", "", "Server", false, false);
  in.byKey = KeyMap({stale, record("hub-a", 3, "hub.a.lumarest.net", "100.64.0.1", "Server", true, true)},
                    {record("beta", 5, "beta.alice.lumarest.net", "100.64.0.6", "Client", false, false),
                     record("alpha", 1, "alpha.alice.lumarest.net", "100.64.0.5", "Client", false, false),
                     record("hub-b", 2, "hub.b.lumarest.net", "100.64.0.2", "Server", true, false)});
  auto st = [](models::ConnectionState m) {
    models::PeerState s;
    s.ConnectMethod = m;
    return s;
  };
  in.states = {{"beta", st(models::kStateRelayed)}, {"alpha", st(models::kStateDirect)},
               {"hub-b", st(models::kStateRHost)}};
  return in;
}

TEST(WGTables, TheFiveFormsOverOneDevice) {
  const WGInputs in = WGFixture();
  EXPECT_EQ(RenderWG(in, WGForm::kStandard, ""), Golden("wg.txt"));
  EXPECT_EQ(RenderWG(in, WGForm::kFull, ""), Golden("wgf.txt"));
  EXPECT_EQ(RenderWG(in, WGForm::kKeys, ""), Golden("wgk.txt"));
  EXPECT_EQ(RenderWG(in, WGForm::kFlags, ""), Golden("wga.txt"));
  EXPECT_EQ(RenderWG(in, WGForm::kBlocks, ""), Golden("wg1.txt"));
}

TEST(WGTables, FiltersAndNoDevice) {
  const WGInputs in = WGFixture();
  // Case is kept; the unknown peer is found only through its endpoint.
  const std::string alpha = RenderWG(in, WGForm::kStandard, "alpha");
  EXPECT_NE(alpha.find("alpha.alice"), std::string::npos);
  EXPECT_EQ(alpha.find("beta.alice"), std::string::npos);
  EXPECT_EQ(RenderWG(in, WGForm::kStandard, "ALPHA").find("alpha.alice"), std::string::npos);
  EXPECT_NE(RenderWG(in, WGForm::kStandard, "nil").find("<nil>"), std::string::npos);
  EXPECT_NE(RenderWG(in, WGForm::kFlags, "0.0.0.0:0").find("0.0.0.0:0  "), std::string::npos);
  WGInputs none = in;
  none.devices.clear();
  EXPECT_EQ(RenderWG(none, WGForm::kStandard, ""), "No WireGuard interfaces found\n");
  EXPECT_EQ(CompactDuration(3725s), "1h2m5s");
}

TEST(WGTables, NamesAreCutAtWholeCharacters) {
  EXPECT_EQ(CutBytes(std::string(50, 'n'), 36), std::string(35, 'n') + "\xE2\x80\xA6");
  EXPECT_EQ(CutBytes(std::string(36, 'n'), 36), std::string(36, 'n'));
  // The 35th byte would split the second character of two bytes.
  const std::string utf = std::string(34, 'a') + "\xC3\xBC\xC3\xBC" + "bb";
  EXPECT_EQ(CutBytes(utf, 36), std::string(34, 'a') + "\xE2\x80\xA6");
  EXPECT_EQ(CutBytes(utf, 40), utf);
}

// ---- device lists

std::vector<DeviceRow> DeviceFixture() {
  DeviceRow me{"A very long device name that goes on",
               " (this device)",
               "laptop.alice.lumarest.net",
               "ok",
               {"100.64.0.2", "laptop.alice.lumarest.net", "laptop", ""},
               {{"Front camera", "cam.laptop.alice.lumarest.net", "ok", {"100.64.1.5", "cam", "Front camera"}},
                {"nas", "nas.laptop.alice.lumarest.net", "-", {"100.64.1.6", "nas", ""}},
                {"A printer with a very long description",
                 "printer.laptop.alice.lumarest.net",
                 "ok",
                 {"100.64.1.7", "printer", "A printer with a very long description"}}}};
  DeviceRow office{"office-pc", "", "office-pc.alice.lumarest.net", "rly",
                   {"100.64.0.9", "office-pc.alice.lumarest.net", "office-pc", ""}, {}};
  DeviceRow relay{"relay",
                  " (relay host)",
                  "relay.alice.lumarest.net",
                  "rh-ok",
                  {"100.64.0.10", "relay.alice.lumarest.net", "relay", ""},
                  {{"garage-door", "garage-door.relay.alice.lumarest.net", "rh-ok", {"100.64.1.9", "garage-door", ""}}}};
  return {me, office, relay};
}

TEST(DeviceLists, DevicesAndVirtualDevices) {
  const auto rows = DeviceFixture();
  EXPECT_EQ(RenderDevices(rows, {}), Golden("devices.txt"));
  EXPECT_EQ(RenderVDevs(rows, {}) + "--\n" + RenderVDevs(rows, {"garage"}) + "--\n" + RenderVDevs(rows, {"laptop"}),
            Golden("vdevs.txt"));
  EXPECT_EQ(RenderVDevs(rows, {"nothing"}), "");
}

TEST(DeviceLists, ListStateRefusesUnlessRunningSignedInAndTunnelUp) {
  auto fake = std::make_shared<testing::FakeClient>();
  SetClient(fake);
  client::RegisterViewKinds();
  auto message = [] {
    auto r = ListState();
    return r ? std::string() : r.error().Message();
  };
  EXPECT_EQ(message(), "the Lumarest agent is not running");
  models::AppState app;
  app.Agent = "Running";
  app.Tunnel = "Stopped";
  fake->Answer("Daemon.GetAppState", Map{{"AppState", app}});
  fake->Answer("Daemon.GetConfig", Map{{"config", "{not json"}});
  EXPECT_EQ(message().rfind("reading the configuration from the agent: failed to unmarshal config: ", 0), 0u)
      << message();
  fake->Answer("Daemon.GetConfig", Map{{"config", "{\"Authenticated\": false}"}});
  EXPECT_EQ(message(), "not logged in (lumarest login)");
  fake->Answer("Daemon.GetConfig", Map{{"config", "{\"Authenticated\": true}"}});
  EXPECT_EQ(message(), "the tunnels are not running");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Devices({}).Message(), "the tunnels are not running");
  EXPECT_EQ(VDevs({}).Message(), "the tunnels are not running");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  SetClient(nullptr);
}

}  // namespace
}  // namespace lumarest::screens
