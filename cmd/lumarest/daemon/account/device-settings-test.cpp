#include "cmd/lumarest/daemon/account/device-settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "cmd/lumarest/daemon/account/account-test-support.h"
#include "cmd/lumarest/daemon/download/config-download.h"
#include "cmd/lumarest/daemon/routes/route-methods.h"
#include "intern/models/peer-state.h"

namespace lumarest::daemon {
namespace {

using rpcclient::Map;
using testing::FakeCentral;
using testing::Json;
using testing::SeenCall;

constexpr const char* kCommand = "/api/client/command";

class DeviceSettingsTest : public testing::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    logging::UpdateSettings("trace", {"daemon", "acl", "relay", "sync"});
    Mutate([](models::Config& c) {
      c.AuthToken = "secret-token";
      c.Authenticated = true;
      c.NodeID = "me.acct";
      c.AccountID = "acct";
      c.Wireguard.PrivateKey = "private-key";
      c.Wireguard.Self = models::Self{};
    });
    central_.On(kCommand, Json::object());
    RegisterDeviceSettingsMethods(methods_, DeviceSettingsDeps{.reconcileLocal = [this] { ++reconciles_; },
                                                               .triggerSync = [this] { ++syncs_; },
                                                               .tasks = &tasks_});
    daemonroutes::RegisterRouteMethods(methods_, daemonroutes::RouteMethodDeps{.tasks = &tasks_});
  }
  void TearDown() override {
    Release();
    EXPECT_TRUE(WaitFieldPosts(std::chrono::seconds(20)));
    tasks_.Stop();
    models::ResetPeerStateManagerForTest();
    AccountFixture::TearDown();
  }

  // The fields of every post, in the order the stand-in saw them, once the poster is done.
  std::vector<Json> Posted() {
    EXPECT_TRUE(WaitFieldPosts(std::chrono::seconds(20)));
    std::vector<Json> out;
    for (const auto& s : central_.Seen(kCommand)) out.push_back(s.json["fields"]);
    return out;
  }
  // The stand-in holds every post until Release.
  void Stall() {
    central_.On(kCommand, [this](const SeenCall&) -> FakeCentral::Answer {
      std::unique_lock lock(stallMu_);
      stallCv_.wait(lock, [this] { return released_; });
      return netwk::HttpResponse{200, {}, "{}"};
    });
  }
  void Release() {
    std::lock_guard lock(stallMu_);
    released_ = true;
    stallCv_.notify_all();
  }
  static models::Peer APeer(const std::string& id) {
    models::Peer p;
    p.NodeID = id;
    p.Name = id.substr(0, id.find('.'));
    return p;
  }

  common::TaskGroup tasks_;
  std::atomic<int> reconciles_{0}, syncs_{0};
  std::mutex stallMu_;
  std::condition_variable stallCv_;
  bool released_ = false;
};

const Json kBoth = {{"device", true}, {"network", true}};

TEST_F(DeviceSettingsTest, SetACLStoresTheCompactListAndPostsIt) {
  struct Case {
    const char* name;
    Map args;
    Json posted;
  };
  const std::vector<Case> cases = {
      {"no ACL: nobody has access", {}, Json::array()},
      {"legacy text: trimmed, empty and repeated ids dropped",
       {{"ACL", "a.b.c, x.y.z,,a.b.c"}},
       Json::array({{{"id", "a.b.c"}, {"device", true}, {"network", true}},
                    {{"id", "x.y.z"}, {"device", true}, {"network", true}}})},
      {"a list of objects",
       {{"ACL", rpcclient::List{Map{{"id", "a.b.c"}, {"device", true}}}}},
       Json::array({{{"id", "a.b.c"}, {"device", true}, {"network", false}}})},
  };
  std::size_t posts = 0;
  for (const auto& c : cases) {
    auto r = Call("Daemon.SetACL", c.args);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    auto all = Posted();
    ASSERT_EQ(all.size(), ++posts) << c.name;
    EXPECT_EQ(all.back(), (Json{{"acl", c.posted}})) << c.name;
    models::ACL stored = OnDisk().Wireguard.Self->ACL;
    EXPECT_EQ(stored.size(), c.posted.size()) << c.name;
    // The reply is the configuration without its secrets.
    const std::string* config = rpcclient::Get<std::string>(*r, "config");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->find("secret-token"), std::string::npos);
    EXPECT_EQ(config->find("private-key"), std::string::npos);
    EXPECT_NE(config->find("\"AccountID\":\"acct\""), std::string::npos);
  }
  EXPECT_TRUE(configChangedLocally.load());
  EXPECT_TRUE(testing::Eventually([&] { return reconciles_.load() == 3; }));
}

TEST_F(DeviceSettingsTest, SetACLRefusesBadAndOversizedListsAndStoresNothing) {
  rpcclient::List many;
  for (std::size_t i = 0; i <= kMaxACLEntries; ++i) many.push_back(Map{{"id", "n" + std::to_string(i) + ".acct"}});
  struct Case {
    rpcclient::Value acl;
    const char* error;
  };
  const std::vector<Case> cases = {
      {many, "ACL: 1025 entries, at most 1024"},
      {rpcclient::List{Map{{"device", true}}}, "ACL: acl: entry 0 missing or empty id"},
      {std::int64_t{7}, "ACL: acl: unsupported value type float64"},
  };
  for (const auto& c : cases) {
    auto r = Call("Daemon.SetACL", {{"ACL", c.acl}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_TRUE(Posted().empty());
  EXPECT_EQ(PendingCountForTest(), 0u);
}

TEST_F(DeviceSettingsTest, AccessControlOverAStaleDefaultPostsTheWildcardFirst) {
  Mutate([](models::Config& c) { c.Wireguard.Self->ACL = {models::ACLEntry{"acct.acct", true, false}}; });
  auto r = Call("Daemon.SetAccessControl", {{"Enabled", true}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*rpcclient::Get<std::string>(*r, "Message"), "Access control enabled");
  auto posts = Posted();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0], (Json{{"acl", Json::array({{{"id", "all.acct"}, {"device", true}, {"network", true}}})}}));
  EXPECT_EQ(posts[1], (Json{{"accesscontrol", true}}));
  EXPECT_TRUE(Logged(R"(Replacing stale default ACL "acct.acct" with "all.acct")"));
  const models::Config disk = OnDisk();
  EXPECT_TRUE(disk.AccessControl);
  EXPECT_TRUE(disk.Wireguard.Self->AccessControl);

  // Switching off leaves a list alone, stale or not.
  Mutate([](models::Config& c) { c.Wireguard.Self->ACL = {models::ACLEntry{"all.other", true, true}}; });
  r = Call("Daemon.SetAccessControl", {{"Enabled", false}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*rpcclient::Get<std::string>(*r, "Message"), "Access control disabled");
  posts = Posted();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[2], (Json{{"accesscontrol", false}}));
  EXPECT_EQ(OnDisk().Wireguard.Self->ACL.front().ID, "all.other");

  EXPECT_EQ(Call("Daemon.SetAccessControl", {{"Enabled", "true"}}).error().Message(), "invalid Enabled parameter");
}

TEST_F(DeviceSettingsTest, GetAccessControlAnswersFromTheDeviceRecord) {
  Mutate([](models::Config& c) {
    c.AccessControl = false;
    c.Wireguard.Self->AccessControl = true;
  });
  auto r = Call("Daemon.GetAccessControl", {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*rpcclient::Get<bool>(*r, "Enabled"));
  Mutate([](models::Config& c) {
    c.AccessControl = true;
    c.Wireguard.Self.reset();
  });
  EXPECT_TRUE(*rpcclient::Get<bool>(*Call("Daemon.GetAccessControl", {}), "Enabled"));
}

TEST_F(DeviceSettingsTest, GatewayRoleIsRefusedWhileAllTrafficGoesThroughAGateway) {
  Mutate([](models::Config& c) {
    c.Routes.Enabled = true;
    c.Routes.List = {models::Route{.Dest = "0.0.0.0/0", .Gateway = "gw.acct", .ResolvedIPs = {"0.0.0.0/0"},
                                   .Enabled = true}};
  });
  auto r = Call("Daemon.SetGateway", {{"Gateway", true}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "a device that sends all its traffic through another gateway cannot be a gateway. Turn off the all-traffic "
            "route first");
  EXPECT_FALSE(OnDisk().Wireguard.Self->NetworkGateway);
  EXPECT_TRUE(Posted().empty());
  EXPECT_EQ(Call("Daemon.SetGateway", {{"Gateway", "on"}}).error().Message(), "error converting gateway setting");

  // Already a gateway: the same request passes.
  Mutate([](models::Config& c) { c.Wireguard.Self->NetworkGateway = true; });
  ASSERT_TRUE(Call("Daemon.SetGateway", {{"Gateway", true}}).ok());
  EXPECT_EQ(Posted(), (std::vector<Json>{{{"networkgateway", true}}}));
}

TEST_F(DeviceSettingsTest, ASetterAnswersAtOnceWhileTheServerStalls) {
  Stall();
  const auto began = std::chrono::steady_clock::now();
  auto r = Call("Daemon.SetGateway", {{"Gateway", true}});
  ASSERT_TRUE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  EXPECT_TRUE(OnDisk().Wireguard.Self->NetworkGateway) << "stored before the post";

  // Other requests under the configuration lock are not held up by the post in flight.
  auto routes = std::async(std::launch::async, [&] { return Call("Daemon.GetRoutes", {}); });
  ASSERT_EQ(routes.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_TRUE(routes.get().ok());
  ASSERT_TRUE(Call("Daemon.SetCloak", {{"Cloak", true}}).ok());
  EXPECT_FALSE(WaitFieldPosts(std::chrono::milliseconds(50))) << "the post is still in flight";

  Release();
  EXPECT_EQ(Posted(), (std::vector<Json>{{{"networkgateway", true}}, {{"cloak", true}}})) << "posted in order";
}

TEST_F(DeviceSettingsTest, AFailedPostStaysPendingAndGoesWithTheNextSync) {
  central_.On(kCommand, Json{{"error", "down"}}, 503);
  ASSERT_TRUE(Call("Daemon.SetCloak", {{"Cloak", true}}).ok());
  ASSERT_EQ(Posted().size(), 1u);
  EXPECT_TRUE(Logged("cloak not saved on the server yet (retried each sync): server returned 503"));
  EXPECT_EQ(PendingSaved().size(), 0u);

  central_.On(kCommand, Json::object());
  PostPendingFields(Copy());
  auto posts = Posted();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1], (Json{{"cloak", true}}));
  EXPECT_EQ(PendingSaved().count("cloak"), 1u);
  EXPECT_EQ(syncs_.load(), 1);
}

TEST_F(DeviceSettingsTest, CloakAndGatewayBeforeTheFirstDownloadMakeTheDeviceRecord) {
  for (const auto& [method, key] : {std::pair{"Daemon.SetCloak", "Cloak"}, std::pair{"Daemon.SetGateway", "Gateway"}}) {
    Mutate([](models::Config& c) { c.Wireguard.Self.reset(); });
    ASSERT_TRUE(Call(method, {{key, true}}).ok()) << method;
    const models::Config disk = OnDisk();
    ASSERT_TRUE(disk.Wireguard.Self.has_value()) << method;
    EXPECT_TRUE(std::string(method) == "Daemon.SetCloak" ? disk.Wireguard.Self->Cloak
                                                         : disk.Wireguard.Self->NetworkGateway);
  }
  EXPECT_EQ(Call("Daemon.SetCloak", {{"Cloak", 1}}).error().Message(), "error converting cloak setting");
}

TEST_F(DeviceSettingsTest, ForceRelayRetestCountsRelayedPeersMatchingCaseSensitively) {
  Mutate([](models::Config& c) {
    c.Wireguard.Peers = {APeer("lap.acct"), APeer("Lap2.acct"), APeer("desk.acct"), APeer("lap3.acct")};
  });
  auto& store = models::GetPeerStateManager();
  for (const char* id : {"lap.acct", "Lap2.acct", "desk.acct"})
    store.UpdatePeerState(id, models::PeerState{.NodeID = id, .ConnectMethod = models::kStateRelayed,
                                                .DirectCheckFailed = 4});
  store.UpdatePeerState("desk.acct", models::PeerState{.NodeID = "desk.acct", .ConnectMethod = models::kStateDirect});
  struct Case {
    Map args;
    std::int64_t count;
  };
  const Case cases[] = {{{{"search", "lap"}}, 1}, {{{"search", "Lap"}}, 1}, {{}, 2}, {{{"search", "zzz"}}, 0}};
  for (const auto& c : cases) {
    auto r = Call("Daemon.ForceRelayRetest", c.args, /*elevated=*/true);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*rpcclient::Get<std::int64_t>(*r, "count"), c.count);
  }
  EXPECT_EQ(store.GetPeerState("lap.acct").first.DirectCheckFailed, 0);
  EXPECT_FALSE(store.GetPeerState("lap3.acct").second) << "no state is made for a peer without one";
  EXPECT_EQ(Call("Daemon.ForceRelayRetest", {}).error().Message(), daemonrpc::kNeedsElevation);
}

TEST_F(DeviceSettingsTest, LegacySwitches) {
  struct Case {
    rpcclient::Value word;
    bool stored;
  };
  for (const auto& c : {Case{"ON", false}, Case{"on", true}, Case{"enable", true}, Case{"off", false}}) {
    auto r = Call("Daemon.SetLegacyWireGuard", {{"Enable", c.word}}, true);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*rpcclient::Get<bool>(*r, "LegacyWireGuard"), c.stored);
    EXPECT_EQ(OnDisk().LegacyWireGuard, c.stored);
  }
  EXPECT_EQ(Call("Daemon.SetLegacyWireGuard", {{"Enable", true}}, true).error().Message(), "invalid enable value");
  EXPECT_EQ(Call("Daemon.SetLegacyWireGuard", {{"Enable", "on"}}).error().Message(), daemonrpc::kNeedsElevation);
  EXPECT_EQ(Call("Daemon.SetLegacyFirewall", {{"Enable", "on"}}, true).error().Message(),
            "legacy firewall only available on EdgeNode");
  EXPECT_TRUE(Posted().empty()) << "the legacy switches stay on this device";
}

}  // namespace
}  // namespace lumarest::daemon
