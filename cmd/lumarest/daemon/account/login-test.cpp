#include "cmd/lumarest/daemon/account/login.h"

#include <gtest/gtest.h>

#include "cmd/lumarest/daemon/account/account-test-support.h"

namespace lumarest::daemon {
namespace {

using namespace std::chrono_literals;
using rpcclient::Map;
using testing::Json;
using testing::kServer;

constexpr const char* kLogin = "/api/client/login";
constexpr const char* kPing = "/api/ping";

class LoginTest : public testing::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    RegisterLoginMethods(methods_);
  }
  static bool Flag(const Map& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->second.As<bool>() && *it->second.As<bool>();
  }
  static std::string Text(const Map& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->second.As<std::string>() ? *it->second.As<std::string>() : "<none>";
  }
};

TEST_F(LoginTest, CredentialLoginSendsOnlyTheKnownKeysAndStoresTheToken) {
  Mutate([](models::Config& c) {
    c.Updated = "2026-12-01 10:00:00";
    c.LogoutReason = "expired";
    c.LoginNote = "old note";
  });
  central_.On(kLogin, Json{{"Username", "alice"}, {"AuthToken", "t1"}});
  auto r = Call("Daemon.LoginCentral", {{"Username", "Alice"},
                                        {"Password", "pw"},
                                        {"Extra", "smuggled"},
                                        {"AuthOnly", false},
                                        {"ConfigServer", "https://elsewhere.test"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto seen = central_.Seen(kLogin);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].url, std::string(kServer) + kLogin);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json, charset=UTF-8");
  EXPECT_EQ(seen[0].json, (Json{{"Password", "pw"}, {"Username", "Alice"}}));
  EXPECT_TRUE(central_.Seen(kPing).empty()) << "ConfigServer counts only with AuthOnly";

  EXPECT_EQ(Text(*r, "SyncedAt"), "2026-12-01 10:00:00");
  EXPECT_EQ(Text(*r, "Username"), "alice");
  // The token is kept by the agent alone; the key is still there.
  EXPECT_EQ(Text(*r, "AuthToken"), "");
  EXPECT_TRUE(r->count("AuthToken"));
  EXPECT_TRUE(Flag(*r, "Authenticated"));
  const models::Config disk = OnDisk();
  EXPECT_TRUE(disk.Authenticated);
  EXPECT_TRUE(disk.LoginPending);
  EXPECT_EQ(disk.Username, "alice");
  EXPECT_EQ(disk.AuthToken, "t1");
  EXPECT_EQ(disk.LogoutReason, "");
  EXPECT_EQ(disk.LoginNote, "");
  EXPECT_TRUE(SyncRequested());
  EXPECT_TRUE(autoStartPending.load());
  EXPECT_TRUE(Logged("Logging in for alice"));
  for (const auto& l : Lines()) EXPECT_EQ(l.find("pw\""), std::string::npos) << l;
}

TEST_F(LoginTest, LoginFailuresGiveTheirOutcome) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeCentral&)> script;
    std::string error;  // "" : no method error
    bool credsCleared;  // else unchanged
  };
  const Case cases[] = {
      {"refused",
       [](auto& c) {
         c.On(kLogin, Json{{"Error", "bad password"}});
       },
       "", true},
      {"no token",
       [](auto& c) {
         c.On(kLogin, Json{{"Error", ""}, {"Username", "bob"}, {"AuthToken", ""}});
       },
       "login failed", false},
      {"status", [](auto& c) { c.On(kLogin, Json::object(), 500); }, "server returned status 500", false},
      {"unreachable", [](auto& c) { c.Down(kLogin); },
       std::string("failed to contact server ") + kServer + ": dial tcp4 10.99.0.1:443: connection refused", false},
      {"not JSON",
       [](auto& c) {
         c.On(kLogin, [](const testing::SeenCall&) -> testing::FakeCentral::Answer {
           return netwk::HttpResponse{200, {}, "<html>"};
         });
       },
       "failed to parse response: invalid character in the reply, not JSON", false},
      {"nested past the limit",
       [](auto& c) {
         c.On(kLogin, [](const testing::SeenCall&) -> testing::FakeCentral::Answer {
           return netwk::HttpResponse{200, {}, R"({"AuthToken":"t","x":)" + std::string(100000, '[') +
                                                   std::string(100000, ']') + "}"};
         });
       },
       "failed to parse response: JSON nesting deeper than 64 levels", false},
  };
  for (const auto& c : cases) {
    Mutate([](models::Config& cfg) {
      cfg.Username = "old";
      cfg.AuthToken = "old-token";
      cfg.Authenticated = false;
    });
    const std::string bytes = RawOnDisk();
    c.script(central_);
    auto r = Call("Daemon.LoginCentral", {{"Username", "bob"}, {"Password", "pw"}});
    // A reply that cannot be read changes nothing stored.
    if (!c.credsCleared && std::string(c.name) != "no token") {
      EXPECT_EQ(RawOnDisk(), bytes) << c.name;
    }
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_FALSE(Flag(*r, "Authenticated")) << c.name;
      EXPECT_EQ(Text(*r, "Username"), "") << c.name;
      EXPECT_EQ(Text(*r, "AuthToken"), "") << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
    const models::Config disk = OnDisk();
    if (c.credsCleared) {
      EXPECT_EQ(disk.Username, "") << c.name;
      EXPECT_EQ(disk.AuthToken, "") << c.name;
    } else if (std::string(c.name) == "no token") {
      EXPECT_EQ(disk.Username, "bob") << c.name << ": stored, but not logged in";
      EXPECT_FALSE(disk.Authenticated) << c.name;
    } else {
      EXPECT_EQ(disk.Username, "old") << c.name;
      EXPECT_EQ(disk.AuthToken, "old-token") << c.name;
    }
    EXPECT_FALSE(disk.Authenticated) << c.name;
  }
}

TEST_F(LoginTest, UsernameOfAnotherKindIsStoredEmpty) {
  central_.On(kLogin, Json{{"Username", 42}, {"AuthToken", "t1"}});
  auto r = Call("Daemon.LoginCentral", {{"Username", "x"}, {"Password", "pw"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(OnDisk().Username, "");
  EXPECT_TRUE(OnDisk().Authenticated);
}

TEST_F(LoginTest, AuthOnlyChecksAnotherServerOnlyOnceItAnswersAsOne) {
  Mutate([](models::Config& c) {
    c.Username = "kept";
    c.AuthToken = "kept-token";
    c.Authenticated = true;
  });
  const std::string other = "https://other.lumarest.test";
  central_.On(kPing, Json{{"status", "ok"}, {"service", "lumarest-config"}});
  central_.On(kLogin, Json{{"Error", ""}, {"Username", "carol"}, {"AuthToken", "t9"}});
  // AuthOnly stores nothing, so it needs no elevation even on a logged-in device.
  auto r = Call("Daemon.LoginCentral",
                {{"Username", "carol"}, {"Password", "pw"}, {"AuthOnly", "true"}, {"ConfigServer", other}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(Flag(*r, "Authenticated"));
  ASSERT_EQ(central_.Seen(kPing).size(), 1u);
  EXPECT_EQ(central_.Seen(kPing)[0].url, other + kPing);
  ASSERT_EQ(central_.Seen(kLogin).size(), 1u);
  EXPECT_EQ(central_.Seen(kLogin)[0].url, other + kLogin);
  const models::Config disk = OnDisk();
  EXPECT_EQ(disk.ConfigServer, kServer);
  EXPECT_EQ(disk.Username, "kept");
  EXPECT_EQ(disk.AuthToken, "kept-token");
  EXPECT_FALSE(SyncRequested());

  // A refusal is the answer, not an error.
  central_.On(kLogin, Json{{"Error", "no such user"}});
  r = Call("Daemon.LoginCentral", {{"Username", "carol"}, {"Password", "pw"}, {"AuthOnly", true}});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(Flag(*r, "Authenticated"));
  EXPECT_EQ(central_.Seen(kLogin).back().url, std::string(kServer) + kLogin);

  // A server that is not one, or not https: no credentials go there.
  const std::size_t logins = central_.Seen(kLogin).size();
  central_.On(kPing, Json{{"status", "ok"}, {"service", "x"}});
  r = Call("Daemon.LoginCentral", {{"Username", "c"}, {"Password", "pw"}, {"AuthOnly", true}, {"ConfigServer", other}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid service identifier: x");
  r = Call("Daemon.LoginCentral",
           {{"Username", "c"}, {"Password", "pw"}, {"AuthOnly", true}, {"ConfigServer", "http://other.lumarest.test"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(central_.Seen(kLogin).size(), logins);
}

TEST_F(LoginTest, MovingALoggedInDeviceNeedsAnElevatedCaller) {
  Mutate([](models::Config& c) {
    c.Username = "alice";
    c.AuthToken = "t1";
    c.Authenticated = true;
  });
  central_.On(kLogin, Json{{"Username", "mallory"}, {"AuthToken", "t-m"}});
  for (const Map& args : {Map{{"Username", "mallory"}, {"Password", "pw"}}, Map{{"Invite", "code"}}}) {
    auto r = Call("Daemon.LoginCentral", args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), daemonrpc::kNeedsElevation);
  }
  EXPECT_TRUE(central_.Seen(kLogin).empty());
  EXPECT_EQ(OnDisk().Username, "alice");

  auto r = Call("Daemon.LoginCentral", {{"Username", "mallory"}, {"Password", "pw"}}, /*elevated=*/true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(OnDisk().Username, "mallory");

  EXPECT_EQ(methods_.Find("Daemon.SetConfigServer")->access, daemonrpc::Access::kElevated);
  EXPECT_EQ(methods_.Find("Daemon.Logout")->access, daemonrpc::Access::kOpen);
  EXPECT_EQ(methods_.Find("Daemon.LoginOutcome")->access, daemonrpc::Access::kOpen);
}

TEST_F(LoginTest, AnEnrolledDeviceChangesAccountOnlyForAnElevatedCaller) {
  struct State {
    const char* name;
    bool authenticated;
    std::string username, accountID;
  } states[] = {
      {"logged in", true, "alice", "acct-1"},
      {"logged out after enrolment", false, "", "acct-1"},
      {"logged in before any download", true, "alice", ""},
  };
  struct Move {
    const char* name;
    const char* method;
    Map args;
  } moves[] = {
      {"logout", "Daemon.Logout", {}},
      {"login as another user", "Daemon.LoginCentral", {{"Username", "mallory"}, {"Password", "pw"}}},
      {"invitation", "Daemon.LoginCentral", {{"Invite", "code"}}},
  };
  for (const auto& st : states) {
    for (const auto& mv : moves) {
      SCOPED_TRACE(std::string(st.name) + ", " + mv.name);
      Mutate([&](models::Config& c) {
        c.Authenticated = st.authenticated;
        c.Username = st.username;
        c.AuthToken = st.authenticated ? "t1" : "";
        c.AccountID = st.accountID;
      });
      central_.On(kLogin, Json{{"Username", "mallory"}, {"AuthToken", "t-m"}});
      const std::size_t logins = central_.Seen(kLogin).size();
      auto refused = Call(mv.method, mv.args);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().Message(), daemonrpc::kNeedsElevation);
      EXPECT_EQ(central_.Seen(kLogin).size(), logins) << "nothing reaches the server";
      models::Config disk = OnDisk();
      EXPECT_EQ(disk.Authenticated, st.authenticated);
      EXPECT_EQ(disk.Username, st.username);

      // Checking a password stays open to everyone and moves nothing.
      auto check = Call("Daemon.LoginCentral", {{"Username", "mallory"}, {"Password", "pw"}, {"AuthOnly", true}});
      ASSERT_TRUE(check.ok()) << check.error().Message();
      EXPECT_TRUE(Flag(*check, "Authenticated"));
      EXPECT_EQ(OnDisk().Username, st.username);

      auto allowed = Call(mv.method, mv.args, /*elevated=*/true);
      ASSERT_TRUE(allowed.ok()) << allowed.error().Message();
      disk = OnDisk();
      if (std::string(mv.method) == "Daemon.Logout") {
        EXPECT_FALSE(disk.Authenticated);
        EXPECT_EQ(disk.AuthToken, "");
      } else {
        EXPECT_TRUE(disk.Authenticated);
        EXPECT_EQ(disk.Username, "mallory");
      }
    }
  }
}

TEST_F(LoginTest, ANeverEnrolledDeviceMayBeLoggedInAndOutByAnyone) {
  central_.On(kLogin, Json{{"Username", "alice"}, {"AuthToken", "t1"}});
  ASSERT_TRUE(Call("Daemon.Logout", {}).ok());
  auto r = Call("Daemon.LoginCentral", {{"Username", "alice"}, {"Password", "pw"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(OnDisk().Authenticated);
  // From here on the device has an account.
  auto again = Call("Daemon.Logout", {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), daemonrpc::kNeedsElevation);
}

TEST_F(LoginTest, InvitationLoginSendsExactlyTheCodeAndTheIdentifier) {
  central_.On(kLogin, Json{{"Username", "dana"}, {"AuthToken", "t-inv"}, {"Nodename", "dana-pc"}});
  auto r = Call("Daemon.LoginCentral", {{"Invite", "code"}, {"Username", "ignored"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(central_.Seen(kLogin).size(), 1u);
  EXPECT_EQ(central_.Seen(kLogin)[0].json, (Json{{"GUID", testing::kDeviceGUID}, {"Invite", "code"}}));
  EXPECT_TRUE(Flag(*r, "Authenticated"));
  EXPECT_EQ(Text(*r, "Username"), "dana");
  const models::Config disk = OnDisk();
  EXPECT_TRUE(disk.Authenticated && disk.LoginPending);
  EXPECT_EQ(disk.InviteName, "dana-pc");
  EXPECT_TRUE(Logged("Added to account by invitation (dana)"));
  EXPECT_TRUE(SyncRequested());

  // Refused: no error, nothing stored.
  Mutate([](models::Config& c) { c.Authenticated = false; });
  for (const Json& refusal : {Json{{"Error", "used"}}, Json{{"Username", "x"}, {"AuthToken", ""}}}) {
    central_.On(kLogin, refusal);
    r = Call("Daemon.LoginCentral", {{"Invite", "code"}});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(Flag(*r, "Authenticated"));
    EXPECT_EQ(OnDisk().AuthToken, "t-inv");
  }
  central_.Down(kLogin);
  EXPECT_FALSE(Call("Daemon.LoginCentral", {{"Invite", "code"}}).ok());
}

TEST_F(LoginTest, LogoutClearsTheCredentialsAndDropsPendingChanges) {
  Mutate([](models::Config& c) {
    c.Username = "alice";
    c.AuthToken = "t1";
    c.Authenticated = true;
    c.LogoutReason = "old";
  });
  central_.On("/api/client/command", Json::object(), 503);
  ChangeField("cloak", true, ApplyCloak(true));
  ASSERT_TRUE(WaitFieldPosts(std::chrono::seconds(20)));
  ASSERT_EQ(PendingCountForTest(), 1u);
  signalOnline = true;
  ASSERT_TRUE(Call("Daemon.Logout", {}, /*elevated=*/true).ok());
  const models::Config disk = OnDisk();
  EXPECT_EQ(disk.Username, "");
  EXPECT_EQ(disk.AuthToken, "");
  EXPECT_FALSE(disk.Authenticated);
  EXPECT_EQ(disk.LogoutReason, "");
  EXPECT_EQ(PendingCountForTest(), 0u);
  EXPECT_FALSE(signalOnline.load());
  EXPECT_TRUE(SyncRequested());

  auto outcome = Call("Daemon.LoginOutcome", {});
  ASSERT_TRUE(outcome.ok());
  for (const char* key : {"SyncedAt", "LogoutReason", "LoginNote", "LoginNewDevice"})
    EXPECT_TRUE(outcome->count(key)) << key;
}

TEST_F(LoginTest, SetConfigServerLogsOutOnlyOnAChange) {
  Mutate([](models::Config& c) {
    c.Username = "alice";
    c.AuthToken = "t1";
    c.Authenticated = true;
    c.AccountID = "acct";
    c.NodeID = "node";
  });
  auto r = Call("Daemon.SetConfigServer", {{"ConfigServer", kServer}}, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Text(*r, "ConfigServer"), kServer);
  EXPECT_TRUE(OnDisk().Authenticated);
  EXPECT_FALSE(SyncRequested());

  central_.On("/api/client/command", Json::object(), 503);
  ChangeField("cloak", true, ApplyCloak(true));
  ASSERT_TRUE(WaitFieldPosts(std::chrono::seconds(20)));
  r = Call("Daemon.SetConfigServer", {{"ConfigServer", "https://new.lumarest.test"}}, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Text(*r, "ConfigServer"), "https://new.lumarest.test");
  const models::Config disk = OnDisk();
  EXPECT_EQ(disk.ConfigServer, "https://new.lumarest.test");
  EXPECT_FALSE(disk.Authenticated);
  EXPECT_EQ(disk.Username + disk.AuthToken + disk.AccountID + disk.NodeID, "");
  EXPECT_EQ(PendingCountForTest(), 0u);
  EXPECT_TRUE(SyncRequested());
  EXPECT_TRUE(Logged("Config server changed to https://new.lumarest.test; device logged out"));
}

TEST_F(LoginTest, SetConfigServerRefusesWhatCannotCarryCredentials) {
  const struct {
    Map args;
    std::string error;
  } cases[] = {
      {{}, "error settings configserver"},
      {{{"ConfigServer", 5}}, "error settings configserver"},
      {{{"ConfigServer", "ftp://h"}}, "ConfigServer must use http or https scheme, got: ftp"},
      {{{"ConfigServer", "central.lumarest.test"}}, "ConfigServer must use http or https scheme, got: "},
      {{{"ConfigServer", "http://central.lumarest.test"}},
       "ConfigServer must use https: refusing plain http to central.lumarest.test: credentials need https"},
  };
  for (const auto& c : cases) {
    auto r = Call("Daemon.SetConfigServer", c.args, true);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_EQ(OnDisk().ConfigServer, kServer);
  EXPECT_TRUE(Call("Daemon.SetConfigServer", {{"ConfigServer", "http://127.0.0.1:8080"}}, true).ok())
      << "plain http to loopback is allowed";
}

TEST_F(LoginTest, ValidateConfigServerAcceptsOnlyAConfigurationServer) {
  using Answer = testing::FakeCentral::Answer;
  const struct {
    const char* name;
    testing::FakeCentral::Handler answer;
    std::string error;
  } cases[] = {
      {"ok",
       [](const testing::SeenCall&) -> Answer {
         return netwk::HttpResponse{200, {}, R"({"status":"ok","service":"lumarest-config"})"};
       },
       ""},
      {"other service",
       [](const testing::SeenCall&) -> Answer {
         return netwk::HttpResponse{200, {}, R"({"status":"ok","service":"x"})"};
       },
       "invalid service identifier: x"},
      {"status",
       [](const testing::SeenCall&) -> Answer {
         return netwk::HttpResponse{200, {}, R"({"status":"down","service":"lumarest-config"})"};
       },
       "invalid ping response status: down"},
      {"no status",
       [](const testing::SeenCall&) -> Answer {
         return netwk::HttpResponse{200, {}, "{}"};
       },
       "invalid ping response status: <nil>"},
      {"404",
       [](const testing::SeenCall&) -> Answer {
         return netwk::HttpResponse{404, {}, "no"};
       },
       "ConfigServer returned status 404"},
      {"array",
       [](const testing::SeenCall&) -> Answer {
         return netwk::HttpResponse{200, {}, "[]"};
       },
       "failed to decode ping response: not a JSON object"},
      {"not JSON",
       [](const testing::SeenCall&) -> Answer {
         return netwk::HttpResponse{200, {}, "<html>"};
       },
       "failed to decode ping response: not JSON"},
      {"nested past the limit",
       [](const testing::SeenCall&) -> Answer {
         return netwk::HttpResponse{200, {}, R"({"status":)" + std::string(100000, '[') + std::string(100000, ']') + "}"};
       },
       "failed to decode ping response: JSON nesting deeper than 64 levels"},
      {"down",
       [](const testing::SeenCall&) -> Answer {
         return common::Error("connection refused", common::ErrorKind::kRefused);
       },
       "failed to reach ConfigServer at https://proposed.test/api/ping: connection refused"},
  };
  const std::string bytes = RawOnDisk();
  for (const auto& c : cases) {
    central_.On(kPing, c.answer);
    auto st = ValidateConfigServer("https://proposed.test", "guid-1");
    EXPECT_EQ(st.ok() ? "" : st.Message(), c.error) << c.name;
    EXPECT_EQ(RawOnDisk(), bytes) << c.name;
  }
  const auto seen = central_.Seen(kPing);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].json, (Json{{"type", "client"}, {"guid", "guid-1"}}));
  EXPECT_EQ(seen[0].headers.at("user-agent"), "Lumarest-Client/1.2");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");

  const std::size_t before = central_.Seen().size();
  auto st = ValidateConfigServer("ftp://h", "guid-1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message(), "ConfigServer must use http or https scheme, got: ftp");
  EXPECT_FALSE(ValidateConfigServer("http://proposed.test", "guid-1").ok());
  EXPECT_EQ(central_.Seen().size(), before) << "refused without any request";
}

TEST_F(LoginTest, EnvironmentServerIsAppliedOnlyWhenItDiffers) {
  SetEnv("LUMAREST_SERVER", std::string("  ") + kServer + " ");
  ApplyEnvEnrollment();
  EXPECT_FALSE(SyncRequested());
  EXPECT_FALSE(Logged("Config server changed"));

  SetEnv("LUMAREST_SERVER", "https://env.lumarest.test");
  ApplyEnvEnrollment();
  EXPECT_EQ(OnDisk().ConfigServer, "https://env.lumarest.test");

  SetEnv("LUMAREST_SERVER", "ftp://bad");
  ApplyEnvEnrollment();
  EXPECT_TRUE(Logged("LUMAREST_SERVER: ConfigServer must use http or https scheme, got: ftp"));
  EXPECT_EQ(OnDisk().ConfigServer, "https://env.lumarest.test");

  // An authenticated device ignores the environment.
  Mutate([](models::Config& c) {
    c.Authenticated = true;
    c.AuthToken = "t";
  });
  SetEnv("LUMAREST_SERVER", "https://third.lumarest.test");
  SetEnv("LUMAREST_INVITE", "code");
  ApplyEnvEnrollment();
  EXPECT_EQ(OnDisk().ConfigServer, "https://env.lumarest.test");
  EXPECT_FALSE(InviteTaskRunning());
}

TEST_F(LoginTest, InvitationFromTheEnvironmentRetriesWithBackOff) {
  central_.Down(kLogin);
  SetEnv("LUMAREST_INVITE", " code ");
  ApplyEnvEnrollment();
  ApplyEnvEnrollment();  // only one task
  for (const char* delay : {"5s", "10s", "20s"}) {
    ASSERT_TRUE(clock_->WaitForSleepers(1)) << delay;
    EXPECT_TRUE(Logged(std::string("; retrying in ") + delay)) << delay;
    clock_->Advance(std::chrono::seconds(std::stoi(delay)) - 1ms);
    EXPECT_TRUE(InviteTaskRunning());
    const std::size_t before = central_.Seen(kLogin).size();
    clock_->Advance(1ms);
    ASSERT_TRUE(testing::Eventually([&] { return central_.Seen(kLogin).size() == before + 1; })) << delay;
  }
  EXPECT_EQ(central_.Seen(kLogin).size(), 4u);
  for (const auto& s : central_.Seen(kLogin))
    EXPECT_EQ(s.json, (Json{{"GUID", testing::kDeviceGUID}, {"Invite", "code"}}));

  ASSERT_TRUE(clock_->WaitForSleepers(1));
  central_.On(kLogin, Json{{"Username", "erin"}, {"AuthToken", "t-e"}});
  clock_->Advance(40s);
  ASSERT_TRUE(testing::Eventually([] { return !InviteTaskRunning(); }));
  EXPECT_TRUE(OnDisk().Authenticated);
  EXPECT_EQ(OnDisk().Username, "erin");
}

TEST_F(LoginTest, RefusedEnvironmentInvitationIsLoggedAndNotRetried) {
  central_.On(kLogin, Json{{"Error", "revoked"}});
  SetEnv("LUMAREST_INVITE", "code");
  ApplyEnvEnrollment();
  ASSERT_TRUE(testing::Eventually([] { return !InviteTaskRunning(); }));
  EXPECT_TRUE(
      Logged("LUMAREST_INVITE was not accepted: it may be used, expired or revoked. Create a new invitation in "
             "the portal, or log in with lumarest login."));
  EXPECT_EQ(central_.Seen(kLogin).size(), 1u);
}

TEST_F(LoginTest, ALoginByTheUserEndsTheInvitationRetries) {
  // The invitation server answers only after the user has logged in: its late answer must not win.
  central_.Down(kLogin);
  SetEnv("LUMAREST_INVITE", "code");
  ApplyEnvEnrollment();
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  central_.On(kLogin, [](const testing::SeenCall& s) -> testing::FakeCentral::Answer {
    if (s.json.contains("Invite")) return netwk::HttpResponse{200, {}, R"({"Username":"inv","AuthToken":"t-inv"})"};
    return netwk::HttpResponse{200, {}, R"({"Username":"user","AuthToken":"t-user"})"};
  });
  ASSERT_TRUE(Call("Daemon.LoginCentral", {{"Username", "user"}, {"Password", "pw"}}).ok());
  ASSERT_TRUE(testing::Eventually([] { return !InviteTaskRunning(); }));
  clock_->Advance(1h);
  EXPECT_EQ(OnDisk().Username, "user");
  EXPECT_EQ(OnDisk().AuthToken, "t-user");
  int invites = 0;
  for (const auto& s : central_.Seen(kLogin)) invites += s.json.contains("Invite");
  EXPECT_EQ(invites, 1) << "no retry after the user's login";
}

}  // namespace
}  // namespace lumarest::daemon
