#include "cmd/lumarest/daemon/download/config-download.h"

#ifdef _WIN32
#include <windows.h>

#include "intern/platform/wide.h"
#else
#include <unistd.h>
#endif

#include <condition_variable>
#include <set>
#include <thread>

#include "cmd/lumarest/daemon/download/config-download-test-support.h"
#include "intern/platform/platform.h"
#include "intern/registry/fake-registry.h"
#include "intern/registry/registry.h"

namespace lumarest::daemon {
namespace {

using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::SeenRequest;
using Json = nlohmann::ordered_json;

class ConfigDownloadTest : public testing::DownloadFixture {};

// Whether another thread could take ConfigLock now.
bool LockFreeElsewhere() {
  bool free = false;
  std::thread([&] {
    free = models::ConfigLock.try_lock();
    if (free) models::ConfigLock.unlock();
  }).join();
  return free;
}

std::string HubTime(common::TimePoint t) {
  // The hub's time text: "2006-01-02 15:04:05.999999999 -0700 MST", here in UTC.
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &tt);
#else
  gmtime_r(&tt, &tm);
#endif
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf) + ".5 +0000 UTC";
}

TEST_F(ConfigDownloadTest, RequestCarriesExactlyTheKeysAndHeaders) {
  Mutate([](models::Config& c) {
    c.InviteName = "invited-box";
    c.Wireguard.PublicKey = "pk-self";
  });
  ServeJson(Json::object());
  ASSERT_TRUE(ConfigDownload(Deps()).ok());
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, std::string("/api/client/get/config/") + testing::kGUID);
  EXPECT_EQ(r.headers.at("content-type"), "application/json, charset=UTF-8");
  EXPECT_EQ(r.headers.at("user-agent"), "Lumrest-Client/1.2");
  EXPECT_EQ(r.headers.at("accept-encoding"), "gzip");
  EXPECT_EQ(r.headers.count("authorization"), 0u);

  const Json body = Json::parse(r.body);
  std::set<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.insert(it.key());
  std::set<std::string> want = {"Username", "AuthToken", "GUID", "Hostname", "Platform", "LocalIP", "LocalEndpoint",
                                "PublicKey", "Version", "Build", "NodeType", "Capabilities", "PreviewPorts", "Error"};
  if (config::InContainer()) want.insert("Container");
  EXPECT_EQ(keys, want);
  for (auto it = body.begin(); it != body.end(); ++it) EXPECT_TRUE(it.value().is_string()) << it.key();
  EXPECT_EQ(body["Username"], "alice@example.net");
  EXPECT_EQ(body["AuthToken"], "tok-1");
  EXPECT_EQ(body["GUID"], testing::kGUID);
  EXPECT_EQ(body["Hostname"], "invited-box");
  EXPECT_EQ(body["Platform"], "windows amd64");
  EXPECT_EQ(body["LocalIP"], "192.168.7.20");
  EXPECT_EQ(body["LocalEndpoint"], "192.168.7.20:51830");
  EXPECT_EQ(body["PublicKey"], "pk-self");
  EXPECT_EQ(body["Version"], "1.3.4");
  EXPECT_EQ(body["Build"], "261113.1125");
  EXPECT_EQ(body["NodeType"], "Client");
  EXPECT_EQ(body["Capabilities"], "cloak,probe,peerid,ports,coprobe");
  EXPECT_EQ(body["Error"], "");
  if (config::InContainer()) {
    EXPECT_EQ(body["Container"], "docker");
  }
}

TEST(DeviceFacts, PlatformWordFollowsTheInstallationType) {
  const struct {
    const char* stored;  // nullptr: no value
    const char* want;
  } cases[] = {{nullptr, "windows"}, {"Client", "windows"}, {"Server", "winserver"}, {"Server Core", "winserver"}};
  for (const auto& c : cases) {
    registry::testing::FakeRegistry reg;
    if (c.stored)
      reg.Set(platform::RegHive::kLocalMachine, registry::kCurrentVersionKey, "InstallationType", {.text = c.stored});
    EXPECT_EQ(PlatformWord(reg), c.want) << (c.stored ? c.stored : "(none)");
  }
}

TEST(DeviceFacts, TheHostNameComesFromTheSystemNotTheEnvironment) {
  const auto computerName = platform::GetEnv("COMPUTERNAME");
  const auto hostName = platform::GetEnv("HOSTNAME");
  platform::SetEnv("COMPUTERNAME", "name-from-the-environment");
  platform::SetEnv("HOSTNAME", "name-from-the-environment");
  const std::string got = WithDefaults({}).hostname();
#ifdef _WIN32
  wchar_t buf[256];
  DWORD n = 256;
  ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsHostname, buf, &n));
  const std::string want = platform::Narrow(std::wstring(buf, n));
#else
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  const std::string want = buf;
#endif
  for (auto [name, saved] : {std::pair{"COMPUTERNAME", computerName}, std::pair{"HOSTNAME", hostName}}) {
    if (saved) platform::SetEnv(name, *saved);
    else platform::UnsetEnv(name);
  }
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(got, want);
}

TEST_F(ConfigDownloadTest, ExtraCapabilitiesAndPreviewPorts) {
  ServeJson(Json::object());
  auto d = Deps();
  d.dnsRelayStillRunning = [](const std::string&) { return true; };
  d.tlsServing = [] { return true; };
  std::vector<int> gotPorts;
  d.advertisedSelfPorts = [&](const std::string&, const std::vector<int>& ports) {
    gotPorts = ports;
    return std::string("22,3389");
  };
  ASSERT_TRUE(ConfigDownload(d).ok());
  const Json body = Json::parse(Seen().at(0).body);
  EXPECT_EQ(body["Capabilities"], "cloak,probe,peerid,ports,coprobe,dns,tls");
  EXPECT_EQ(body["PreviewPorts"], "22,3389");
  EXPECT_FALSE(gotPorts.empty());
}

TEST_F(ConfigDownloadTest, VirtualDevicesReportTheirPortsAndTheSilentSetIsReplaced) {
  ServeJson(Json::object());
  auto d = Deps();
  std::vector<models::VirtualDevice> devices = {
      {.SecureIP = "10.8.0.50", .Name = "cam", .TargetIP = "192.168.7.40"},
      {.SecureIP = "10.8.0.51", .Name = "plug", .TargetIP = "192.168.7.41"},
      {.SecureIP = "10.8.0.52", .Name = "half", .TargetIP = ""},
      {.SecureIP = "", .Name = "unallocated", .TargetIP = "192.168.7.43"}};
  d.vdevsForSync = [&] { return devices; };
  std::vector<std::string> scanned;
  d.scanPorts = [&](const std::string& host, const std::vector<int>& ports) {
    EXPECT_FALSE(ports.empty());
    scanned.push_back(host);
    return std::string(host == "192.168.7.40" ? "80,554" : "");
  };
  std::vector<std::vector<std::string>> marked;
  d.markSilentVDevs = [&](const std::vector<models::VirtualDevice>& list) {
    std::vector<std::string> ips;
    for (const auto& v : list) ips.push_back(v.SecureIP);
    marked.push_back(ips);
  };
  ASSERT_TRUE(ConfigDownload(d).ok());
  Json body = Json::parse(Seen().at(0).body);
  EXPECT_EQ(body["VDevPorts"], (Json{{"10.8.0.50", "80,554"}}));
  EXPECT_EQ(body["VDevTargets"], (Json{{"10.8.0.50", "192.168.7.40"}, {"10.8.0.51", "192.168.7.41"}}));
  EXPECT_EQ(scanned, (std::vector<std::string>{"192.168.7.40", "192.168.7.41"}));
  EXPECT_TRUE(Logged("VDev cam (192.168.7.40) scan: \"80,554\""));

  // None qualifies: neither key, and the set is still replaced (by an empty one).
  devices.resize(0);
  ASSERT_TRUE(ConfigDownload(d).ok());
  body = Json::parse(Seen().at(1).body);
  EXPECT_FALSE(body.contains("VDevPorts"));
  EXPECT_FALSE(body.contains("VDevTargets"));
  EXPECT_EQ(marked, (std::vector<std::vector<std::string>>{{"10.8.0.51"}, {}}));
}

TEST_F(ConfigDownloadTest, HubAndTwoPeersLandByTheRules) {
  const auto now = clock_->Now();
  Mutate([](models::Config& c) {
    c.Wireguard.Network = "10.99.0.0/16";
    models::Peer stored;
    stored.NodeID = "n-local";
    stored.Name = "laptop";
    stored.PublicKey = "key-local";
    stored.LocalEndpoint = "192.168.7.30:51820";
    stored.Endpoint = "198.51.100.30:51820";
    c.Wireguard.Peers = {stored};
  });
  models::PeerState local;
  local.ConnectMethod = models::kStateLocal;
  models::GetPeerStateManager().UpdatePeerState("n-local", local);

  Json reply = {
      {"AccountID", "acct-1"},
      {"Wireguard.Network", "10.99.0.0/16"},
      {"Wireguard.Self", {{"NodeID", "n-self"}, {"Name", "desk"}, {"SecureIP", "10.99.0.2"}}},
      {"Wireguard.Servers",
       Json::array({{{"Name", "hub-1"}, {"NodeID", "h1"}, {"Endpoint", "203.0.113.1:51820"}, {"PublicKey", "key-hub"},
                     {"Keepalive", "15"}, {"AllowedIPs", "10.99.0.1/32"}}})},
      {"Wireguard.Peers",
       Json::array({{{"NodeID", "n-local"},
                     {"Name", "laptop"},
                     {"PublicKey", "key-local"},
                     {"SecureIP", "10.99.0.3"},
                     {"Endpoint", "203.0.113.30:51820"},
                     {"LastHandshake", HubTime(now - 30s)}},
                    {{"NodeID", "n-new"},
                     {"Name", "nas"},
                     {"PublicKey", "key-new"},
                     {"SecureIP", "10.99.0.4"},
                     {"Endpoint", "192.168.50.4:51820"},
                     {"HostIDPort", "51999"}}})},
  };
  // Gzip on the wire, too.
  const std::string body = testing::GzipText(reply.dump());
  Serve([body](const SeenRequest&) { return CannedResponse{200, {{"Content-Encoding", "gzip"}}, body}; });
  auto st = ConfigDownload(Deps());
  ASSERT_TRUE(st.ok()) << st.Message();

  const models::Config c = OnDisk();
  ASSERT_EQ(c.Wireguard.Servers.size(), 1u);
  const auto& hub = c.Wireguard.Servers[0];
  EXPECT_EQ(hub.Name, "hub-1");
  EXPECT_EQ(hub.HostIDPort, 51820);
  EXPECT_EQ(hub.PersistentKeepalive, "15");
  EXPECT_EQ(hub.Endpoint, "203.0.113.1:51820");
  EXPECT_EQ(hub.ConnectedHub, now);

  ASSERT_EQ(c.Wireguard.Peers.size(), 2u);
  const auto& p1 = c.Wireguard.Peers[0];
  EXPECT_EQ(p1.NodeID, "n-local");
  EXPECT_EQ(p1.Endpoint, "192.168.7.30:51820");  // local state: the LAN endpoint wins
  EXPECT_EQ(p1.LocalEndpoint, "192.168.7.30:51820");
  EXPECT_EQ(p1.PersistentKeepalive, "25");
  EXPECT_EQ(p1.HostIDPort, 51820);
  EXPECT_EQ(p1.AllowedIPs, "10.99.0.3/32");
  const auto& p2 = c.Wireguard.Peers[1];
  EXPECT_EQ(p2.NodeID, "n-new");
  EXPECT_EQ(p2.Endpoint, "");  // private address from the server is not dialled
  EXPECT_EQ(p2.AllowedIPs, "");
  EXPECT_EQ(p2.HostIDPort, 51999);
  EXPECT_EQ(p2.PersistentKeepalive, "25");
  EXPECT_TRUE(Logged("nas - ignoring undialable endpoint 192.168.50.4:51820"));
  EXPECT_TRUE(Logged("nas - new peer, starting in relay mode"));

  ASSERT_TRUE(c.Wireguard.Self.has_value());
  EXPECT_EQ(c.Wireguard.Self->HostIDPort, 51820);
  EXPECT_EQ(c.Wireguard.Self->Gateway, "192.168.7.1");
  EXPECT_EQ(c.NodeID, "n-self");
  EXPECT_EQ(c.Wireguard.SecureIP, "10.99.0.2");
  EXPECT_FALSE(c.Updated.empty());

  const std::string states = PeerStateText();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), '\n');
  const Json sj = Json::parse(states);
  ASSERT_TRUE(sj["Peers"].contains("n-local"));
  ASSERT_TRUE(sj["Peers"].contains("n-new"));
  EXPECT_EQ(sj["Peers"]["n-local"]["IsAliveWGHub"], true);
  EXPECT_EQ(sj["Peers"]["n-local"]["ConnectMethod"], models::kStateLocal);
  EXPECT_EQ(sj["Peers"]["n-new"]["IsAliveWGHub"], false);
  EXPECT_EQ(restarts_, 0);  // a first SecureIP is no change
}

// The same reply bytes again are not decoded, yet land as the full rules would: the peer states,
// the time and every local change since the last apply still count.
TEST_F(ConfigDownloadTest, TheSameReplyAgainLandsAsTheFullRulesWould) {
  const auto t0 = clock_->Now();
  Mutate([](models::Config& c) { c.Wireguard.Network = "10.99.0.0/16"; });
  Json reply = {
      {"AccountID", "acct-1"},
      {"SyncInterval", 60},
      {"Wireguard.Network", "10.99.0.0/16"},
      {"Wireguard.Self", {{"NodeID", "n-self"}, {"Name", "desk"}, {"SecureIP", "10.99.0.2"}}},
      {"Wireguard.Servers",
       Json::array({{{"Name", "hub-1"}, {"NodeID", "h1"}, {"Endpoint", "203.0.113.1:51820"}, {"PublicKey", "key-hub"}}})},
      {"Wireguard.Peers",
       Json::array({{{"NodeID", "n-a"},
                     {"Name", "laptop"},
                     {"PublicKey", "key-a"},
                     {"SecureIP", "10.99.0.3"},
                     {"Endpoint", "203.0.113.30:51820"},
                     {"LastHandshake", HubTime(t0 - 30s)}},
                    {{"NodeID", "n-b"},
                     {"Name", "nas"},
                     {"PublicKey", "key-b"},
                     {"SecureIP", "10.99.0.4"},
                     {"LocalEndpoint", "198.51.100.40:51820"},
                     {"Endpoint", "203.0.113.40:51820"}}})},
  };
  ServeJson(reply);
  const auto sync = [&] {
    {
      std::lock_guard lock(linesMu_);
      lines_.clear();
    }
    auto st = ConfigDownload(Deps());
    ASSERT_TRUE(st.ok()) << st.Message();
  };
  const auto hubAlive = [&](const std::string& node) {
    return Json::parse(PeerStateText())["Peers"][node]["IsAliveWGHub"].get<bool>();
  };
  constexpr const char* kSame = "reply unchanged since the last apply";

  sync();
  EXPECT_FALSE(Logged(kSame));
  const models::Config first = OnDisk();
  ASSERT_EQ(first.Wireguard.Peers.size(), 2u);
  EXPECT_TRUE(hubAlive("n-a"));

  // Nothing moved but the time: the hub's and the record's times follow it, the rest stays.
  clock_->Advance(60s);
  sync();
  EXPECT_TRUE(Logged(kSame));
  models::Config c = OnDisk();
  ASSERT_EQ(c.Wireguard.Servers.size(), 1u);
  EXPECT_EQ(c.Wireguard.Servers[0].ConnectedHub, t0 + 60s);
  EXPECT_EQ(c.Wireguard.Peers, first.Wireguard.Peers);
  EXPECT_EQ(c.Wireguard.Self, first.Wireguard.Self);
  EXPECT_TRUE(hubAlive("n-a"));


  // A peer turned local and the hub's handshake grew old: the endpoint, the allowed networks and
  // the hub-alive flag follow, as a full apply gives them.
  models::PeerState local;
  local.ConnectMethod = models::kStateLocal;
  models::GetPeerStateManager().UpdatePeerState("n-b", local);
  clock_->Advance(200s);
  sync();
  EXPECT_TRUE(Logged(kSame));
  c = OnDisk();
  EXPECT_EQ(c.Wireguard.Peers[1].Endpoint, "198.51.100.40:51820");
  EXPECT_EQ(c.Wireguard.Peers[1].AllowedIPs, "10.99.0.4/32");
  EXPECT_EQ(c.Wireguard.Peers[0].Endpoint, "203.0.113.30:51820");
  EXPECT_FALSE(hubAlive("n-a"));
  EXPECT_EQ(c.Wireguard.Servers[0].ConnectedHub, t0 + 260s);

  // Direct again: the server's endpoint is back.
  models::PeerState direct;
  direct.ConnectMethod = models::kStateDirect;
  models::GetPeerStateManager().UpdatePeerState("n-b", direct);
  sync();
  EXPECT_TRUE(Logged(kSame));
  EXPECT_EQ(OnDisk().Wireguard.Peers[1].Endpoint, "203.0.113.40:51820");
  EXPECT_EQ(OnDisk().Wireguard.Peers[1].AllowedIPs, "10.99.0.4/32");

  // A stored field the reply sets, changed locally: the reply puts it back.
  Mutate([](models::Config& cfg) { cfg.Wireguard.Peers[0].SecureIP = "10.99.9.9"; });
  sync();
  EXPECT_FALSE(Logged(kSame));
  EXPECT_EQ(OnDisk().Wireguard.Peers[0].SecureIP, "10.99.0.3");

  // One peer field changed at the server: applied and saved.
  reply["Wireguard.Peers"][1]["Name"] = "nas-2";
  ServeJson(reply);
  sync();
  EXPECT_FALSE(Logged(kSame));
  EXPECT_EQ(OnDisk().Wireguard.Peers[1].Name, "nas-2");
  EXPECT_EQ(models::GetConfigManager().GetConfigCopy().Wireguard.Peers[1].Name, "nas-2");

  // Another default gateway is this device's own record changing.
  auto deps = Deps();
  deps.defaultGateway = [] { return std::string("192.168.7.254"); };
  ASSERT_TRUE(ConfigDownload(deps).ok());
  EXPECT_EQ(OnDisk().Wireguard.Self->Gateway, "192.168.7.254");
}

// The proxy's port (in memory only, no key sets it) stays while the running proxy has it, as the
// proxy's refresh would set it again right after the apply; otherwise it is cleared for that
// refresh. Alike for a changed reply (the full rules) and the same reply again.
TEST_F(ConfigDownloadTest, TheProxyPortStaysOnlyWhileTheRunningProxyHasIt) {
  Json reply = {
      {"AccountID", "acct-1"},
      {"SyncInterval", 60},
      {"Wireguard.Self", {{"NodeID", "n-self"}, {"Name", "desk"}, {"SecureIP", "10.99.0.2"}}},
      {"Wireguard.Servers",
       Json::array({{{"Name", "hub-1"}, {"NodeID", "h1"}, {"Endpoint", "203.0.113.1:51820"}, {"PublicKey", "key-hub"}}})},
      {"Wireguard.Peers", Json::array()},
  };
  ServeJson(reply);
  ASSERT_TRUE(ConfigDownload(Deps()).ok());
  int round = 0;
  for (const auto& [running, kept] : std::vector<std::pair<int, int>>{{51900, 51900}, {52000, 0}, {0, 0}}) {
    for (const bool same : {false, true}) {
      if (!same) {
        reply["Wireguard.Self"]["Name"] = "desk-" + std::to_string(++round);
        ServeJson(reply);
      }
      Mutate([](models::Config& cfg) { cfg.Wireguard.Self->ProxyPort = 51900; });
      {
        std::lock_guard lock(linesMu_);
        lines_.clear();
      }
      auto deps = Deps();
      deps.proxyPort = [running] { return running; };
      ASSERT_TRUE(ConfigDownload(deps).ok());
      EXPECT_EQ(Logged("reply unchanged since the last apply"), same) << running;
      EXPECT_EQ(models::GetConfigManager().GetConfigCopyClient().Wireguard.Self->ProxyPort, kept)
          << running << (same ? " same reply" : " changed reply");
    }
  }
}

// A local change the server does not have yet lands on every apply of the same reply; once it is
// gone, the server's value comes back with the next one.
TEST_F(ConfigDownloadTest, APendingChangeKeepsTheSameReplyFullyApplied) {
  Json reply = {{"Wireguard.Self", {{"NodeID", "n-self"}, {"SecureIP", "10.99.0.2"}}},
                {"Wireguard.Servers", Json::array({{{"Name", "hub-1"}, {"PublicKey", "key-hub"}}})},
                {"Wireguard.Peers", Json::array({{{"NodeID", "n-a"}, {"PublicKey", "key-a"}}})}};
  ServeJson(reply);
  bool pending = true;
  auto deps = Deps();
  deps.pendingSaved = [&pending] {
    return std::function<void(models::Config&)>([&pending](models::Config& c) {
      if (pending && c.Wireguard.Self) c.Wireguard.Self->Cloak = true;
    });
  };
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(ConfigDownload(deps).ok());
    EXPECT_TRUE(OnDisk().Wireguard.Self->Cloak) << i;
  }
  pending = false;
  ASSERT_TRUE(ConfigDownload(deps).ok());
  EXPECT_FALSE(OnDisk().Wireguard.Self->Cloak);
  // From here on nothing is pending: the same bytes skip the decode.
  ASSERT_TRUE(ConfigDownload(deps).ok());
  EXPECT_TRUE(Logged("reply unchanged since the last apply"));
  EXPECT_FALSE(OnDisk().Wireguard.Self->Cloak);
}

TEST_F(ConfigDownloadTest, SyncIntervalIsClamped) {
  struct Case {
    double sent;
    std::int64_t stored;
    const char* warning;
  } cases[] = {
      {10, 30, "SyncInterval 10 too low, clamped to 30s"},
      {1000, 300, "SyncInterval 1000 too high, clamped to 300s"},
      {45.7, 45, nullptr},
      {300.9, 300, nullptr},
      {29.9, 30, "SyncInterval 30 too low, clamped to 30s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    {
      std::lock_guard lock(linesMu_);
      lines_.clear();
    }
    ServeJson({{"SyncInterval", c.sent}});
    ASSERT_TRUE(ConfigDownload(Deps()).ok());
    EXPECT_EQ(OnDisk().SyncInterval, c.stored);
    bool warned = false;
    for (const auto& l : Lines())
      if (l.find("SyncInterval") != std::string::npos && l.find("clamped") != std::string::npos) warned = true;
    EXPECT_EQ(warned, c.warning != nullptr);
    if (c.warning) {
      EXPECT_TRUE(Logged(c.warning));
    }
  }
}

TEST_F(ConfigDownloadTest, AccountSwitchClearsStaleState) {
  int testModes = 0, vdevs = 0, pending = 0;
  Mutate([](models::Config& c) {
    c.AccountID = "acct-old";
    c.AccessControl = true;
    c.Routes.Enabled = true;
    c.Routes.List.push_back(models::Route{.Dest = "10.1.0.0/16", .Gateway = "gw", .Enabled = true});
    c.Wireguard.Self = models::Self{};
    c.Wireguard.Self->ACL.push_back(models::ACLEntry{"grp", true, false});
  });
  models::GetPeerStateManager().UpdatePeerState("stale", models::PeerState{});
  auto d = Deps();
  d.clearTestModes = [&] { ++testModes; };
  d.clearVirtualDevices = [&] { ++vdevs; };
  d.clearPendingFields = [&] { ++pending; };
  bool lockFreeAtReconnect = false;
  d.reconnectSignal = [&] {
    ++reconnects_;
    lockFreeAtReconnect = LockFreeElsewhere();
  };
  ServeJson({{"AccountID", "acct-new"}});
  ASSERT_TRUE(ConfigDownload(d).ok());
  EXPECT_TRUE(Logged("Account switch detected: acct-old -> acct-new, clearing stale state"));
  const auto c = OnDisk();
  EXPECT_EQ(c.AccountID, "acct-new");
  EXPECT_FALSE(c.AccessControl);
  EXPECT_FALSE(c.Routes.Enabled);
  EXPECT_TRUE(c.Routes.List.empty());
  EXPECT_FALSE(models::GetPeerStateManager().GetPeerState("stale").second);
  EXPECT_EQ(testModes, 1);
  EXPECT_EQ(vdevs, 1);
  EXPECT_EQ(pending, 1);
  EXPECT_EQ(reconnects_, 1);
  EXPECT_TRUE(lockFreeAtReconnect);

  // The same account again: nothing is cleared.
  models::GetPeerStateManager().UpdatePeerState("kept", models::PeerState{});
  ASSERT_TRUE(ConfigDownload(d).ok());
  EXPECT_TRUE(models::GetPeerStateManager().GetPeerState("kept").second);
  EXPECT_EQ(reconnects_, 1);
}

TEST_F(ConfigDownloadTest, FailuresChangeNothingStored) {
  Mutate([](models::Config& c) {
    c.AccountID = "acct-1";
    c.SyncInterval = 60;
    models::Peer p;
    p.NodeID = "n1";
    p.PublicKey = "k1";
    c.Wireguard.Peers = {p};
  });
  const models::Config before = OnDisk();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"status 500",
       [&] { Serve([](const SeenRequest&) { return CannedResponse{500, {{"Date", "Tue, 15 Dec 2026 19:00:00 GMT"}}, "{}"}; }); },
       "sync - server " + serverURL_ + " returned status code 500"},
      {"array body", [&] { Serve([](const SeenRequest&) { return CannedResponse{200, {}, "[]"}; }); },
       "sync - failed to decode JSON response: "},
      {"not json", [&] { Serve([](const SeenRequest&) { return CannedResponse{200, {}, "x"}; }); },
       "sync - failed to decode JSON response: "},
      {"bad gzip", [&] { Serve([](const SeenRequest&) { return CannedResponse{200, {{"Content-Encoding", "gzip"}}, "{}"}; }); },
       "sync - failed to create gzip reader: "},
      {"nested past the limit",
       [&] {
         Serve([](const SeenRequest&) {
           return CannedResponse{200, {}, R"({"Wireguard":)" + std::string(100000, '[') + std::string(100000, ']') + "}"};
         });
       },
       "sync - failed to decode JSON response: JSON nesting deeper than 64 levels"},
  };
  std::vector<std::string> dates;
  auto d = Deps();
  d.checkClock = [&](const std::string& date) { dates.push_back(date); };
  d.reconnectSignal = [] {};
  // The request itself records this host's version and addresses; from the second failure on the
  // file stays byte for byte.
  std::string bytes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto st = ConfigDownload(d);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.Message().rfind(c.want, 0), 0u) << st.Message();
    if (!bytes.empty()) {
      EXPECT_EQ(RawOnDisk(), bytes);
    }
    bytes = RawOnDisk();
    auto after = OnDisk();
    EXPECT_EQ(after.Wireguard.Peers, before.Wireguard.Peers);
    EXPECT_EQ(after.AccountID, before.AccountID);
    EXPECT_EQ(after.SyncInterval, before.SyncInterval);
    EXPECT_EQ(after.Wireguard.Self, before.Wireguard.Self);
    EXPECT_EQ(after.Updated, before.Updated);
  }
  ASSERT_FALSE(dates.empty());
  EXPECT_EQ(dates[0], "Tue, 15 Dec 2026 19:00:00 GMT");  // the clock check sees a failed status too
  EXPECT_TRUE(Logged("failed to decode JSON response: "));

  MakeUnreachable();
  auto st = ConfigDownload(d);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message().rfind("sync - failed to contact the server " + serverURL_ + ": ", 0), 0u) << st.Message();
  EXPECT_TRUE(Logged("failed to contact the server: " + serverURL_));
  EXPECT_EQ(OnDisk().Wireguard.Peers, before.Wireguard.Peers);
}

TEST_F(ConfigDownloadTest, ReplyComputedBeforeALocalChangeIsDropped) {
  std::mutex mu;
  std::condition_variable cv;
  std::string ranCLI;
  auto d = Deps();
  d.executeRemoteCLI = [&](const std::string& cli) {
    std::lock_guard lock(mu);
    ranCLI = cli;
    cv.notify_all();
  };
  const std::string body = Json{{"AccountID", "acct-x"}, {"Commands", {{"RemoteCLI", "status"}}}}.dump();
  Serve([body](const SeenRequest&) {
    configChangedLocally.store(true);  // a settings request lands while the server computes
    return CannedResponse{200, {}, body};
  });
  ASSERT_TRUE(ConfigDownload(d).ok());
  EXPECT_TRUE(Logged("config changed locally during download; skipping apply (will retry next sync)"));
  EXPECT_EQ(OnDisk().AccountID, "");
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !ranCLI.empty(); }));
  EXPECT_EQ(ranCLI, "status");
}

TEST_F(ConfigDownloadTest, LoginChangedInFlightDropsTheReply) {
  const std::string body = Json{{"AccountID", "acct-x"}}.dump();
  Serve([this, body](const SeenRequest&) {
    Mutate([](models::Config& c) { c.AuthToken = "tok-2"; });
    return CannedResponse{200, {}, body};
  });
  auto st = ConfigDownload(Deps());
  EXPECT_TRUE(IsCredentialsChanged(st)) << st.Message();
  EXPECT_EQ(OnDisk().AccountID, "");
  EXPECT_EQ(OnDisk().AuthToken, "tok-2");
}

TEST_F(ConfigDownloadTest, SettingsWriteRacingTheApplyLosesNothing) {
  std::thread writer;
  std::mutex mu;
  std::condition_variable cv;
  bool writerStarted = false;
  auto d = Deps();
  d.stageHookForTest = [&](ApplyStage s) {
    if (s != ApplyStage::kSelfApplied) return;
    writer = std::thread([&] {
      {
        std::lock_guard lock(mu);
        writerStarted = true;
        cv.notify_all();
      }
      // A settings request: reload, change one setting, save.
      auto& m = models::GetConfigManager();
      models::Config* cfg = m.GetConfigInstance();
      std::unique_lock lock(models::ConfigLock);
      (void)m.LoadWhileLocked();
      cfg->LogLevel = "debug";
      (void)m.SaveWhileLocked();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return writerStarted; });
    std::this_thread::sleep_for(50ms);  // let it reach the lock
  };
  ServeJson({{"AccountID", "acct-1"},
             {"AuthToken", "tok-rotated"},
             {"Wireguard.Self", {{"NodeID", "n-self"}, {"SecureIP", "10.99.0.2"}}},
             {"Wireguard.Peers", Json::array({{{"NodeID", "n1"}, {"PublicKey", "k1"}}})}});
  ASSERT_TRUE(ConfigDownload(d).ok());
  writer.join();
  const auto c = OnDisk();
  EXPECT_EQ(c.LogLevel, "debug");
  EXPECT_EQ(c.AccountID, "acct-1");
  EXPECT_EQ(c.AuthToken, "tok-rotated");
  EXPECT_EQ(c.NodeID, "n-self");
  ASSERT_EQ(c.Wireguard.Peers.size(), 1u);
}

TEST_F(ConfigDownloadTest, UnsafeRequestsAreNotSent) {
  struct Case {
    const char* name;
    std::function<void(models::Config&)> change;
  } cases[] = {
      {"guid with a path", [](models::Config& c) { c.GUID = "../../api/admin"; }},
      {"plain http off loopback", [](models::Config& c) { c.ConfigServer = "http://cfg.example.net"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mutate([&](models::Config& cfg) {
      cfg.GUID = testing::kGUID;
      cfg.ConfigServer = serverURL_;
      c.change(cfg);
    });
    auto st = ConfigDownload(Deps());
    EXPECT_FALSE(st.ok());
    EXPECT_TRUE(Logged("failed to create request: "));
  }
  EXPECT_TRUE(Seen().empty());
}

TEST_F(ConfigDownloadTest, ChangedSecureIPRestartsTheAgent) {
  struct Case {
    const char* stored;
    const char* sent;
    int restarts;
  } cases[] = {{"10.99.0.2", "10.99.0.9", 1}, {"", "10.99.0.9", 0}, {"169.254.3.4", "10.99.0.9", 0}, {"10.99.0.9", "10.99.0.9", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " -> " + c.sent);
    restarts_ = 0;
    Mutate([&](models::Config& cfg) { cfg.Wireguard.SecureIP = c.stored; });
    ServeJson({{"Wireguard.Self", {{"SecureIP", c.sent}}}});
    ASSERT_TRUE(ConfigDownload(Deps()).ok());
    EXPECT_EQ(restarts_, c.restarts);
  }
  EXPECT_TRUE(Logged("this device's SecureIP changed (10.99.0.2 -> 10.99.0.9); restarting the agent to use it everywhere"));
}

TEST_F(ConfigDownloadTest, ErrorReplyGoesToItsHandlerWithTheLockHeld) {
  auto d = Deps();
  bool held = false;
  d.errorReply = [&](models::Config&, const Json&, const std::string& e) {
    held = !LockFreeElsewhere();
    return common::Status(common::Error(e));
  };
  ServeJson({{"Error", "device not found"}, {"AccountID", "acct-x"}});
  auto st = ConfigDownload(d);
  EXPECT_EQ(st.Message(), "device not found");
  EXPECT_TRUE(held);
  EXPECT_EQ(OnDisk().AccountID, "");
}

}  // namespace
}  // namespace lumarest::daemon
