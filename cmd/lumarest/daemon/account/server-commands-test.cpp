#include "cmd/lumarest/daemon/account/server-commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>

#include "cmd/lumarest/daemon/account/account-deps.h"
#include "cmd/lumarest/daemon/account/account-download.h"
#include "cmd/lumarest/daemon/download/config-download-test-support.h"
#include "intern/registry/fake-registry.h"
#include "intern/registry/registry.h"

namespace lumarest::daemon {
namespace {

using testing::CannedResponse;
using testing::SeenRequest;
using Json = nlohmann::ordered_json;

namespace fs = std::filesystem;
constexpr const char* kTerminate = "/api/client/terminate-accepted";

template <typename F>
bool Eventually(F&& f) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline && !f()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return f();
}

class ServerCommandsTest : public testing::DownloadFixture {
 protected:
  void SetUp() override {
    DownloadFixture::SetUp();
    logging::UpdateSettings("trace", {"sync", "daemon", "remote-cli"});
    SetAccountDeps(AccountDeps{
        .newClient = Deps().newClient, .registry = &registry_, .hostname = [] { return std::string("DESKTOP-7"); }});
    Mutate([](models::Config& c) { c.NodeName.clear(); });
  }
  void TearDown() override {
    SetAccountDeps({});
    DownloadFixture::TearDown();
  }
  // The configuration answers reply; every other request gets {"Success": true}.
  void ServeConfig(const Json& reply) {
    const std::string body = reply.dump();
    Serve([body](const SeenRequest& r) {
      if (r.target.rfind("/api/client/get/config/", 0) == 0) return CannedResponse{200, {}, body};
      return CannedResponse{200, {}, R"({"Success":true})"};
    });
  }
  std::vector<SeenRequest> SeenAt(const std::string& target) {
    std::vector<SeenRequest> out;
    for (const auto& r : Seen())
      if (r.target == target) out.push_back(r);
    return out;
  }
  DownloadDeps WithCLI() {
    DownloadDeps d = Deps();
    d.executeRemoteCLI = [this](const std::string& cli) {
      std::lock_guard lock(cliMu_);
      cli_.push_back(cli);
    };
    return d;
  }
  std::vector<std::string> CLIRuns() {
    std::lock_guard lock(cliMu_);
    return cli_;
  }

  registry::testing::FakeRegistry registry_;
  std::mutex cliMu_;
  std::vector<std::string> cli_;
};

TEST_F(ServerCommandsTest, TerminationIsAcknowledgedAndClearsOnlyTheCredentials) {
  Mutate([](models::Config& c) { c.SyncInterval = 60; });
  ServeConfig({{"Commands", {{"Terminate", true}}},
               {"AccountID", "acct-new"},
               {"SyncInterval", 200},
               {"Wireguard.Peers", Json::array({{{"NodeID", "n1"}, {"PublicKey", "k"}}})}});
  auto st = RunAccountDownload(Deps());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message(), "terminated by server");
  auto acks = SeenAt(kTerminate);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].method, "POST");
  EXPECT_EQ(acks[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(acks[0].headers.count("authorization"), 0u);
  EXPECT_EQ(Json::parse(acks[0].body),
            (Json{{"Username", "alice@example.net"}, {"AuthToken", "tok-1"}, {"GUID", testing::kGUID}}));
  EXPECT_TRUE(Logged("terminate-accepted: server confirmed termination"));

  const models::Config disk = OnDisk();
  EXPECT_FALSE(disk.Authenticated);
  EXPECT_EQ(disk.Username, "");
  EXPECT_EQ(disk.AuthToken, "");
  EXPECT_EQ(disk.NodeName, "DESKTOP-7");
  EXPECT_EQ(disk.AccountID, "");
  EXPECT_EQ(disk.SyncInterval, 60);
  EXPECT_TRUE(disk.Wireguard.Peers.empty());
}

TEST_F(ServerCommandsTest, ErrorReplyCommandsLogOutTerminateOrKeepTheLogin) {
  struct Case {
    const char* name;
    Json commands;  // null: no Commands object
    bool authenticated;
    std::string token, user, reason;
    std::size_t acks;
    const char* line;
  };
  const Case cases[] = {
      {"logout",
       {{"logout", true}},
       false,
       "tok-1",
       "alice@example.net",
       "expired",
       0,
       "server requested logout: expired"},
      {"logout then new token",
       {{"logout", true}, {"new_token", "t2"}},
       true,
       "t2",
       "alice@example.net",
       "expired",
       0,
       "server provided new token"},
      {"terminate",
       {{"Terminate", true}, {"logout", true}},
       false,
       "",
       "",
       "expired",
       1,
       "server requested termination: expired"},
      {"neither", {{"message", "hello"}}, true, "tok-1", "alice@example.net", "", 0, "server message: hello"},
      {"malformed",
       {{"Terminate", "yes"}, {"logout", 1}, {"new_token", 5}},
       true,
       "tok-1",
       "alice@example.net",
       "",
       0,
       "keeping authentication: expired"},
      {"no commands", nullptr, true, "tok-1", "alice@example.net", "", 0,
       "server error without Commands object, keeping authentication and retrying: expired"},
  };
  for (const auto& c : cases) {
    Mutate([](models::Config& cfg) {
      cfg.Username = "alice@example.net";
      cfg.AuthToken = "tok-1";
      cfg.Authenticated = true;
      cfg.LogoutReason.clear();
    });
    Json reply = {{"Error", "expired"}, {"AccountID", "ignored"}};
    if (!c.commands.is_null()) {
      reply["Commands"] = c.commands;
      reply["Commands"]["RemoteCLI"] = "status";
    }
    ServeConfig(reply);
    const std::size_t acksBefore = SeenAt(kTerminate).size();
    auto st = RunAccountDownload(WithCLI());
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.Message(), "expired") << c.name;
    const models::Config disk = OnDisk();
    EXPECT_EQ(disk.Authenticated, c.authenticated) << c.name;
    EXPECT_EQ(disk.AuthToken, c.token) << c.name;
    EXPECT_EQ(disk.Username, c.user) << c.name;
    EXPECT_EQ(disk.LogoutReason, c.reason) << c.name;
    EXPECT_EQ(disk.AccountID, "") << c.name << ": nothing else of an error reply is applied";
    EXPECT_EQ(disk.NodeName, "DESKTOP-7") << c.name;
    EXPECT_EQ(SeenAt(kTerminate).size() - acksBefore, c.acks) << c.name;
    EXPECT_TRUE(Logged(c.line)) << c.name;
  }
  EXPECT_TRUE(CLIRuns().empty()) << "an error reply's command line is not run";
}

TEST_F(ServerCommandsTest, NewTokenIsSentByTheNextRequest) {
  ServeConfig({{"Commands", {{"new_token", "t2"}}}, {"AuthToken", "ignored"}});
  ASSERT_TRUE(RunAccountDownload(Deps()).ok());
  EXPECT_EQ(OnDisk().AuthToken, "t2");
  EXPECT_TRUE(Logged("server provided updated token"));
  ServeConfig(Json::object());
  ASSERT_TRUE(RunAccountDownload(Deps()).ok());
  EXPECT_EQ(Json::parse(Seen().back().body)["AuthToken"], "t2");
  ServeConfig({{"AuthToken", "t3"}});
  ASSERT_TRUE(RunAccountDownload(Deps()).ok());
  EXPECT_EQ(OnDisk().AuthToken, "t3");
}

TEST_F(ServerCommandsTest, SyncIntervalCommandIsClamped) {
  const struct {
    Json commands;
    Json topLevel;  // null: none
    std::int64_t want;
    const char* warning;
  } cases[] = {
      {{{"sync_interval", 5}}, nullptr, 30, "Commands sync_interval 5 too low, clamped to 30s"},
      {{{"sync_interval", 299.9}}, nullptr, 299, nullptr},
      {{{"sync_interval", 301}}, nullptr, 300, "Commands sync_interval 301 too high, clamped to 300s"},
      {{{"sync_interval", "45"}}, nullptr, 77, nullptr},
      {{{"sync_interval", 60}}, 120, 120, nullptr},
  };
  for (const auto& c : cases) {
    Mutate([](models::Config& cfg) { cfg.SyncInterval = 77; });
    Json reply = {{"Commands", c.commands}};
    if (!c.topLevel.is_null()) reply["SyncInterval"] = c.topLevel;
    ServeConfig(reply);
    ASSERT_TRUE(RunAccountDownload(Deps()).ok()) << c.commands.dump();
    EXPECT_EQ(OnDisk().SyncInterval, c.want) << c.commands.dump();
    if (c.warning) {
      EXPECT_TRUE(Logged(c.warning)) << c.warning;
    }
  }
  // The same rule in an error reply.
  ServeConfig({{"Error", "busy"}, {"Commands", {{"sync_interval", 1000}}}});
  EXPECT_FALSE(RunAccountDownload(Deps()).ok());
  EXPECT_EQ(OnDisk().SyncInterval, 300);
}

TEST_F(ServerCommandsTest, RemoteCommandLineOfAReplyIsHandedOver) {
  ServeConfig({{"Commands", {{"RemoteCLI", "status"}, {"debug_mode", true}, {"message", "hi"}}}});
  ASSERT_TRUE(RunAccountDownload(WithCLI()).ok());
  ASSERT_TRUE(Eventually([&] { return CLIRuns().size() == 1; }));
  EXPECT_EQ(CLIRuns()[0], "status");
  EXPECT_TRUE(Logged("server requested debug mode: true"));
  EXPECT_TRUE(Logged("server message: hi"));

  // Without a runner of its own the agent's allow list judges the line: this one is refused.
  ServeConfig({{"Commands", {{"RemoteCLI", "agent stop"}}}});
  ASSERT_TRUE(RunAccountDownload(Deps()).ok());
  ASSERT_TRUE(Eventually([&] { return Logged("rejected agent command (only restart allowed): agent stop"); }));
}

TEST_F(ServerCommandsTest, TerminationAcknowledgementOutcomesOnlyLog) {
  const struct {
    CannedResponse answer;
    const char* line;
  } cases[] = {
      {{200, {}, R"({"Success":false,"Error":"unknown device"})"}, "terminate-accepted: server error: unknown device"},
      {{500, {}, "oops"}, "terminate-accepted: server returned status 500"},
      {{200, {}, "not json"}, "terminate-accepted: failed to parse response"},
      {{200, {}, R"({"Success":)" + std::string(100000, '[') + std::string(100000, ']') + "}"},
       "terminate-accepted: failed to parse response: JSON nesting deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    Serve([&](const SeenRequest&) { return c.answer; });
    SendTerminateAccepted(serverURL_, "u", "t", testing::kGUID);
    EXPECT_TRUE(Logged(c.line)) << c.line;
  }
  const std::size_t before = Seen().size();
  for (auto [server, token, guid] : {std::tuple{serverURL_, "t", ""}, {serverURL_, "", "g"}, {std::string(), "t", "g"}})
    SendTerminateAccepted(server, "u", token, guid);
  EXPECT_EQ(Seen().size(), before);
  EXPECT_TRUE(Logged("terminate-accepted: missing required fields, skipping"));
}

TEST_F(ServerCommandsTest, TerminationWithoutAnIdentifierStillClearsTheCredentials) {
  auto& m = models::GetConfigManager();
  models::Config* live = m.GetConfigInstance();
  const std::size_t before = Seen().size();
  {
    std::unique_lock lock(models::ConfigLock);
    live->GUID.clear();
    const CommandHooks hooks{.hostname = [] { return std::string("DESKTOP-7"); }};
    auto out = ApplyCommands(m, *live, Json{{"Commands", {{"Terminate", true}}}}, hooks);
    EXPECT_EQ(out.status.Message(), "terminated by server");
  }
  EXPECT_EQ(Seen().size(), before);
  EXPECT_TRUE(Logged("terminate-accepted: missing required fields, skipping"));
  const models::Config disk = OnDisk();
  EXPECT_FALSE(disk.Authenticated);
  EXPECT_EQ(disk.AuthToken + disk.Username, "");
}

TEST_F(ServerCommandsTest, ProposedConfigServerIsAdoptedOnlyOnceItAnswersAsOne) {
  const std::string proposed = serverURL_ + "/alt";
  const struct {
    std::string server;
    const char* service;
    bool adopted;
    const char* warning;
  } cases[] = {
      {"ftp://h", "lumarest-config", false,
       "ConfigServer validation failed: ConfigServer must use http or https scheme, got: ftp"},
      {proposed, "x", false, "ConfigServer validation failed: invalid service identifier: x"},
      {proposed, "lumarest-config", true, "ConfigServer validated successfully, updating to: "},
  };
  for (const auto& c : cases) {
    Mutate([&](models::Config& cfg) { cfg.ConfigServer = serverURL_; });
    const std::string reply = Json{{"ConfigServer", c.server}}.dump();
    const std::string ping = Json{{"status", "ok"}, {"service", c.service}}.dump();
    Serve([reply, ping](const SeenRequest& r) {
      if (r.target == "/alt/api/ping") return CannedResponse{200, {}, ping};
      return CannedResponse{200, {}, reply};
    });
    const std::size_t before = Seen().size();
    ASSERT_TRUE(RunAccountDownload(Deps()).ok()) << c.server;
    EXPECT_EQ(OnDisk().ConfigServer, c.adopted ? c.server : serverURL_) << c.server;
    EXPECT_TRUE(Logged(c.warning)) << c.warning;
    const auto seen = Seen();
    const bool pinged = std::any_of(seen.begin() + static_cast<long>(before), seen.end(),
                                    [](const SeenRequest& r) { return r.target == "/alt/api/ping"; });
    EXPECT_EQ(pinged, c.server == proposed) << c.server;
  }
}

TEST_F(ServerCommandsTest, OtherAccountDuringALoginMakesANewDevice) {
  fs::path data = fs::path(config::Dirs().configDir);
  std::ofstream(data / "peer-state.json") << "{}\n";
  std::ofstream(data / "host-cache.json") << "{}\n";
  ServeConfig({{"Error", "device belongs to another account"}, {"Code", "DEVICE_OTHER_ACCOUNT"}});

  // No login pending: an ordinary error reply.
  auto st = RunAccountDownload(Deps());
  EXPECT_EQ(st.Message(), "device belongs to another account");
  EXPECT_EQ(OnDisk().GUID, testing::kGUID);
  EXPECT_EQ(reconnects_, 0);

  Mutate([](models::Config& c) { c.LoginPending = true; });
  st = RunAccountDownload(Deps());
  EXPECT_TRUE(IsCredentialsChanged(st)) << st.Message();
  const models::Config disk = OnDisk();
  EXPECT_NE(disk.GUID, testing::kGUID);
  EXPECT_EQ(registry::Stored(registry_), disk.GUID);
  EXPECT_TRUE(disk.LoginNewDevice);
  EXPECT_FALSE(disk.LoginPending);
  EXPECT_EQ(disk.Username, "alice@example.net");
  EXPECT_EQ(disk.AuthToken, "tok-1");
  EXPECT_FALSE(fs::exists(data / "peer-state.json"));
  EXPECT_TRUE(fs::exists(data / "host-cache.json"));
  EXPECT_EQ(reconnects_, 1);

  // A registry that refuses: logged, then the ordinary error path.
  Mutate([](models::Config& c) { c.LoginPending = true; });
  registry_.RefuseWrites(true);
  st = RunAccountDownload(Deps());
  EXPECT_EQ(st.Message(), "device belongs to another account");
  EXPECT_TRUE(Logged("cannot register as a new device: cannot store the new device identity"));
}

}  // namespace
}  // namespace lumarest::daemon
