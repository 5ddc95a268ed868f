#include "cmd/lumarest/daemon/download/config-apply.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmd/lumarest/daemon/download/config-download-test-support.h"

namespace lumarest::daemon {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

TEST(ApplyReadings, ParseIntAndBool) {
  const Json values[] = {Json(8080), Json(8080.9), Json(-3.7), Json("9000"), Json("90x"), Json(true), Json(nullptr)};
  const std::int64_t wantInt[] = {8080, 8080, -3, 9000, 51820, 51820, 51820};
  for (std::size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(ParseInt(&values[i], 51820), wantInt[i]) << values[i].dump();
  EXPECT_EQ(ParseInt(nullptr, 51820), 51820);
  const Json flags[] = {Json(true), Json("true"), Json("True"), Json(1), Json(false), Json(nullptr)};
  const bool wantBool[] = {true, true, false, false, false, false};
  for (std::size_t i = 0; i < std::size(flags); ++i) EXPECT_EQ(ParseBool(&flags[i]), wantBool[i]) << flags[i].dump();
}

TEST(ApplyReadings, HubTimes) {
  auto t = ParseHubTime("2023-11-14 22:13:20.123456789 +0100 CET");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count(),
            (1700000000LL - 3600) * 1000000000LL + 123456789LL);
  auto plain = ParseHubTime("2023-11-14 22:13:20 +0000 UTC");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*plain), 1700000000);
  for (const char* bad : {"2023-11-14T22:13:20Z", "", "2023-11-14 22:13:20", "2023-11-14 22:13:20 +01 CET",
                          "2023-11-14 22:13:20.1234567890 +0000 UTC"})
    EXPECT_FALSE(ParseHubTime(bad).ok()) << bad;
}

TEST(ApplyReadings, OwnSecureIPChanged) {
  struct Case {
    const char *from, *to;
    bool changed;
  } cases[] = {{"10.0.0.1", "10.0.0.2", true}, {"", "10.0.0.2", false},       {"10.0.0.1", "", false},
               {"10.0.0.1", "10.0.0.1", false}, {"169.254.1.1", "10.0.0.2", false}, {"fe80::1", "10.0.0.2", false},
               {"not-an-ip", "10.0.0.2", false}};
  for (const auto& c : cases) EXPECT_EQ(OwnSecureIPChanged(c.from, c.to), c.changed) << c.from << " -> " << c.to;
}

TEST(ApplyReadings, AllowedIPsByStateAndRole) {
  models::Routes routes;
  routes.Enabled = true;
  routes.Gateway = "gw-node";
  routes.List.push_back(models::Route{.Dest = "192.168.50.0/24", .ResolvedIPs = {"192.168.50.0/24"}, .Enabled = true});
  routes.List.push_back(models::Route{.Dest = "files.lan", .Gateway = "Other", .ResolvedIPs = {"192.168.60.5"}, .Enabled = true});
  models::Peer p;
  p.NodeID = "gw-node";
  p.SecureIP = "10.99.0.5";
  p.VirtualDevices = {models::PeerVDev{.SecureIP = "10.99.1.1"}};
  EXPECT_EQ(ComputeAllowedIPs(p, models::kStateDirect, "10.99.0.0/16", routes), "10.99.0.5/32,10.99.1.1/32");
  EXPECT_EQ(ComputeAllowedIPs(p, models::kStateRelayed, "10.99.0.0/16", routes), "");
  p.NetworkGateway = true;
  EXPECT_EQ(ComputeAllowedIPs(p, models::kStateLocal, "10.99.0.0/16", routes), "10.99.0.5/32,10.99.1.1/32,192.168.50.0/24");
  p.RelayHost = true;
  EXPECT_EQ(ComputeAllowedIPs(p, models::kStateDead, "10.99.0.0/16", routes), "10.99.0.5/32,10.99.0.0/16,192.168.50.0/24");
  // Matched by name, by private DNS and by its first label, ignoring case.
  models::Peer other;
  other.Name = "other";
  EXPECT_EQ(GetRouteIPsForGateway(other, routes), (std::vector<std::string>{"192.168.60.5/32"}));
  other.Name = "x";
  other.PrivateDNS = "OTHER.net.example";
  EXPECT_EQ(GetRouteIPsForGateway(other, routes), (std::vector<std::string>{"192.168.60.5/32"}));
  routes.Enabled = false;
  EXPECT_TRUE(GetRouteIPsForGateway(other, routes).empty());
}

class ApplyRulesTest : public testing::DownloadFixture {
 protected:
  common::Status Apply(const Json& reply) {
    deps_ = WithDefaults(Deps());
    ApplyContext ctx{.deps = &deps_};
    auto& m = models::GetConfigManager();
    models::Config* cfg = m.GetConfigInstance();
    std::unique_lock lock(models::ConfigLock);
    return ApplyConfigReply(m, *cfg, reply, ctx);
  }
  DownloadDeps deps_;
};

TEST_F(ApplyRulesTest, ReplyWithOnlyErrorResetsTheServerOwnedParts) {
  Mutate([](models::Config& c) {
    c.SyncOffset = 12;
    c.UpgradeBuild = "999999.1";
    c.UpgradeVersion = "9.9";
    c.UpgradeAvailable = true;
    c.PortDefs = {services::Def{}};
    c.Wireguard.Self = models::Self{};
    c.Wireguard.Self->Name = "old";
    models::Peer p;
    p.NodeID = "n1";
    c.Wireguard.Peers = {p};
    c.Wireguard.Servers = {p};
  });
  ASSERT_TRUE(Apply(Json{{"Error", ""}, {"AuthToken", "tok-1"}}).ok());
  const auto c = OnDisk();
  EXPECT_EQ(c.AuthToken, "tok-1");
  EXPECT_EQ(c.SyncOffset, 0);
  EXPECT_TRUE(c.PortDefs.empty());
  EXPECT_EQ(c.UpgradeBuild, "");
  EXPECT_EQ(c.UpgradeVersion, "");
  EXPECT_FALSE(c.UpgradeAvailable);
  ASSERT_TRUE(c.Wireguard.Self.has_value());
  models::Self want;
  want.HostIDPort = 51820;
  want.Gateway = "192.168.7.1";
  EXPECT_EQ(*c.Wireguard.Self, want);
  EXPECT_TRUE(c.Wireguard.Peers.empty());
  EXPECT_TRUE(c.Wireguard.Servers.empty());
  EXPECT_TRUE(Logged("server didn't send Wireguard.Self, using empty"));
  EXPECT_TRUE(Logged("no Wireguard.Servers in response"));
  EXPECT_TRUE(Logged("no Wireguard.Peers in response"));
}

TEST_F(ApplyRulesTest, UpgradeAvailableOrdersByText) {
  struct Case {
    std::string build;
    bool available;
  } cases[] = {{config::BuildNumber, false}, {"261113.1126", true}, {"261113.1124", false}, {"", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(Apply(Json{{"UpgradeBuild", c.build}, {"UpgradeVersion", "1.4.0"}}).ok());
    EXPECT_EQ(OnDisk().UpgradeAvailable, c.available) << c.build;
  }
}

TEST_F(ApplyRulesTest, StoredPeerKeepsWhatTheReplyOmits) {
  Mutate([](models::Config& c) {
    models::Peer p;
    p.NodeID = "n1";
    p.PublicKey = "key-1";
    p.LocalEndpoint = "192.168.7.40:51820";
    p.Endpoint = "198.51.100.40:51820";
    p.TLSURL = "https://198.51.100.40:8443";
    p.PreviewPorts = "22";
    p.DiscoveredEndpoint = "198.51.100.41:40000";
    c.Wireguard.Peers = {p};
  });
  ASSERT_TRUE(Apply(Json{{"Wireguard.Peers", Json::array({{{"NodeID", "n1"},
                                                           {"PublicKey", "key-1"},
                                                           {"Endpoint", "127.0.0.1:51820"},
                                                           {"Relay", "true"}},
                                                          {{"NodeID", "n2"}},
                                                          {{"PublicKey", "key-3"}},
                                                          "not an object"})}})
                  .ok());
  const auto c = OnDisk();
  ASSERT_EQ(c.Wireguard.Peers.size(), 1u);
  const auto& p = c.Wireguard.Peers[0];
  EXPECT_EQ(p.LocalEndpoint, "192.168.7.40:51820");
  EXPECT_EQ(p.Endpoint, "198.51.100.40:51820");  // loopback from the server is ignored
  EXPECT_EQ(p.TLSURL, "");
  EXPECT_EQ(p.PreviewPorts, "");
  EXPECT_EQ(p.DiscoveredEndpoint, "");
  EXPECT_TRUE(p.RelayHost);
  EXPECT_TRUE(Logged("ignoring undialable endpoint 127.0.0.1:51820"));
  EXPECT_TRUE(Logged("Peer n2 missing PublicKey, skipping"));
  EXPECT_TRUE(Logged("Peer missing NodeID, skipping"));
  EXPECT_TRUE(Logged("invalid peer data format"));
}

TEST_F(ApplyRulesTest, LocalStateUsesTheLanEndpointOnlyWhenTheReplyHasOne) {
  Mutate([](models::Config& c) {
    models::Peer p;
    p.NodeID = "n1";
    p.PublicKey = "key-1";
    p.LocalEndpoint = "192.168.7.40:51820";
    p.Endpoint = "198.51.100.40:51820";
    c.Wireguard.Peers = {p};
  });
  models::PeerState st;
  st.ConnectMethod = models::kStateLocal;
  models::GetPeerStateManager().UpdatePeerState("n1", st);
  ASSERT_TRUE(Apply(Json{{"Wireguard.Peers", Json::array({{{"NodeID", "n1"}, {"PublicKey", "key-1"}}})}}).ok());
  EXPECT_EQ(OnDisk().Wireguard.Peers.at(0).Endpoint, "198.51.100.40:51820");
  ASSERT_TRUE(Apply(Json{{"Wireguard.Peers",
                          Json::array({{{"NodeID", "n1"}, {"PublicKey", "key-1"}, {"Endpoint", "203.0.113.9:1"}}})}})
                  .ok());
  EXPECT_EQ(OnDisk().Wireguard.Peers.at(0).Endpoint, "192.168.7.40:51820");
}

// The apply and a connection test change one peer's state at the same moment: each keeps its
// own fields. The second writer starts while the apply is between reading the state and storing
// it (its trace line marks the spot); with a read-then-write the apply would store the state as
// it read it and drop the other writer's change.
TEST_F(ApplyRulesTest, AConcurrentPeerStateWriterLosesNoField) {
  Mutate([](models::Config& c) {
    models::Peer p;
    p.NodeID = "n1";
    p.Name = "peer-one";
    p.PublicKey = "key-1";
    c.Wireguard.Peers = {p};
  });
  auto& states = models::GetPeerStateManager();
  states.UpdatePeerState("n1", models::PeerState{.IsAliveWGHub = true, .ConnectMethod = models::kStateDirect});

  std::mutex mu;
  std::condition_variable cv;
  bool written = false;
  std::thread writer;
  logging::SetSinkForTest([&](const std::string& line) {
    if (writer.joinable() || line.find("peer-one - computed AllowedIPs") == std::string::npos) return;
    writer = std::thread([&] {
      states.ModifyPeerState("n1", [](models::PeerState& st, bool) {
        st.DirectCheckFailed = 7;
        st.ConnectStr = "tested meanwhile";
      });
      std::lock_guard lock(mu);
      written = true;
      cv.notify_all();
    });
    // A writer that is not held off finishes at once; one that waits for the store's lock
    // finishes after the apply.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return written; });
  });
  const bool applied = Apply(Json{{"Wireguard.Peers", Json::array({{{"NodeID", "n1"}, {"PublicKey", "key-1"}}})}}).ok();
  logging::SetSinkForTest(nullptr);
  ASSERT_TRUE(writer.joinable());
  writer.join();
  ASSERT_TRUE(applied);
  auto [st, found] = states.GetPeerState("n1");
  ASSERT_TRUE(found);
  EXPECT_FALSE(st.IsAliveWGHub);  // the apply's: no recent hub handshake in the reply
  EXPECT_EQ(st.DirectCheckFailed, 7);  // the other writer's
  EXPECT_EQ(st.ConnectStr, "tested meanwhile");
  EXPECT_EQ(st.ConnectMethod, models::kStateDirect);
}

TEST_F(ApplyRulesTest, SelfEndpointRulesAndAccountFields) {
  struct Case {
    const char* sent;
    const char* stored;
  } cases[] = {{"127.0.0.1:51820", ""}, {"[2001:db8::1]:51820", ""}, {"203.0.113.7:51820", "203.0.113.7:51820"}};
  for (const auto& c : cases) {
    Mutate([](models::Config& cfg) { cfg.InviteName = "invited"; });
    ASSERT_TRUE(Apply(Json{{"Wireguard.Self",
                            {{"NodeID", "n-self"}, {"Name", "desk"}, {"Endpoint", c.sent}, {"AccessControl", true},
                             {"Cloak", "true"}, {"HostIDPort", 51900}, {"VirtualDevices", Json::array({{{"Name", "x"}}, {{"SecureIP", "10.99.2.1"}}})}}}})
                    .ok());
    const auto cfg = OnDisk();
    EXPECT_EQ(cfg.Wireguard.Self->Endpoint, c.stored) << c.sent;
    EXPECT_EQ(cfg.NodeID, "n-self");
    EXPECT_EQ(cfg.Wireguard.Name, "n-self");
    EXPECT_EQ(cfg.NodeName, "desk");
    EXPECT_EQ(cfg.InviteName, "");
    EXPECT_TRUE(cfg.AccessControl);
    EXPECT_TRUE(cfg.Wireguard.Self->Cloak);
    EXPECT_EQ(cfg.Wireguard.Self->HostIDPort, 51900);
    ASSERT_EQ(cfg.Wireguard.Self->VirtualDevices.size(), 1u);
    EXPECT_EQ(cfg.Wireguard.Self->VirtualDevices[0].SecureIP, "10.99.2.1");
  }
}

TEST_F(ApplyRulesTest, ConfigServerSwitchNeedsAPassingCheck) {
  const std::string original = OnDisk().ConfigServer;
  ASSERT_TRUE(Apply(Json{{"ConfigServer", "https://cfg2.example.net"}}).ok());
  EXPECT_EQ(OnDisk().ConfigServer, original);
  EXPECT_TRUE(Logged("ConfigServer validation failed: "));
}

TEST_F(ApplyRulesTest, NewDeviceIdentityRestartsOnce) {
  Mutate([](models::Config& c) {
    c.LoginNewDevice = true;
    c.LoginPending = true;
  });
  ASSERT_TRUE(Apply(Json{{"AccountID", "acct-9"}}).ok());
  auto c = OnDisk();
  EXPECT_FALSE(c.LoginNewDevice);
  EXPECT_FALSE(c.LoginPending);
  EXPECT_EQ(c.LoginNote, "Registered as a new device in acct-9. Its previous record stays in the old account.");
  EXPECT_EQ(restarts_, 1);
  EXPECT_TRUE(Logged("this device's SecureIP changed (new device identity)"));
  ASSERT_TRUE(Apply(Json{{"AccountID", "acct-9"}}).ok());
  EXPECT_EQ(restarts_, 1);
}

TEST(Gunzip, Cases) {
  std::string out;
  GunzipError err;
  ASSERT_TRUE(Gunzip(testing::GzipText("{\"a\":1}"), out, err));
  EXPECT_EQ(out, "{\"a\":1}");
  out.clear();
  EXPECT_FALSE(Gunzip("{}", out, err));
  EXPECT_TRUE(err.create);
  std::string cut = testing::GzipText(std::string(5000, 'x'));
  cut.resize(cut.size() / 2);
  out.clear();
  EXPECT_FALSE(Gunzip(cut, out, err));
  EXPECT_FALSE(err.create);
}

TEST(CurrentLocalEndpoint, Forms) {
  EXPECT_EQ(CurrentLocalEndpoint("192.168.1.5", 51830, nullptr), "192.168.1.5:51830");
  EXPECT_EQ(CurrentLocalEndpoint("fd00::5", 51830, nullptr), "[fd00::5]:51830");
  EXPECT_EQ(CurrentLocalEndpoint("192.168.1.5", 0, [] { return std::string("192.168.1.5:51820"); }), "192.168.1.5:51820");
}

}  // namespace
}  // namespace lumarest::daemon
