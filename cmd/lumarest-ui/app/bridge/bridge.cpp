#include "cmd/lumarest-ui/app/bridge/bridge.h"

#include <fmt/format.h>

#include "cmd/lumarest-ui/app/shell/page-json.h"
#include "intern/logging/logging.h"
#include "intern/rpcclient/codec.h"

namespace lumarest::app {
namespace {

using rpcclient::Get;
using rpcclient::Map;
using rpcclient::Value;

bool Arg(const nlohmann::json& args, std::size_t i, bool& out) {
  if (!args.is_array() || args.size() <= i || !args[i].is_boolean()) return false;
  out = args[i].get<bool>();
  return true;
}

std::string TextArg(const nlohmann::json& args, std::size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_string()) throw CallError("argument " + std::to_string(i + 1) + " must be a text");
  return args[i].get<std::string>();
}

}  // namespace

nlohmann::json PageJson(const Value& value) {
  auto j = rpcclient::ToPlainJson(rpcclient::WithoutSecrets(value));
  return j.ok() ? *j : nlohmann::json();
}

Bridge::Bridge(App& app) : app_(app), lastPull_(app.Clock().Now()) {}

Bridge::~Bridge() { StopEventPolling(); }

void Bridge::Failed(const std::string& line, bool count) {
  bool log = true;
  if (count) {
    std::lock_guard lock(pullMu_);
    log = pullFailures_ % 20 == 0;
    ++pullFailures_;
  }
  if (log) logging::Debug("daemon", line);
  app_.Change([](CachedState& s) { s.appstate.Agent = "Stopped"; });
  app_.UpdateSystrayForServiceStatus("Stopped");
  app_.Emit("dataUpdated", nullptr);
}

bool Bridge::PullAgentState() {
  if (!app_.GetWindow()) return false;
  {
    std::lock_guard lock(pullMu_);
    if (app_.Clock().Now() - lastPull_ < kPullSpacing) return false;
  }
  auto reply = app_.Agent().ElevateCallAgentWithTimeout("Daemon.GetAgentState", {}, rpcclient::kDefaultTimeout);
  if (!reply) {
    Failed(reply.error().Kind() == common::ErrorKind::kTimeout ? "Daemon not responding - RPC timeout"
                                                                : "Daemon not available - waiting for connection...",
           true);
    return false;
  }
  const Map& m = *reply;
  const bool* auth = Get<bool>(m, "Authenticated");
  const std::string* token = Get<std::string>(m, "AuthToken");
  const models::AppState* appstate = Get<models::AppState>(m, "AppState");
  const std::vector<models::Peer>* peers = Get<std::vector<models::Peer>>(m, "Peers");
  const client::DevicePeers* wgpeers = Get<client::DevicePeers>(m, "WgPeers");
  const models::Config* config = Get<models::Config>(m, "Config");
  const char* missing = !auth       ? "Authenticated"
                        : !token    ? "AuthToken"
                        : !appstate ? "AppState"
                        : !peers    ? "Peers"
                        : !wgpeers  ? "WgPeers"
                        : !config   ? "Config"
                                    : nullptr;
  if (missing) {
    Failed(std::string("Invalid daemon response - ") + missing + " field missing", true);
    return false;
  }
  std::map<std::string, models::PeerState> status;
  if (auto* ps = Get<std::map<std::string, models::PeerState>>(m, "PeersStatus")) status = *ps;
  const auto now = app_.Clock().Now();
  for (const auto& p : *peers) {
    auto it = status.find(p.NodeID);
    if (it == status.end()) continue;
    if (p.ConnectedHub != common::TimePoint{} && now - p.ConnectedHub > kHubStale)
      it->second.ConnectMethod = models::kStateDead;
  }
  auto text = [&](const char* key) {
    const std::string* s = Get<std::string>(m, key);
    return s ? *s : std::string();
  };
  const bool previous = app_.Change([&](CachedState& s) {
    const bool was = s.authenticated;
    s.authenticated = *auth;
    s.authToken = *token;
    s.appstate = *appstate;
    s.peers = *peers;
    s.wgpeers = *wgpeers;
    s.peersStatus = std::move(status);
    s.allTraffic = text("AllTraffic");
    s.allTrafficGateway = text("AllTrafficGateway");
    s.allTrafficSignIn = text("AllTrafficSignIn");
    s.config = *config;
    s.servers = config->Wireguard.Servers;
    return was;
  });
  if (previous != *auth) {
    logging::Debugf("ui", "Authentication state changed: {} -> {}", previous, *auth);
    app_.Emit("authStateChanged", *auth);
  }
  {
    std::lock_guard lock(pullMu_);
    pullFailures_ = 0;
    lastPull_ = app_.Clock().Now();
  }
  app_.UpdateSystrayForServiceStatus(appstate->Agent);
  OpenIfUnreachable(text("AllTraffic"));
  app_.Emit("dataUpdated", nullptr);
  return true;
}

void Bridge::OpenIfUnreachable(const std::string& word) {
  const bool portal = word == "portal";
  const auto now = app_.Clock().Now();
  const bool open = app_.Change([&](CachedState& s) {
    if (word != "unreachable" && !portal) {
      s.unreachableSince = {};
      s.unreachableShown = false;
      return false;
    }
    if (s.unreachableSince == common::TimePoint{}) s.unreachableSince = now;
    if (s.unreachableShown || !(portal || now - s.unreachableSince >= kUnreachableOpen)) return false;
    s.unreachableShown = true;
    return true;
  });
  if (!open || !app_.GetWindow()) return;
  if (portal) logging::Info("ui", "all-traffic: the network asks for a sign-in, opening the window");
  else logging::Info("ui", "all-traffic gateway unreachable for 2m0s: opening the window");
  app_.ShowWindow(true);
  app_.Emit("navigate", "/status");
}

void Bridge::PollAgentState(std::stop_token stop) {
  logging::Debug("ui", "Starting PollAgentState()...");
  PullAgentState();
  auto next = app_.Clock().Now() + kPollInterval;
  while (app_.Clock().SleepUntil(next, stop) && !app_.Done().stop_requested()) {
    next += kPollInterval;
    PullAgentState();
  }
  logging::Debug("ui", "Stopping PollAgentState()...");
}

void Bridge::ConfigChanged() {
  if (configPullPending_.exchange(true)) return;
  const bool started = app_.Tasks().Start("config changed", [this](std::stop_token stop) {
    const bool slept = app_.Clock().SleepFor(kConfigChangedDelay, stop);
    configPullPending_ = false;
    if (slept) PullAgentState();
  });
  if (!started) configPullPending_ = false;
}

nlohmann::json Bridge::GetAgentState() const {
  const CachedState s = app_.State();
  nlohmann::json j = nlohmann::json::object();
  j["Authenticated"] = s.authenticated;
  j["AuthToken"] = "";
  j["AppState"] = PageJson(Value(s.appstate));
  j["Peers"] = PageJson(Value(s.peers));
  j["WgPeers"] = PageJson(Value(s.wgpeers));
  j["PeersStatus"] = PageJson(Value(s.peersStatus));
  j["Servers"] = PageJson(Value(s.servers));
  j["Config"] = PageJson(Value(s.config));
  j["Test"] = "";
  j["AllTraffic"] = s.allTraffic;
  j["AllTrafficGateway"] = s.allTrafficGateway;
  j["AllTrafficSignIn"] = s.allTrafficSignIn;
  j["AllTrafficSupported"] = true;
  return j;
}

bool Bridge::CheckAuthentication() {
  PullAgentState();
  return app_.IsAuthenticated();
}

void Bridge::OnVisibilityChange(bool visible) {
  if (!visible) return StopEventPolling();
  StartEventPolling();
  app_.Tasks().Start("visibility pull", [this](std::stop_token) { PullAgentState(); });
}

bool Bridge::EventPolling() const {
  std::lock_guard lock(eventMu_);
  return eventPolling_;
}

void Bridge::StartEventPolling() {
  std::stop_source own{std::nostopstate};
  {
    std::lock_guard lock(eventMu_);
    if (eventPolling_) return;
    eventPolling_ = true;
    eventStop_ = std::stop_source();
    own = eventStop_;
  }
  logging::Debug("ui", "Starting daemon event polling");
  if (!app_.Tasks().Start("event poll", [this](std::stop_token stop) { EventLoop(stop); }, own)) {
    std::lock_guard lock(eventMu_);
    eventPolling_ = false;
  }
}

void Bridge::StopEventPolling() {
  {
    std::lock_guard lock(eventMu_);
    if (!eventPolling_) return;
    eventPolling_ = false;
    eventStop_.request_stop();
  }
  logging::Debug("ui", "Stopped daemon event polling");
}

// stop is the loop's own signal; the App's task group stops it at shutdown as well.
void Bridge::EventLoop(std::stop_token stop) {
  auto ended = [&] { return stop.stop_requested() || app_.Done().stop_requested(); };
  while (!ended()) {
    auto reply = app_.Agent().ElevateCallAgentWithTimeout("Daemon.WaitForEvent", {}, kEventWait);
    if (ended()) return;
    if (!reply) {
      logging::Tracef("ui", "Event poll error: {}", reply.error().Message());
      if (!app_.Clock().SleepFor(kEventRetry, stop)) return;
      continue;
    }
    const std::string* type = Get<std::string>(*reply, "Type");
    if (!type || type->empty() || *type == "timeout") continue;
    logging::Debugf("ui", "Received daemon event: {}", *type);
    app_.Emit("daemon:" + *type, nullptr);
  }
}

void Bridge::Register(CallTable& t) {
  t["ShowWindow"] = [this](const nlohmann::json& a) {
    bool v = false;
    if (!Arg(a, 0, v)) throw CallError("argument 1 must be a boolean");
    app_.ShowWindow(v);
    return nlohmann::json();
  };
  t["ToggleWindow"] = [this](const nlohmann::json&) {
    app_.ToggleWindow();
    return nlohmann::json();
  };
  t["IsWindowVisible"] = [this](const nlohmann::json&) { return nlohmann::json(app_.IsWindowVisible()); };
  t["Quit"] = [this](const nlohmann::json&) {
    app_.Quit();
    return nlohmann::json();
  };
  t["GetCachedPeerStates"] = [this](const nlohmann::json&) { return PageJson(Value(app_.CachedPeerStates())); };
  t["IsAuthenticated"] = [this](const nlohmann::json&) { return nlohmann::json(app_.IsAuthenticated()); };
  // The agent never sends the token; the page gets none either.
  t["GetAuthToken"] = [](const nlohmann::json&) { return nlohmann::json(""); };
  t["SetAuthentication"] = [this](const nlohmann::json& a) {
    bool v = false;
    if (!Arg(a, 0, v)) throw CallError("argument 1 must be a boolean");
    app_.SetAuthentication(v, a.size() > 1 && a[1].is_string() ? a[1].get<std::string>() : std::string());
    return nlohmann::json();
  };
  t["GetConfig"] = [this](const nlohmann::json&) { return PageJson(Value(app_.CachedConfig())); };
  t["PullAgentState"] = [this](const nlohmann::json&) {
    PullAgentState();
    return nlohmann::json();
  };
  t["GetAgentState"] = [this](const nlohmann::json&) { return GetAgentState(); };
  t["CheckAuthentication"] = [this](const nlohmann::json&) { return nlohmann::json(CheckAuthentication()); };
  t["GetPeerLastContact"] = [this](const nlohmann::json& a) {
    const std::string key = TextArg(a, 0);
    const CachedState s = app_.State();
    auto it = s.wgpeers.find(key);
    return PageJson(Value(it == s.wgpeers.end() ? common::TimePoint{} : it->second.LastHandshakeTime));
  };
  t["OnVisibilityChange"] = [this](const nlohmann::json& a) {
    bool v = false;
    if (!Arg(a, 0, v)) throw CallError("argument 1 must be a boolean");
    OnVisibilityChange(v);
    return nlohmann::json();
  };
  t["StartEventPolling"] = [this](const nlohmann::json&) {
    StartEventPolling();
    return nlohmann::json();
  };
  t["StopEventPolling"] = [this](const nlohmann::json&) {
    StopEventPolling();
    return nlohmann::json();
  };
}

}  // namespace lumarest::app
