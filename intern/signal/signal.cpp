#include "intern/signal/signal.h"

#include <algorithm>
#include <random>

#include <fmt/chrono.h>

#include "intern/common/bounded-json.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/models/json-record.h"
#include "intern/wireguard/device-ops.h"
#include "pkg/signal/signal.h"

namespace lumarest::signal {

namespace {

constexpr std::string_view kArea = "signal";
constexpr std::string_view kHubSystem = "hub.system";

template <typename J>
std::string Dump(const J& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

template <typename T>
bool Member(const nlohmann::json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
  } else {
    if (!it->is_number_integer() && !it->is_number_unsigned()) {
      // A whole number written with a fraction part still reads, as it would into an integer.
      if (!it->is_number_float()) return false;
      const double d = it->get<double>();
      // Range first: converting a float outside int64 is undefined.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
      if (d != static_cast<double>(static_cast<std::int64_t>(d))) return false;
      out = static_cast<std::int64_t>(d);
      return true;
    }
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = it->get<std::int64_t>();
  }
  return true;
}

std::string FormatDuration(common::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return fmt::format("{}.{:03}s", ms / 1000, ms % 1000);
}

}  // namespace

// ---- records

std::string EncodeSignal(const Signal& s) {
  nlohmann::ordered_json j;
  j["type"] = s.Type;
  j["testType"] = s.TestType;
  j["guid"] = s.GUID;
  if (s.ListenPort != 0) j["listenPort"] = s.ListenPort;
  if (!s.Endpoint.empty()) j["endpoint"] = s.Endpoint;
  if (!s.Reason.empty()) j["reason"] = s.Reason;
  if (!s.VDevIPs.empty()) j["vdevIPs"] = s.VDevIPs;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

common::Result<Payload> DecodePayload(std::string_view raw) {
  auto j = common::ParseJson(raw, {.maxBytes = kMaxMessageBytes, .maxDepth = kMaxMessageDepth});
  if (!j) return j.error();
  if (!j->is_object()) return common::Error("payload is not an object", common::ErrorKind::kInvalid);
  Payload p;
  bool ok = Member(*j, "event", p.event) && Member(*j, "nodeID", p.nodeID) && Member(*j, "cmd", p.cmd) &&
            Member(*j, "peers", p.peers) && Member(*j, "type", p.signal.Type) &&
            Member(*j, "testType", p.signal.TestType) && Member(*j, "guid", p.signal.GUID) &&
            Member(*j, "listenPort", p.signal.ListenPort) && Member(*j, "endpoint", p.signal.Endpoint) &&
            Member(*j, "reason", p.signal.Reason) && Member(*j, "vdevIPs", p.signal.VDevIPs);
  if (!ok) return common::Error("payload member of the wrong kind", common::ErrorKind::kInvalid);
  if (auto it = j->find("peer"); it != j->end()) p.peer = Dump(*it);
  return p;
}

common::Result<models::Peer> DecodePeer(std::string_view raw) {
  auto j = common::ParseOrderedJson(raw, {.maxBytes = kMaxMessageBytes, .maxDepth = kMaxMessageDepth});
  if (!j) return j.error();
  models::Peer p;
  if (!j->is_object() && !j->is_null()) return common::Error("json: cannot unmarshal into Peer", common::ErrorKind::kInvalid);
  if (j->is_object())
    if (auto st = models::json::Decode(*j, p, "peer"); !st.ok()) return st.error();
  return p;
}

common::Result<HubReadyResponse> DecodeHubReady(std::string_view raw) {
  auto j = common::ParseJson(raw, {.maxBytes = kMaxMessageBytes, .maxDepth = kMaxMessageDepth});
  if (!j) return j.error();
  if (!j->is_object()) return common::Error("json: cannot unmarshal into HubReadyResponse", common::ErrorKind::kInvalid);
  HubReadyResponse r;
  bool ok = Member(*j, "success", r.success) && Member(*j, "nodeID", r.nodeID) && Member(*j, "secureIP", r.secureIP) &&
            Member(*j, "hubEndpoint", r.hubEndpoint) && Member(*j, "hubPublicKey", r.hubPublicKey) &&
            Member(*j, "hubSecureIP", r.hubSecureIP) && Member(*j, "network", r.network);
  if (!ok) return common::Error("json: member of HubReadyResponse of the wrong kind", common::ErrorKind::kInvalid);
  return r;
}

// ---- the process's environment

Env AgentEnv() {
  Env e;
  e.clock = common::RealClock();
  e.configCopy = []() -> std::optional<models::Config> { return models::GetConfigManager().GetConfigCopy(); };
  e.getPeer = [](const std::string& id) { return models::GetConfigManager().GetPeer(id); };
  e.replacePeer = [](const models::Peer& p) { return models::GetConfigManager().ReplacePeer(p); };
  e.updatePeerEndpoint = [](const std::string& id, const std::string& ep) {
    return models::GetConfigManager().UpdatePeerEndpoint(id, ep);
  };
  e.getPeerState = [](const std::string& id) { return models::GetPeerStateManager().GetPeerState(id); };
  e.updatePeerState = [](const std::string& id, models::PeerState s) {
    models::GetPeerStateManager().UpdatePeerState(id, std::move(s));
  };
  e.devices = [] { return models::GetDevicesManager().GetDevices(); };
  e.testModes = &models::GlobalTestModeManager();
  e.setAllowedIPs = [](const std::string& key, const std::vector<wireguard::IPNet>& nets) {
    return wireguard::SetAllowedIPs(config::WgInterface(), key, nets);
  };
  e.applyWireGuardPeer = [](const models::Peer& p) { return wireguard::UpdateSinglePeer(p); };
  e.nudge = [](const std::string& ip) { wireguard::NudgeWireGuard(ip); };
  return e;
}

// ---- the service

SignalService::SignalService(Env env) : env_(std::move(env)) {
  clock_ = env_.clock ? env_.clock : common::RealClock();
  if (!env_.random) {
    env_.random = [] {
      static std::mutex mu;
      static std::mt19937_64 gen{std::random_device{}()};
      std::lock_guard lock(mu);
      return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
    };
  }
}

SignalService::~SignalService() { Stop(); }

void SignalService::SetHooks(Hooks hooks) {
  std::lock_guard lock(hooksMu_);
  hooks_ = std::move(hooks);
}

Hooks SignalService::GetHooks() const {
  std::lock_guard lock(hooksMu_);
  return hooks_;
}

std::size_t SignalService::ActiveTasksForTest() const {
  std::lock_guard lock(tasksMu_);
  return tasks_->Active();
}

std::stop_token SignalService::stopToken() {
  std::lock_guard lock(runMu_);
  return stopping_.get_token();
}

void SignalService::startTask(std::string name, std::function<void(std::stop_token)> fn) {
  std::shared_ptr<common::TaskGroup> g;
  {
    std::lock_guard lock(tasksMu_);
    g = tasks_;
  }
  g->Start(std::move(name), std::move(fn));
}

std::shared_ptr<Client> SignalService::current() const {
  std::shared_lock lock(clientMu_);
  return currentClient_;
}

bool SignalService::IsConnected() const {
  auto c = current();
  return c && c->IsConnected();
}

common::TimePoint SignalService::ConnectedSince() const {
  auto c = current();
  return c ? c->ConnectedSince() : common::TimePoint{};
}

std::shared_ptr<Client> SignalService::makeClient(const models::Config& cfg, const std::string& url) {
  auto c = std::make_shared<Client>(url, cfg.NodeName, cfg.AccountID, cfg.SignalHub, cfg.Username, cfg.AuthToken,
                                    ClientOptions{.clock = clock_, .dial = env_.dial, .userAgent = env_.userAgent});
  c->OnMessage = [this](const std::string& type, const std::string& from, const std::string& to, const std::string& payload) {
    handleMessage(type, from, to, payload);
  };
  return c;
}

common::Status SignalService::connectClient(const std::shared_ptr<Client>& c) {
  {
    std::lock_guard lock(connectingMu_);
    if (stopToken().stop_requested()) return common::Error("client closed", common::ErrorKind::kClosed);
    connecting_ = c;
  }
  auto st = c->Connect();
  std::lock_guard lock(connectingMu_);
  connecting_.reset();
  return st;
}

void SignalService::StartSignalClient() {
  std::lock_guard lock(runMu_);
  if (supervisor_.joinable() || stopping_.stop_requested()) return;
  supervisor_ = common::StartTask("signal supervisor", [this](std::stop_token stop) { runSignalClient(stop); });
}

void SignalService::Stop() {
  std::jthread sup;
  {
    std::lock_guard lock(runMu_);
    stopping_.request_stop();
    sup = std::move(supervisor_);
  }
  if (sup.joinable()) sup.request_stop();
  {
    std::lock_guard lock(connectingMu_);
    if (connecting_) (void)connecting_->Close();
  }
  {
    std::lock_guard lock(wakeMu_);
    stopWaits_ = true;
    if (waitSrc_) waitSrc_->request_stop();
  }
  if (sup.joinable()) sup.join();
  {
    std::lock_guard lock(wakeMu_);
    stopWaits_ = false;
  }
  std::shared_ptr<Client> c;
  {
    std::unique_lock lock(clientMu_);
    c = std::move(currentClient_);
    currentClient_.reset();
  }
  if (c) {
    (void)c->Close();
    c->Wait();
  }
  {
    std::lock_guard lock(reconnectSyncMu_);
    if (reconnectSyncTimer_) clock_->Cancel(*reconnectSyncTimer_);
    reconnectSyncTimer_.reset();
  }
  std::shared_ptr<common::TaskGroup> g;
  {
    std::lock_guard lock(tasksMu_);
    g = std::exchange(tasks_, std::make_shared<common::TaskGroup>());
  }
  g->Stop();
  std::lock_guard lock(runMu_);
  // A later service start may run the channel again.
  stopping_ = std::stop_source();
}

bool SignalService::waitBackoff(common::Duration d) {
  auto src = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(wakeMu_);
    if (stopWaits_) return false;
    if (wakePending_) {
      wakePending_ = false;
      return true;
    }
    waitSrc_ = src;
    waitWoken_ = false;
  }
  clock_->SleepUntil(clock_->Now() + d, src->get_token());
  std::lock_guard lock(wakeMu_);
  waitSrc_.reset();
  return waitWoken_;
}

void SignalService::Reconnect() {
  if (auto c = current()) {
    logging::Infof(kArea, "Reconnecting with the current identity");
    (void)c->Close();
  }
  std::lock_guard lock(wakeMu_);
  if (waitSrc_ && !waitWoken_) {
    waitWoken_ = true;
    waitSrc_->request_stop();
  } else {
    wakePending_ = true;  // one queued wake at most
  }
}

void SignalService::finishClient(const std::shared_ptr<Client>& c) {
  c->Wait();
  {
    std::unique_lock lock(clientMu_);
    if (currentClient_ == c) currentClient_.reset();
  }
  logging::Debugf(kArea, "Disconnected, will reconnect...");
}

void SignalService::runSignalClient(std::stop_token stop) {
  int n = 0;
  bool reconnected = false;
  const auto backoff = [&](int attempt) { return JitteredBackoff(attempt, env_.random); };
  while (!stop.stop_requested()) {
    if (auto c = current()) {
      if (!c->WaitDone(stop)) break;
      finishClient(c);
      const bool woken = waitBackoff(backoff(n + 1));
      n = woken ? 0 : n + 1;
      reconnected = true;
      continue;
    }
    auto cfg = env_.configCopy ? env_.configCopy() : std::nullopt;
    if (!cfg || cfg->SignalHub.empty()) {
      clock_->SleepFor(kNoHubSleep, stop);
      continue;
    }
    if (cfg->AuthToken.empty()) {
      logging::Debugf(kArea, "Not authenticated, waiting...");
      clock_->SleepFor(kNotReadySleep, stop);
      continue;
    }
    if (cfg->NodeName.empty() || cfg->AccountID.empty()) {
      logging::Debugf(kArea, "NodeName or AccountID not configured, waiting...");
      clock_->SleepFor(kNotReadySleep, stop);
      continue;
    }
    auto url = DeriveURL(cfg->ConfigServer);
    if (!url) {
      logging::Warnf(kArea, "Failed to derive signal URL: {}", RedactURL(url.error().Message()));
      clock_->SleepFor(kNotReadySleep, stop);
      continue;
    }
    std::unique_lock connectLock(connectMu_);
    if (IsConnected()) continue;
    if (stop.stop_requested()) break;
    auto c = makeClient(*cfg, *url);
    auto st = connectClient(c);
    if (!st.ok()) {
      connectLock.unlock();
      if (isNetworkError(st.error())) {
        logging::Debugf(kArea, "connect failed (internet down): {}", st.Message());
      } else {
        logging::Warnf(kArea, "Connection failed: {}", st.Message());
      }
      const auto d = backoff(n + 1);
      logging::Debugf(kArea, "Reconnecting in {}s (attempt {})", d.count(), n + 1);
      const bool woken = waitBackoff(d);
      n = woken ? 0 : n + 1;
      continue;
    }
    {
      std::unique_lock lock(clientMu_);
      currentClient_ = c;
    }
    connectLock.unlock();
    if (reconnected) syncOnReconnect();
    if (!c->WaitDone(stop)) break;
    finishClient(c);
    const bool woken = waitBackoff(backoff(1));
    n = woken ? 0 : 1;
    reconnected = true;
  }
}

bool SignalService::ConnectOnce() {
  std::lock_guard connectLock(connectMu_);
  if (IsConnected()) return true;
  auto cfg = env_.configCopy ? env_.configCopy() : std::nullopt;
  if (!cfg || cfg->SignalHub.empty() || cfg->AuthToken.empty() || cfg->NodeName.empty() || cfg->AccountID.empty())
    return false;
  auto url = DeriveURL(cfg->ConfigServer);
  if (!url) {
    logging::Warnf(kArea, "Failed to derive signal URL: {}", RedactURL(url.error().Message()));
    return false;
  }
  auto c = makeClient(*cfg, *url);
  if (auto st = connectClient(c); !st.ok()) {
    logging::Warnf(kArea, "Connection failed: {}", st.Message());
    return false;
  }
  std::shared_ptr<Client> old;
  {
    std::unique_lock lock(clientMu_);
    old = std::exchange(currentClient_, c);
  }
  // A closed client left over when no supervisor watched it.
  if (old) old->Wait();
  logging::Debugf(kArea, "Connected synchronously");
  return true;
}

void SignalService::syncOnReconnect() {
  auto hook = GetHooks().ReconnectSyncHook;
  if (!hook) return;
  {
    std::lock_guard lock(reconnectSyncMu_);
    const auto now = clock_->Now();
    if (lastReconnectSync_ != common::TimePoint{} && now - lastReconnectSync_ < kReconnectSyncGap) return;
    lastReconnectSync_ = now;
  }
  const auto delay = std::chrono::duration_cast<common::Duration>(
      std::chrono::duration<double>(env_.random() * std::chrono::duration<double>(kReconnectSyncSpread).count()));
  logging::Debugf(kArea, "reconnected, syncing in {}", FormatDuration(delay));
  std::lock_guard lock(reconnectSyncMu_);
  if (reconnectSyncTimer_) clock_->Cancel(*reconnectSyncTimer_);
  reconnectSyncTimer_ = clock_->AfterFunc(delay, [hook] { hook(); });
}

// ---- messages with the hub

common::Status SignalService::SendHubConnect(const std::string& publicKey, const std::string& guid,
                                             const std::string& hostname, const std::string& accountID) {
  auto c = current();
  if (!c) return common::Error("signal channel not connected", common::ErrorKind::kClosed);
  {
    std::lock_guard lock(hubMu_);
    hubReadyCh_ = std::make_shared<common::Channel<HubReadyResponse>>(1);
    hubErr_.reset();
  }
  nlohmann::ordered_json p;
  p["secureIP"] = "";
  p["publicKey"] = publicKey;
  p["guid"] = guid;
  p["hostname"] = hostname;
  p["accountID"] = accountID;
  const std::string from = MakeNodeID(hostname, accountID);
  logging::Debugf(kArea, "Sending hub_connect for {}", from);
  return c->Send("hub_connect", from, c->HubID(), Dump(p));
}

common::Result<HubReadyResponse> SignalService::WaitForHubReady(common::Duration timeout) {
  std::shared_ptr<common::Channel<HubReadyResponse>> ch;
  {
    std::lock_guard lock(hubMu_);
    ch = hubReadyCh_;
  }
  if (!ch) return common::Error("SendHubConnect not called");
  auto r = ch->ReceiveUntil(*clock_, clock_->Now() + timeout, stopToken());
  if (!r) return common::Error("hub_ready timeout", common::ErrorKind::kTimeout);
  std::lock_guard lock(hubMu_);
  if (hubErr_) return *hubErr_;
  return *r;
}

void SignalService::handleHubReady(const std::string& payload) {
  auto r = DecodeHubReady(payload);
  if (!r) {
    logging::Warnf(kArea, "Failed to parse hub_ready: {}", r.error().Message());
    return;
  }
  logging::Debugf(kArea, "Received hub_ready: nodeID={} secureIP={} hubEndpoint={}", r->nodeID, r->secureIP, r->hubEndpoint);
  std::lock_guard lock(hubMu_);
  if (hubReadyCh_) hubReadyCh_->TrySend(*r);
}

void SignalService::handleHubError(const std::string& payload) {
  auto j = common::ParseJson(payload, {.maxBytes = kMaxMessageBytes, .maxDepth = kMaxMessageDepth});
  std::string message, code;
  if (!j || !j->is_object() || !Member(*j, "error", message) || !Member(*j, "code", code)) {
    logging::Warnf(kArea, "Failed to parse hub_error: {}", j ? std::string("json: cannot unmarshal into HubErrorResponse") : j.error().Message());
    return;
  }
  logging::Warnf(kArea, "Received hub_error: {} ({})", message, code);
  std::lock_guard lock(hubMu_);
  hubErr_ = common::Error(code + ": " + message);
  if (hubReadyCh_) hubReadyCh_->TrySend(HubReadyResponse{});
}

void SignalService::BroadcastOnline() {
  auto c = current();
  if (!c) {
    logging::Debugf(kArea, "Online broadcast skipped (not connected)");
    return;
  }
  nlohmann::ordered_json p;
  p["event"] = "online";
  p["nodeID"] = c->NodeID();
  (void)c->Send("", "", c->HubID(), Dump(p));
  logging::Debugf(kArea, "Online event sent to hub");
}

int SignalService::Ping(common::Duration timeout) {
  auto c = current();
  if (!c) {
    logging::Debugf(kArea, "Ping skipped (not connected)");
    return -1;
  }
  auto ch = std::make_shared<common::Channel<std::int64_t>>(1);
  {
    std::lock_guard lock(pongMu_);
    pongCh_ = ch;
  }
  (void)c->Send("", "", c->HubID(), R"({"cmd":"ping"})");
  auto n = ch->ReceiveUntil(*clock_, clock_->Now() + timeout, stopToken());
  if (!n) {
    logging::Debugf(kArea, "Ping timeout");
    return -1;
  }
  logging::Debugf(kArea, "Pong received: {} peers connected", *n);
  return static_cast<int>(std::clamp<std::int64_t>(*n, INT32_MIN, INT32_MAX));
}

void SignalService::handlePong(std::int64_t peers) {
  std::lock_guard lock(pongMu_);
  if (pongCh_) pongCh_->TrySend(peers);
}

void SignalService::handleSyncEvent(const std::string& from) {
  if (from != kHubSystem) return;
  auto hook = GetHooks().OnHubSyncHook;
  if (!hook) return;
  logging::Infof(kArea, "hub asked for a sync");
  hook();
}

bool SignalService::fromHub(const std::string& from) const {
  if (from == kHubSystem) return true;
  auto c = current();
  return c && !c->HubID().empty() && from == c->HubID();
}

void SignalService::handleMessage(const std::string& type, const std::string& from, const std::string&,
                                  const std::string& payload) {
  if (type == "hub_error") {
    handleHubError(payload);
    return;
  }
  if (type == "hub_ready") {
    handleHubReady(payload);
    return;
  }
  auto p = DecodePayload(payload);
  if (!p) return;
  if (p->cmd == "pong") {
    handlePong(p->peers);
    return;
  }
  if (p->event.empty()) {
    if (!p->signal.Type.empty()) handleConnTestSignal(from, p->signal);
    return;
  }
  if (p->event == "offline" || p->event == "peer_update") {
    // Only the hub speaks for other devices.
    if (!fromHub(from)) {
      logging::Warnf(kArea, "ignored {} for {} from {}", p->event, p->nodeID, from);
      return;
    }
    if (p->event == "offline") {
      handlePeerOffline(p->nodeID);
    } else {
      handlePeerUpdate(p->nodeID, p->peer);
    }
    return;
  }
  if (p->event == "sync") handleSyncEvent(from);
}

// ---- sends for the request methods and the connection test

common::Status SignalService::SendEchoViaDaemon(const std::string& dest, const std::string& data) {
  auto c = current();
  if (!c) return common::Error("signal channel not connected", common::ErrorKind::kClosed);
  const std::string to = dest == "hub" ? c->HubID() : dest;
  nlohmann::ordered_json p;
  p["cmd"] = "echo";
  p["data"] = data;
  return c->Send("", "", to, Dump(p));
}

common::Status SignalService::SendMessageViaDaemon(const std::string& to, const nlohmann::json& object, const std::string&) {
  auto c = current();
  if (!c) return common::Error("signal channel not connected", common::ErrorKind::kClosed);
  std::string text;
  try {
    text = object.dump();
  } catch (const std::exception& e) {
    return common::Error(common::JsonErrorText(e), common::ErrorKind::kInvalid);
  }
  // Always as this device: the hub relays in the sender's name.
  return c->Send("", "", to, std::move(text));
}

common::Status SignalService::SendRawViaDaemon(const std::string& to, const std::string& payload, const std::string&) {
  auto c = current();
  if (!c) return common::Error("signal channel not connected", common::ErrorKind::kClosed);
  return c->Send("", "", to, payload);
}

// ---- the process's instance

SignalService& Default() {
  static SignalService* s = new SignalService(AgentEnv());
  return *s;
}

void SetHooks(Hooks hooks) { Default().SetHooks(std::move(hooks)); }
Hooks GetHooks() { return Default().GetHooks(); }
void StartSignalClient() { Default().StartSignalClient(); }
void StopSignalClient() { Default().Stop(); }
bool ConnectOnce() { return Default().ConnectOnce(); }
void Reconnect() { Default().Reconnect(); }
bool IsConnected() { return Default().IsConnected(); }
common::TimePoint ConnectedSince() { return Default().ConnectedSince(); }
void BroadcastOnline() { Default().BroadcastOnline(); }
int Ping(common::Duration timeout) { return Default().Ping(timeout); }
common::Status SendHubConnect(const std::string& publicKey, const std::string& guid, const std::string& hostname,
                              const std::string& accountID) {
  return Default().SendHubConnect(publicKey, guid, hostname, accountID);
}
common::Result<HubReadyResponse> WaitForHubReady(common::Duration timeout) { return Default().WaitForHubReady(timeout); }
common::Status SendEchoViaDaemon(const std::string& dest, const std::string& data) {
  return Default().SendEchoViaDaemon(dest, data);
}
common::Status SendMessageViaDaemon(const std::string& to, const nlohmann::json& object, const std::string& from) {
  return Default().SendMessageViaDaemon(to, object, from);
}
common::Status SendRawViaDaemon(const std::string& to, const std::string& payload, const std::string& from) {
  return Default().SendRawViaDaemon(to, payload, from);
}
bool RequestBilateralTest(const std::string& nodeID, const std::string& testType, common::Duration timeout) {
  return Default().RequestBilateralTest(nodeID, testType, timeout);
}
bool NotifyTestSuccess(const std::string& nodeID, const std::string& testType) {
  return Default().NotifyTestSuccess(nodeID, testType);
}

}  // namespace lumarest::signal
