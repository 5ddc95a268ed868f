#include "cmd/lumarest/daemon/routes/route-methods.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <filesystem>
#include <mutex>

#include "cmd/lumarest/daemon/rpc/rpc-test-support.h"
#include "intern/atomic/atomic.h"
#include "intern/config/paths.h"
#include "intern/models/config-manager.h"
#include "intern/platform/file.h"
#include "intern/relay/relay-test-support.h"
#include "intern/routes/routes.h"

namespace lumarest::daemonroutes {
namespace {

using rpcclient::Map;

models::Peer Gateway(std::string nodeID, std::string name, std::string ip) {
  models::Peer p;
  p.NodeID = std::move(nodeID);
  p.Name = std::move(name);
  p.SecureIP = std::move(ip);
  p.PublicKey = p.Name + "-key";
  p.NetworkGateway = true;
  return p;
}

class RouteMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::JoinPath(platform::TempDir(), "lumarest-route-methods-" + daemonrpc::testing::RandomHex());
    config::SetDirsForTest(root_);
    std::filesystem::create_directories(config::Dirs().configDir);
    models::Config cfg;
    cfg.Wireguard.Network = "100.64.0.0/10";
    cfg.Wireguard.Peers = {Gateway("n-a", "office", "100.64.0.2"), Gateway("n-b", "home", "100.64.0.3")};
    UseConfig(cfg);
    routes::SetDepsForTest({.Subnets = [](std::string_view dest) -> common::Result<std::vector<std::string>> {
      if (dest == "0.0.0.0/0") return std::vector<std::string>{"0.0.0.0/0"};
      if (dest.find('/') != std::string_view::npos) return std::vector<std::string>{std::string(dest)};
      if (dest == "db.lan") return std::vector<std::string>{"192.168.5.9/32"};
      return common::Error("no such host");
    }});
    RouteMethodDeps deps;
    deps.tasks = &tasks_;
    deps.applyRouteChange = [this](models::Config&, const std::string& gw, const std::vector<std::string>& added,
                                   const std::vector<std::string>& removed) {
      std::lock_guard lock(mu_);
      applied_.push_back(fmt::format("{} +[{}] -[{}]", gw, fmt::join(added, ","), fmt::join(removed, ",")));
      return common::Ok();
    };
    deps.deviceAllowed = [](const std::string& key) -> common::Result<std::vector<std::string>> {
      if (key == "office-key") return std::vector<std::string>{"100.64.0.2/32", "10.9.0.0/24", "172.16.0.0/16"};
      return common::Error("peer not found");
    };
    deps.setAllowed = [this](const std::string& key, const std::vector<std::string>& nets) {
      std::lock_guard lock(mu_);
      allowed_.push_back(fmt::format("{}: {}", key, fmt::join(nets, ",")));
      return common::Ok();
    };
    deps.afterRefresh = [](const models::Config&) {};
    RegisterRouteMethods(methods_, std::move(deps));
  }
  void TearDown() override {
    tasks_.Stop();
    routes::SetDepsForTest({});
    models::ResetConfigManagerForTest();
    std::filesystem::remove_all(root_);
  }

  void UseConfig(const models::Config& cfg) {
    ASSERT_TRUE(atomic::WriteFile(config::Dirs().configFile, models::EncodeConfig(cfg)).ok());
    models::ResetConfigManagerForTest();
    models::GetConfigManager();
  }
  common::Result<Map> Call(const std::string& method, const Map& args = {}) {
    auto entry = methods_.Find(method);
    if (!entry) return common::Error("no method " + method);
    auto r = entry->handler(args, platform::PipeCaller{});
    // The live change runs on a task; the tests look at its outcome.
    tasks_.Join();
    return r;
  }
  models::Routes Stored() { return models::GetConfigManager().GetConfigCopy().Routes; }
  std::vector<std::string> Applied() {
    std::lock_guard lock(mu_);
    return std::exchange(applied_, {});
  }

  std::string root_;
  daemonrpc::MethodTable methods_;
  common::TaskGroup tasks_;
  std::mutex mu_;
  std::vector<std::string> applied_, allowed_;
};

TEST_F(RouteMethodsTest, ArgumentErrorsChangeNothing) {
  struct Case {
    std::string method;
    Map args;
    std::string error;
  } cases[] = {
      {"Daemon.AddRoute", {{"Gateway", "office"}}, "missing or invalid Dest"},
      {"Daemon.AddRoute", {{"Dest", std::int64_t{5}}, {"Gateway", "office"}}, "missing or invalid Dest"},
      {"Daemon.AddRoute", {{"Dest", "10.1.0.0/24"}}, "missing or invalid Gateway"},
      {"Daemon.AddRoute", {{"Dest", "10.1.0.0/24"}, {"Gateway", "nobody"}}, "gateway 'nobody' not found in peer list"},
      {"Daemon.AddRoute", {{"Dest", "no.such"}, {"Gateway", "office"}},
       "failed to resolve destination 'no.such': no such host"},
      {"Daemon.RemoveRoute", {}, "missing or invalid Dest"},
      {"Daemon.RemoveRoute", {{"Dest", "10.1.0.0/24"}}, "route for '10.1.0.0/24' not found"},
      {"Daemon.EnableRoute", {{"Dest", true}}, "missing or invalid Dest"},
      {"Daemon.DisableRoute", {{"Dest", "10.1.0.0/24"}}, "route for '10.1.0.0/24' not found"},
      {"Daemon.UpdateRoutes", {}, "missing Routes in args"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.args);
    ASSERT_FALSE(r.ok()) << c.method << " " << c.error;
    EXPECT_EQ(r.error().Message(), c.error) << c.method;
  }
  EXPECT_TRUE(Stored().List.empty());
  EXPECT_TRUE(Applied().empty());
}

TEST_F(RouteMethodsTest, AddNormalisesAndRepointsThroughBothGateways) {
  ASSERT_TRUE(Call("Daemon.AddRoute", {{"Dest", "ALL "}, {"Gateway", "office"}}).ok());
  auto stored = Stored();
  ASSERT_EQ(stored.List.size(), 1u);
  EXPECT_EQ(stored.List[0].Dest, "0.0.0.0/0");
  EXPECT_TRUE(stored.Enabled);
  EXPECT_EQ(stored.Gateway, "n-a");
  EXPECT_EQ(Applied(), std::vector<std::string>{"n-a +[0.0.0.0/0] -[]"});
  auto r = Call("Daemon.EnableRoute", {{"Dest", "0.0.0.0/1"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "route for '0.0.0.0/1' not found");

  ASSERT_TRUE(Call("Daemon.AddRoute", {{"Dest", "db.lan"}, {"Gateway", "office"}}).ok());
  EXPECT_EQ(Applied(), std::vector<std::string>{"n-a +[192.168.5.9/32] -[]"});
  // Re-pointed: the old gateway is recomputed without it, the new one gets its addresses.
  ASSERT_TRUE(Call("Daemon.AddRoute", {{"Dest", "db.lan"}, {"Gateway", "home"}}).ok());
  EXPECT_EQ(Applied(), (std::vector<std::string>{"n-a +[] -[]", "n-b +[192.168.5.9/32] -[]"}));
  EXPECT_EQ(Stored().List.size(), 2u);
  // A copy from the file on disk agrees.
  auto text = platform::ReadWholeFile(config::Dirs().configFile);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"db.lan\""), std::string::npos);
}

TEST_F(RouteMethodsTest, RemoveAndSwitch) {
  ASSERT_TRUE(Call("Daemon.AddRoute", {{"Dest", "10.1.0.0/24"}, {"Gateway", "office"}}).ok());
  ASSERT_TRUE(Call("Daemon.AddRoute", {{"Dest", "10.2.0.0/24"}, {"Gateway", "office"}}).ok());
  Applied();

  ASSERT_TRUE(Call("Daemon.DisableRoute", {{"Dest", "10.1.0.0/24"}}).ok());
  EXPECT_FALSE(Stored().List[0].Enabled);
  EXPECT_EQ(Applied(), std::vector<std::string>{"n-a +[] -[10.1.0.0/24]"});
  // "all" applies each gateway once, with the addresses of every route through it: the system
  // routes of the second route come and go too.
  ASSERT_TRUE(Call("Daemon.AddRoute", {{"Dest", "10.3.0.0/24"}, {"Gateway", "home"}}).ok());
  Applied();
  ASSERT_TRUE(Call("Daemon.DisableRoute", {{"Dest", "all"}}).ok());
  EXPECT_FALSE(Stored().List[1].Enabled || Stored().List[2].Enabled);
  EXPECT_EQ(Applied(), (std::vector<std::string>{"n-a +[] -[10.1.0.0/24,10.2.0.0/24]", "n-b +[] -[10.3.0.0/24]"}));
  ASSERT_TRUE(Call("Daemon.EnableRoute", {{"Dest", "all"}}).ok());
  EXPECT_TRUE(Stored().List[0].Enabled && Stored().List[1].Enabled);
  EXPECT_EQ(Applied(), (std::vector<std::string>{"n-a +[10.1.0.0/24,10.2.0.0/24] -[]", "n-b +[10.3.0.0/24] -[]"}));
  ASSERT_TRUE(Call("Daemon.RemoveRoute", {{"Dest", "10.3.0.0/24"}}).ok());
  Applied();

  ASSERT_TRUE(Call("Daemon.RemoveRoute", {{"Dest", "10.1.0.0/24"}}).ok());
  EXPECT_EQ(Applied(), std::vector<std::string>{"n-a +[] -[10.1.0.0/24]"});
  EXPECT_TRUE(Stored().Enabled);
  ASSERT_TRUE(Call("Daemon.RemoveRoute", {{"Dest", "10.2.0.0/24"}}).ok());
  // Removing the last route switches the feature off.
  EXPECT_FALSE(Stored().Enabled);
  EXPECT_TRUE(Stored().List.empty());

  auto got = Call("Daemon.GetRoutes");
  ASSERT_TRUE(got.ok());
  const auto* routes = rpcclient::Get<models::Routes>(*got, "Routes");
  ASSERT_NE(routes, nullptr);
  EXPECT_FALSE(routes->Enabled);
}

TEST_F(RouteMethodsTest, UpdateReplacesTheRecordAndRefreshesGateways) {
  relay::testing::Lines log;
  models::Routes next;
  next.Enabled = true;
  models::Route keep;
  keep.Dest = "10.5.0.0/24";
  keep.Gateway = "n-a";
  keep.ResolvedIPs = {"10.5.0.0/24"};
  keep.Enabled = true;
  models::Route unresolved = keep;
  unresolved.Dest = "later.example";
  unresolved.ResolvedIPs.clear();
  models::Route blank;
  next.List = {keep, unresolved, blank};
  ASSERT_TRUE(Call("Daemon.UpdateRoutes", {{"Routes", rpcclient::Value(next)}}).ok());
  auto stored = Stored();
  ASSERT_EQ(stored.List.size(), 2u);
  EXPECT_EQ(stored.List[0].Dest, "10.5.0.0/24");
  EXPECT_EQ(stored.List[1].Dest, "");
  EXPECT_TRUE(log.Has("Skipping route with no resolved IPs - Dest: later.example"));
  // The device's networks are kept, the route's added; a peer the device does not know starts
  // from its overlay address.
  std::lock_guard lock(mu_);
  EXPECT_EQ(allowed_, (std::vector<std::string>{"office-key: 100.64.0.2/32,10.9.0.0/24,172.16.0.0/16,10.5.0.0/24",
                                                "home-key: 100.64.0.3/32"}));
  EXPECT_TRUE(log.Has("routes - route changes applied"));
}

TEST_F(RouteMethodsTest, AGatewayCannotSendAllItsTrafficThroughAnother) {
  auto cfg = models::GetConfigManager().GetConfigCopy();
  cfg.Wireguard.Self = models::Self{};
  cfg.Wireguard.Self->NetworkGateway = true;
  models::Route all;
  all.Dest = "0.0.0.0/0";
  all.Gateway = "n-a";
  all.ResolvedIPs = {"0.0.0.0/0"};
  cfg.Routes.Enabled = true;
  cfg.Routes.List = {all};
  UseConfig(cfg);
  const std::string refusal = "a gateway cannot send all its traffic through another gateway. Turn off the gateway first";
  auto r = Call("Daemon.EnableRoute", {{"Dest", "0.0.0.0/0"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), refusal);
  models::Routes next = cfg.Routes;
  next.List[0].Enabled = true;
  r = Call("Daemon.UpdateRoutes", {{"Routes", rpcclient::Value(next)}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), refusal);
  EXPECT_FALSE(Stored().List[0].Enabled);
}

}  // namespace
}  // namespace lumarest::daemonroutes
