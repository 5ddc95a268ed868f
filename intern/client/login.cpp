#include "intern/client/login.h"

#include <cstdio>
#include <mutex>

#include "intern/client/agent-client.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/rpcclient/register-types.h"

namespace lumarest::client {

using rpcclient::Map;

namespace {

constexpr const char* kArea = "cli";

// The login and the wait after it run on one thread of one command or desktop operation; the
// lock only keeps a second, overlapping login from tearing the text.
std::mutex syncedAtMu;
std::string loginSyncedAt;

void KeepSyncedAt(const Map& reply) {
  const std::string* at = rpcclient::Get<std::string>(reply, "SyncedAt");
  std::lock_guard lock(syncedAtMu);
  loginSyncedAt = at ? *at : std::string();
}

std::string SyncedAtOfLogin() {
  std::lock_guard lock(syncedAtMu);
  return loginSyncedAt;
}

std::string Text(const Map& reply, const char* key) {
  const std::string* s = rpcclient::Get<std::string>(reply, key);
  return s ? *s : std::string();
}

bool Flag(const Map& reply, const char* key) {
  const bool* b = rpcclient::Get<bool>(reply, key);
  return b && *b;
}

// The process's own record, in memory only. The token is not kept: the agent holds it.
void MarkSignedIn(const std::string& username, bool authenticated) {
  models::ConfigManager& m = models::GetConfigManagerClient();
  models::Config* live = m.GetConfigInstanceClient();
  std::unique_lock lock(models::ConfigLock);
  live->Username = username;
  live->AuthToken.clear();
  live->Authenticated = authenticated;
}

common::Result<Map> Call(const std::string& method, const Map& args) {
  rpcclient::RegisterTypes();
  return InjectedRPCClient()->ElevateCallAgent(method, args);
}

}  // namespace

common::Result<bool> LoginAgent(const std::string& username, const std::string& password) {
  const std::string server = models::GetConfigManagerClient().GetConfigCopyClient().ConfigServer;
  if (password.empty()) {
    logging::Debugf(kArea, "User is not authenticated.");
    return false;
  }
  auto reply = Call("Daemon.LoginCentral", {{"Username", username}, {"Password", password}});
  if (!reply) {
    common::Error err = reply.error();
    if (err.Message().find("invalid character") != std::string::npos)
      err = common::Error("failed to contact server " + server, err.Kind());
    logging::Debugf(kArea, "login failed: {}", err.Message());
    return err;
  }
  const bool authenticated = Flag(*reply, "Authenticated");
  KeepSyncedAt(*reply);
  if (!authenticated) {
    logging::Debugf(kArea, "login failed for: {}", username);
    return false;
  }
  MarkSignedIn(username, true);
  logging::Debugf(kArea, "login successful for: {}", username);
  return true;
}

common::Result<std::string> LoginInvite(const std::string& code) {
  const auto begin = code.find_first_not_of(" \t\r\n");
  const std::string trimmed =
      begin == std::string::npos ? std::string() : code.substr(begin, code.find_last_not_of(" \t\r\n") - begin + 1);
  auto reply = Call("Daemon.LoginCentral", {{"Invite", trimmed}});
  if (!reply) return reply.error();
  if (!Flag(*reply, "Authenticated")) return std::string();
  KeepSyncedAt(*reply);
  const std::string user = Text(*reply, "Username");
  MarkSignedIn(user, true);
  return user;
}

LoginVerdict LoginResult(common::Clock& clock) {
  const auto deadline = clock.Now() + kLoginResultWait;
  const std::string before = SyncedAtOfLogin();
  while (clock.Now() < deadline) {
    if (auto reply = Call("Daemon.LoginOutcome", {}); reply.ok()) {
      LoginVerdict v{Text(*reply, "LogoutReason"), Text(*reply, "LoginNote")};
      if (!v.logoutReason.empty() || !v.loginNote.empty()) return v;
      if (Text(*reply, "SyncedAt") != before && !Flag(*reply, "LoginNewDevice")) return {};
    }
    clock.SleepFor(kLoginResultPoll);
  }
  return {};
}

void Logout() {
  if (auto reply = InjectedRPCClient()->ElevateCallAgent("Daemon.Logout", {}); !reply) {
    std::printf("%s\n", reply.error().Message().c_str());
    std::fflush(stdout);
    return;
  }
  std::printf("Device is NOT authenticated\n");
  std::fflush(stdout);
  MarkSignedIn("", false);
}

common::TimePoint CheckLastContact(const std::string& publicKey, common::Clock& clock) {
  auto reply = Call("Daemon.GetPeerLastContact", {{"PublicKey", publicKey}});
  if (!reply) {
    std::printf("%s\n", reply.error().Message().c_str());
    std::fflush(stdout);
    return clock.Now();
  }
  if (const common::TimePoint* at = rpcclient::Get<common::TimePoint>(*reply, "LastContact")) return *at;
  logging::Debugf(kArea, "Error: could not get last contact time");
  return clock.Now();
}

std::string LoginSyncedAtForTest() { return SyncedAtOfLogin(); }

void ResetLoginStateForTest() {
  std::lock_guard lock(syncedAtMu);
  loginSyncedAt.clear();
}

}  // namespace lumarest::client
