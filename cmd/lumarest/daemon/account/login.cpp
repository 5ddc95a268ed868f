#include "cmd/lumarest/daemon/account/login.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "cmd/lumarest/daemon/account/account-deps.h"
#include "cmd/lumarest/daemon/core/agent-deps.h"
#include "cmd/lumarest/daemon/download/config-apply.h"
#include "cmd/lumarest/daemon/core/duration-text.h"
#include "cmd/lumarest/daemon/core/neighbours.h"
#include "cmd/lumarest/daemon/account/pending-fields.h"
#include "cmd/lumarest/daemon/account/replies.h"
#include "cmd/lumarest/daemon/core/service.h"
#include "cmd/lumarest/daemon/core/sync.h"
#include "intern/common/task.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"

namespace lumarest::daemon {

using Json = nlohmann::ordered_json;
using rpcclient::Map;
using namespace std::chrono_literals;

namespace {

constexpr const char* kArea = "daemon";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return s;
}

std::string Trim(std::string s) {
  const char* blanks = " \t\r\n\v\f";
  s.erase(0, s.find_first_not_of(blanks));
  s.erase(s.find_last_not_of(blanks) + 1);
  return s;
}

std::string TextOf(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string ArgText(const Map& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return "";
  const std::string* s = it->second.As<std::string>();
  return s ? *s : std::string();
}

bool ArgTrue(const Map& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return false;
  if (const bool* b = it->second.As<bool>()) return *b;
  const std::string* s = it->second.As<std::string>();
  return s && *s == "true";
}

// Go's %v of a decoded JSON value.
std::string ValueText(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

models::ConfigManager& Manager() {
  models::ConfigManager* m = ConfigManager();
  return m ? *m : models::GetConfigManager();
}

// ---- the invitation task: at most one; a newer login, a logout or a server change stops it.
std::mutex inviteMu;
std::condition_variable inviteCv;
bool inviteRunning = false;
std::stop_source inviteStop;

// Caller holds ConfigLock, so that a task about to store its result sees the stop first.
void StopInviteTask() {
  std::lock_guard lock(inviteMu);
  if (inviteRunning) inviteStop.request_stop();
}

void InviteTask(std::string code, std::stop_token stop) {
  auto clock = CurrentAccountDeps().clock;
  common::Duration delay = 5s;
  while (!stop.stop_requested()) {
    auto st = LoginWithInvite(code, stop);
    if (st.ok() || stop.stop_requested()) break;
    if (st.Message() == kInvitationNotAccepted) {
      logging::Errorf(
          kArea,
          "LUMAREST_INVITE was not accepted: it may be used, expired or revoked. Create a new invitation in "
          "the portal, or log in with lumarest login.");
      break;
    }
    logging::Warnf(kArea, "LUMAREST_INVITE: {}; retrying in {}", st.Message(), DurationText(delay));
    if (!clock->SleepFor(delay, stop)) break;
    if (delay < 300s) delay *= 2;
  }
  if (stop.stop_requested()) logging::Debugf(kArea, "LUMAREST_INVITE: a newer login replaced the invitation");
}

void StartInviteTask(const std::string& code) {
  std::stop_source stop(std::nostopstate);
  {
    std::lock_guard lock(inviteMu);
    if (inviteRunning) return;
    inviteRunning = true;
    inviteStop = std::stop_source();
    stop = inviteStop;
  }
  // The process's exit stops it as a logout would.
  const bool started = common::BackgroundTasks().Start(
      "LUMAREST_INVITE",
      [code](std::stop_token token) {
        common::RunGuarded("LUMAREST_INVITE", [&] { InviteTask(code, token); });
        std::lock_guard lock(inviteMu);
        inviteRunning = false;
        inviteCv.notify_all();
      },
      stop);
  if (!started) {
    std::lock_guard lock(inviteMu);
    inviteRunning = false;
    inviteCv.notify_all();
  }
}

void AfterLogin(const models::Config& stored) {
  if (stored.AutoStart) autoStartPending = true;
  TriggerSync();
  NotifyUIofChange();
}

void ClearOutcome(models::Config& cfg) {
  cfg.LogoutReason.clear();
  cfg.LoginNote.clear();
  cfg.LoginNewDevice = false;
}

// "Daemon.SetConfigServer" in process; the caller has checked the URL.
std::string SetConfigServerLocked(models::ConfigManager& m, const std::string& server, bool& changed) {
  models::Config* live = m.GetConfigInstance();
  std::unique_lock lock(models::ConfigLock);
  changed = live->ConfigServer != server;
  live->ConfigServer = server;
  if (changed) {
    DownloadDeps deps = WithDefaults({});
    deps.clearPendingFields = ClearPendingFields;
    ClearAccountState(*live, deps);
    live->Username.clear();
    live->AuthToken.clear();
    live->Authenticated = false;
    live->AccountID.clear();
    live->NodeID.clear();
    StopInviteTask();
  }
  (void)m.SaveWhileLocked();
  return live->ConfigServer;
}

common::Result<std::string> SetConfigServer(const std::string& server) {
  if (auto st = CheckConfigServerURL(server); !st.ok()) return st.error();
  bool changed = false;
  std::string stored = SetConfigServerLocked(Manager(), server, changed);
  if (changed) {
    logging::Infof(kArea, "Config server changed to {}; device logged out", stored);
    signalOnline = false;
    TriggerSync();
    NotifyUIofChange();
  }
  return stored;
}

// ---- the request methods

// Logged in, or enrolled once (the account stays known after a logout).
bool HadAccount(const models::Config& c) { return c.Authenticated || !c.AccountID.empty(); }

common::Result<Map> LoginCentral(const Map& args, const platform::PipeCaller& caller) {
  const auto beforeSnapshot = Manager().GetConfigSnapshot();
  const models::Config& before = *beforeSnapshot;
  Map reply;
  reply["SyncedAt"] = before.Updated;
  const bool authOnly = ArgTrue(args, "AuthOnly");
  // Moving a device that has had an account into another one is an administrator's decision.
  // Which account a login lands in is learnt only from the next download, so no login of a
  // caller that is not elevated can be told to be the stored account's: all of them need it.
  if (!authOnly && HadAccount(before) && !caller.elevated) {
    logging::Warnf(kArea, "refused a login on an enrolled device from a caller that is not elevated (user {})",
                   caller.user);
    return common::Error(daemonrpc::kNeedsElevation, common::ErrorKind::kDenied);
  }

  if (const std::string invite = ArgText(args, "Invite"); !invite.empty()) {
    {
      models::Config* live = Manager().GetConfigInstance();
      std::unique_lock lock(models::ConfigLock);
      ClearOutcome(*live);
    }
    auto st = LoginWithInvite(invite);
    if (st.ok()) {
      const auto nowSnapshot = Manager().GetConfigSnapshot();
      const models::Config& now = *nowSnapshot;
      reply["Username"] = now.Username;
      // The key stays for the callers that look for it; the token itself never leaves the agent.
      reply["AuthToken"] = std::string();
      reply["Authenticated"] = true;
      return reply;
    }
    if (st.Message() == kInvitationNotAccepted) {
      reply["Authenticated"] = false;
      return reply;
    }
    return st.error();
  }

  const std::string user = ArgText(args, "Username");
  logging::Debugf(kArea, "Logging in for {}", Lower(user));
  // Only the known keys reach the server.
  Json body = Json::object();
  for (const char* key : {"Password", "Username"}) {
    auto it = args.find(key);
    if (it != args.end())
      if (const std::string* s = it->second.As<std::string>()) body[key] = *s;
  }
  std::string server;
  if (const std::string other = ArgText(args, "ConfigServer"); authOnly && !other.empty()) {
    if (auto st = ValidateConfigServer(other, before.GUID); !st.ok()) return st.error();
    server = other;
  }
  auto answer = Authenticate(body, server);
  if (!answer) return answer.error();
  const std::string refused = TextOf(*answer, "Error");
  if (authOnly) {
    reply["Authenticated"] = refused.empty();
    return reply;
  }

  models::ConfigManager& m = Manager();
  models::Config stored;
  {
    models::Config* live = m.GetConfigInstance();
    std::unique_lock lock(models::ConfigLock);
    ClearOutcome(*live);
    if (!refused.empty()) {
      live->Username.clear();
      live->AuthToken.clear();
      live->Authenticated = false;
    } else {
      live->Username = TextOf(*answer, "Username");
      live->AuthToken = TextOf(*answer, "AuthToken");
      live->Authenticated = !live->AuthToken.empty();
      live->LoginPending = live->Authenticated;
      if (live->Authenticated) StopInviteTask();
    }
    (void)m.SaveWhileLocked();
    stored = *live;
  }
  reply["Username"] = stored.Username;
  reply["AuthToken"] = std::string();
  reply["Authenticated"] = stored.Authenticated;
  if (!refused.empty()) return reply;
  if (stored.AuthToken.empty()) return common::Error("login failed");
  logging::Debugf(kArea, "User {} is authenticated", stored.Username);
  AfterLogin(stored);
  return reply;
}

common::Result<Map> LoginOutcome(const Map&, const platform::PipeCaller&) {
  const auto cSnapshot = Manager().GetConfigSnapshot();
  const models::Config& c = *cSnapshot;
  return Map{{"SyncedAt", c.Updated},
             {"LogoutReason", c.LogoutReason},
             {"LoginNote", c.LoginNote},
             {"LoginNewDevice", c.LoginNewDevice}};
}

common::Result<Map> Logout(const Map&, const platform::PipeCaller& caller) {
  models::ConfigManager& m = Manager();
  // A logout opens the way to another account's login.
  if (!caller.elevated && HadAccount(*m.GetConfigSnapshot())) {
    logging::Warnf(kArea, "refused a logout from a caller that is not elevated (user {})", caller.user);
    return common::Error(daemonrpc::kNeedsElevation, common::ErrorKind::kDenied);
  }
  {
    models::Config* live = m.GetConfigInstance();
    std::unique_lock lock(models::ConfigLock);
    live->Username.clear();
    live->AuthToken.clear();
    live->Authenticated = false;
    live->LogoutReason.clear();
    StopInviteTask();
    (void)m.SaveWhileLocked();
  }
  ClearPendingFields();
  signalOnline = false;
  logging::Debugf(kArea, "User logged out");
  TriggerSync();
  NotifyUIofChange();
  return Map{};
}

common::Result<Map> SetConfigServerMethod(const Map& args, const platform::PipeCaller&) {
  auto it = args.find("ConfigServer");
  const std::string* text = it == args.end() ? nullptr : it->second.As<std::string>();
  if (!text) return common::Error("error settings configserver");
  auto stored = SetConfigServer(*text);
  if (!stored) return stored.error();
  return Map{{"ConfigServer", *stored}};
}

}  // namespace

common::Status CheckConfigServerURL(const std::string& address) {
  const auto sep = address.find("://");
  const std::string scheme = sep == std::string::npos ? "" : Lower(address.substr(0, sep));
  if (scheme != "http" && scheme != "https")
    return common::Error("ConfigServer must use http or https scheme, got: " + scheme, common::ErrorKind::kInvalid);
  auto parts = netwk::SplitUrl(address);
  if (!parts)
    return common::Error("invalid ConfigServer URL format: " + parts.error().Message(), common::ErrorKind::kInvalid);
  if (parts->host.empty())
    return common::Error("invalid ConfigServer URL format: no host name", common::ErrorKind::kInvalid);
  if (auto st = netwk::CheckSecureServerUrl(address); !st.ok())
    return common::Error("ConfigServer must use https: " + st.Message(), st.error().Kind());
  return {};
}

common::Result<Json> Authenticate(const Json& body, const std::string& serverOverride) {
  std::string server = serverOverride;
  if (server.empty()) server = Manager().GetConfigSnapshot()->ConfigServer;
  if (server.empty()) {
    logging::Errorf(kArea, "no config server defined");
    return common::Error("no config server defined");
  }
  netwk::HttpRequest req;
  try {
    req.body = body.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    logging::Debugf(kArea, "failed to marshal login args: {}", e.what());
    return common::Error(e.what());
  }
  req.method = "POST";
  req.url = server + "/api/client/login";
  req.headers = {{"Content-Type", "application/json, charset=UTF-8"}};
  req.timeout = kLoginTimeout;
  req.dialTimeout = kLoginTimeout / 2;
  auto resp = CurrentAccountDeps().newClient(kLoginTimeout)->Do(req);
  if (!resp) {
    auto err = common::Error("failed to contact server " + server + ": " + resp.error().Message(), resp.error().Kind());
    logging::Errorf(kArea, "{}", err.Message());
    return err;
  }
  if (resp->status != 200) {
    auto err = common::Error(fmt::format("server returned status {}", resp->status));
    logging::Errorf(kArea, "{}", err.Message());
    return err;
  }
  return ParseLoginReply(resp->body);
}

common::Status LoginWithInvite(const std::string& code, std::stop_token stop) {
  models::ConfigManager& m = Manager();
  Json body = Json::object();
  body["GUID"] = m.GetConfigSnapshot()->GUID;
  body["Invite"] = code;
  auto answer = Authenticate(body);
  if (!answer) return answer.error();
  if (!TextOf(*answer, "Error").empty() || TextOf(*answer, "AuthToken").empty())
    return common::Error(kInvitationNotAccepted);
  models::Config stored;
  {
    models::Config* live = m.GetConfigInstance();
    std::unique_lock lock(models::ConfigLock);
    if (stop.stop_requested())
      return common::Error("a newer login replaced the invitation", common::ErrorKind::kClosed);
    // A login by the user's request ends the start-up task's retries.
    if (!stop.stop_possible()) StopInviteTask();
    live->Username = TextOf(*answer, "Username");
    live->AuthToken = TextOf(*answer, "AuthToken");
    live->Authenticated = true;
    live->LoginPending = true;
    live->InviteName = TextOf(*answer, "Nodename");
    (void)m.SaveWhileLocked();
    stored = *live;
  }
  logging::Infof(kArea, "Added to account by invitation ({})", stored.Username);
  AfterLogin(stored);
  return {};
}

void ApplyEnvEnrollment() {
  if (Manager().GetConfigSnapshot()->Authenticated) return;
  const AccountDeps deps = CurrentAccountDeps();
  if (std::string server = Trim(deps.getEnv("LUMAREST_SERVER").value_or("")); !server.empty()) {
    if (server != Manager().GetConfigSnapshot()->ConfigServer) {
      if (auto r = SetConfigServer(server); !r) logging::Warnf(kArea, "LUMAREST_SERVER: {}", r.error().Message());
    }
  }
  if (std::string invite = Trim(deps.getEnv("LUMAREST_INVITE").value_or("")); !invite.empty()) StartInviteTask(invite);
}

common::Status ValidateConfigServer(const std::string& address, const std::string& guid) {
  if (auto st = CheckConfigServerURL(address); !st.ok()) return st;
  netwk::HttpRequest req;
  try {
    req.body = Json{{"type", "client"}, {"guid", guid}}.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return common::Error(std::string("failed to encode ping data: ") + e.what());
  }
  req.method = "POST";
  req.url = address + "/api/ping";
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "Lumarest-Client/1.2"}};
  req.timeout = kPingTimeout;
  req.dialTimeout = kPingTimeout / 2;
  auto resp = CurrentAccountDeps().newClient(kPingTimeout)->Do(req);
  if (!resp)
    return common::Error("failed to reach ConfigServer at " + req.url + ": " + resp.error().Message(),
                         resp.error().Kind());
  if (resp->status != 200) return common::Error(fmt::format("ConfigServer returned status {}", resp->status));
  auto parsed = ParsePingReply(resp->body);
  if (!parsed) return parsed.error();
  const Json& answer = *parsed;
  if (TextOf(answer, "status") != "ok")
    return common::Error("invalid ping response status: " + ValueText(answer, "status"));
  if (TextOf(answer, "service") != "lumarest-config")
    return common::Error("invalid service identifier: " + ValueText(answer, "service"));
  logging::Debugf(kArea, "ConfigServer validation successful for {}", address);
  return {};
}

void RegisterLoginMethods(daemonrpc::MethodTable& methods) {
  methods.Register("Daemon.LoginCentral", LoginCentral);
  methods.Register("Daemon.LoginOutcome", LoginOutcome);
  methods.Register("Daemon.Logout", Logout);
  methods.Register("Daemon.SetConfigServer", SetConfigServerMethod, daemonrpc::Access::kElevated);
}

bool InviteTaskRunning() {
  std::lock_guard lock(inviteMu);
  return inviteRunning;
}

void StopInviteTaskForTest() {
  std::unique_lock lock(inviteMu);
  if (inviteRunning) inviteStop.request_stop();
  inviteCv.wait(lock, [] { return !inviteRunning; });
}

namespace upkeep {
void ApplyEnvEnrollment() { daemon::ApplyEnvEnrollment(); }
}  // namespace upkeep

}  // namespace lumarest::daemon
