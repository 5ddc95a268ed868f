#include "intern/signal/client.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "intern/common/bounded-json.h"
#include "intern/common/task.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "pkg/signal/signal.h"

namespace lumarest::signal {

namespace {

constexpr std::string_view kArea = "signal";
constexpr std::string_view kTimeoutText = "i/o timeout";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string Quote(const std::string& s) { return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

common::Result<std::unique_ptr<netwk::WsConnection>> AgentDial(const netwk::WsDialOptions& o) { return netwk::DialWebSocket(o); }

}  // namespace

common::Result<std::string> EncodeEnvelope(const Message& m) {
  std::string payload = m.payload.empty() ? std::string("null") : m.payload;
  if (auto st = common::CheckJsonBounds(payload, {.maxBytes = kMaxMessageBytes, .maxDepth = kMaxMessageDepth}); !st.ok())
    return st.error().Wrap("json: error calling MarshalJSON for type Message");
  if (!nlohmann::json::accept(payload))
    return common::Error("json: error calling MarshalJSON for type Message: invalid payload", common::ErrorKind::kInvalid);
  std::string out = "{";
  if (!m.type.empty()) out += "\"type\":" + Quote(m.type) + ",";
  out += "\"from\":" + Quote(m.from) + ",\"to\":" + Quote(m.to) + ",\"payload\":" + payload + "}";
  return out;
}

common::Status CheckAuthReply(std::string_view frame) {
  auto env = DecodeEnvelope(frame);
  if (!env) return env.error().Wrap("failed to read auth response");
  auto reply = common::ParseJson(env->payload, {.maxBytes = kMaxMessageBytes, .maxDepth = kMaxMessageDepth});
  if (!reply) return reply.error().Wrap("failed to parse auth response");
  if (!reply->is_object()) return common::Error("failed to parse auth response: json: cannot unmarshal into map", common::ErrorKind::kInvalid);
  if (auto it = reply->find("auth"); it != reply->end() && it->is_string() && it->get<std::string>() == "ok") return {};
  if (auto it = reply->find("error"); it != reply->end() && it->is_string())
    return common::Error("auth rejected: " + it->get<std::string>(), common::ErrorKind::kDenied);
  return common::Error("unexpected auth response: " + reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool IsTooDeep(const common::Error& e) { return e.Message().find("too deep") != std::string::npos; }

common::Result<Message> DecodeEnvelope(std::string_view text) {
  if (auto st = common::CheckJsonBounds(text, {.maxBytes = kMaxMessageBytes, .maxDepth = kMaxMessageDepth}); !st.ok()) {
    if (st.Message().find("nest") != std::string::npos || st.Message().find("depth") != std::string::npos)
      return common::Error("message nested too deep", common::ErrorKind::kInvalid);
    return st.error();
  }
  auto j = common::ParseJson(text, {.maxBytes = kMaxMessageBytes, .maxDepth = kMaxMessageDepth});
  if (!j) return j.error();
  if (!j->is_object()) return common::Error("json: cannot unmarshal into Message: not an object", common::ErrorKind::kInvalid);
  Message m;
  for (const auto& [key, field] : std::array<std::pair<const char*, std::string*>, 3>{
           {{"type", &m.type}, {"from", &m.from}, {"to", &m.to}}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string())
      return common::Error(std::string("json: cannot unmarshal into Message.") + key + ": not a string",
                           common::ErrorKind::kInvalid);
    *field = it->get<std::string>();
  }
  if (auto it = j->find("payload"); it != j->end())
    m.payload = it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return m;
}

bool isNetworkError(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kTexts = {
      "network is unreachable", "no route to host", "i/o timeout", "server misbehaving",
      "connection refused", "no such host", "certificate has expired or is not yet valid"};
  return std::any_of(kTexts.begin(), kTexts.end(), [&](std::string_view t) { return text.find(t) != std::string_view::npos; });
}

bool isNetworkError(const common::Error& e) {
  if (e.Is(common::ErrorKind::kTimeout) || e.Is(common::ErrorKind::kRefused)) return true;
  return isNetworkError(e.Message());
}

std::string MakeNodeID(std::string_view nodeName, std::string_view accountID) {
  return Lower(nodeName) + "." + Lower(accountID);
}

Client::Client(std::string url, std::string nodeName, std::string accountID, std::string hubID, std::string username,
               std::string authToken, ClientOptions options)
    : url_(std::move(url)),
      nodeID_(MakeNodeID(nodeName, accountID)),
      hubID_(std::move(hubID)),
      username_(std::move(username)),
      authToken_(std::move(authToken)),
      opts_(std::move(options)) {
  clock_ = opts_.clock ? opts_.clock : common::RealClock();
  if (!opts_.dial) opts_.dial = AgentDial;
  if (opts_.userAgent.empty()) opts_.userAgent = "Lumarest-Client/" + Trim(config::BuildVersion);
}

Client::~Client() {
  (void)Close();
  Wait();
}

std::shared_ptr<netwk::WsConnection> Client::current() const {
  std::lock_guard lock(mu_);
  return conn_;
}

common::Status Client::Connect() {
  if (connectCalled_.exchange(true)) return common::Error("connect called twice");
  auto parts = SplitURL(url_);
  if (!parts) return parts.error().Wrap("websocket dial failed");
  // The token travels in the first frame: never over plain ws except to this machine.
  if (parts->scheme == "ws" && !IsLoopbackHost(parts->host))
    return common::Error("refusing plain ws to " + parts->host + ": credentials need wss", common::ErrorKind::kDenied);

  logging::Debugf(kArea, "Connecting to {} as {}", RedactURL(url_), nodeID_);
  netwk::WsDialOptions o;
  o.url = url_;
  o.headers = {{"User-Agent", opts_.userAgent}};
  o.dialTimeout = kHandshakeTimeout;
  o.readLimit = kMaxMessageBytes;
  o.onControl = [this](netwk::WsControl kind, std::string_view) {
    if (kind != netwk::WsControl::kPong) return;
    if (auto c = current()) armReadDeadline(c, kReadTimeout);
  };
  if (cancelled()) return common::Error("websocket dial failed: client closed", common::ErrorKind::kClosed);
  auto dialed = opts_.dial(o);
  if (!dialed) return common::Error("websocket dial failed: " + dialed.error().Message(), dialed.error().Kind());
  std::shared_ptr<netwk::WsConnection> conn(std::move(*dialed));
  {
    std::lock_guard lock(mu_);
    if (cancelled()) {
      conn->Close();
      return common::Error("websocket dial failed: client closed", common::ErrorKind::kClosed);
    }
    conn_ = conn;
    connectedAt_ = clock_->Now();
  }
  if (auto st = authenticate(conn); !st.ok()) {
    conn->Close();
    {
      std::lock_guard lock(mu_);
      conn_.reset();
      connectedAt_ = {};
    }
    return st.Wrap("authentication failed");
  }
  logging::Debugf(kArea, "Connected and authenticated to signal channel");
  {
    std::weak_ptr<netwk::WsConnection> weak = conn;
    conn->OnMessageBegun([this, weak] {
      if (auto c = weak.lock()) armMessageDeadline(c);
    });
  }
  // Both deadlines start here, not when the loops get going.
  readTimedOut_->store(false);
  armReadDeadline(conn, kReadTimeout);
  nextPing_ = clock_->Now() + kPingInterval;
  std::lock_guard lock(threadsMu_);
  reader_ = std::thread([this] { common::RunGuarded("signal read loop", [this] { readLoop(); }); });
  writer_ = std::thread([this] { common::RunGuarded("signal write loop", [this] { writeLoop(); }); });
  return {};
}

common::Status Client::writeWithDeadline(const std::shared_ptr<netwk::WsConnection>& conn, bool ping, std::string_view data) {
  // 0 writing, 1 written, 2 timed out: a timer that fires after the write is harmless.
  auto state = std::make_shared<std::atomic<int>>(0);
  const auto id = clock_->AfterFunc(kWriteTimeout, [conn, state] {
    int writing = 0;
    if (state->compare_exchange_strong(writing, 2)) conn->Close(netwk::kWsCloseNone);
  });
  common::Status st = ping ? conn->Ping(data) : conn->WriteText(data);
  int writing = 0;
  state->compare_exchange_strong(writing, 1);
  clock_->Cancel(id);
  if (!st.ok() && state->load() == 2) return common::Error(std::string("write: ") + std::string(kTimeoutText), common::ErrorKind::kTimeout);
  return st;
}

void Client::armReadDeadline(const std::shared_ptr<netwk::WsConnection>& conn, common::Duration d) {
  std::lock_guard lock(deadlineMu_);
  if (readTimer_) clock_->Cancel(*readTimer_);
  auto flag = readTimedOut_;
  std::weak_ptr<netwk::WsConnection> weak = conn;
  readTimer_ = clock_->AfterFunc(d, [weak, flag] {
    flag->store(true);
    if (auto c = weak.lock()) c->Close(netwk::kWsCloseNone);
  });
}

void Client::armMessageDeadline(const std::shared_ptr<netwk::WsConnection>& conn) {
  std::lock_guard lock(deadlineMu_);
  if (messageTimer_) return;
  auto flag = readTimedOut_;
  std::weak_ptr<netwk::WsConnection> weak = conn;
  messageTimer_ = clock_->AfterFunc(kMessageTimeout, [weak, flag] {
    flag->store(true);
    if (auto c = weak.lock()) c->Close(netwk::kWsCloseNone);
  });
}

void Client::cancelMessageDeadline() {
  std::lock_guard lock(deadlineMu_);
  if (messageTimer_) clock_->Cancel(*messageTimer_);
  messageTimer_.reset();
}

void Client::cancelReadDeadline() {
  std::lock_guard lock(deadlineMu_);
  if (readTimer_) clock_->Cancel(*readTimer_);
  readTimer_.reset();
}

common::Status Client::authenticate(const std::shared_ptr<netwk::WsConnection>& conn) {
  nlohmann::ordered_json auth;
  auth["auth"] = true;
  auth["username"] = username_;
  auth["authToken"] = authToken_;
  auto frame = EncodeEnvelope(Message{.from = nodeID_, .to = hubID_,
                                      .payload = auth.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
  if (!frame) return frame.error().Wrap("failed to marshal auth payload");
  if (auto st = writeWithDeadline(conn, false, *frame); !st.ok()) return st.Wrap("failed to send auth message");

  readTimedOut_->store(false);
  armReadDeadline(conn, kAuthTimeout);
  auto msg = conn->Read();
  cancelReadDeadline();
  if (!msg) {
    if (readTimedOut_->load()) return common::Error(std::string("failed to read auth response: ") + std::string(kTimeoutText), common::ErrorKind::kTimeout);
    return msg.error().Wrap("failed to read auth response");
  }
  return CheckAuthReply(msg->data);
}

void Client::readLoop() {
  auto conn = current();
  if (!conn) {
    (void)Close();
    return;
  }
  while (!cancelled()) {
    auto msg = conn->Read();
    if (!msg) {
      if (cancelled()) break;
      const int code = conn->CloseCode();
      if (code == netwk::kWsCloseNormal || code == netwk::kWsCloseGoingAway) {
        logging::Debugf(kArea, "WebSocket closed normally");
      } else {
        common::Error err = readTimedOut_->load() ? common::Error(std::string("read: ") + std::string(kTimeoutText), common::ErrorKind::kTimeout)
                                                  : msg.error();
        if (isNetworkError(err)) {
          logging::Debugf(kArea, "read failed (internet down): {}", err.Message());
        } else {
          logging::Warnf(kArea, "Read error: {}", err.Message());
        }
      }
      break;
    }
    cancelMessageDeadline();
    armReadDeadline(conn, kReadTimeout);
    auto env = DecodeEnvelope(msg->data);
    if (!env) {
      if (IsTooDeep(env.error())) {
        logging::Debugf(kArea, "ignored a message nested deeper than {}", kMaxMessageDepth);
        continue;
      }
      logging::Warnf(kArea, "Read error: {}", env.error().Message());
      break;
    }
    // Any node may send through the hub: one line a minute per sender other than the hub.
    const bool hub = env->from == hubID_ || env->from == "hub.system";
    if (auto admitted = hub ? std::optional<std::uint64_t>(0) : receivedLog_.Admit(env->from))
      logging::Debugf(kArea, "Received: type={} from={} to={}{}", env->type, env->from, env->to,
                      logging::SourceLimiter::HeldBackNote(*admitted));
    if (OnMessage) OnMessage(env->type, env->from, env->to, env->payload);
  }
  cancelReadDeadline();
  cancelMessageDeadline();
  (void)Close();
}

void Client::writeLoop() {
  auto next = nextPing_;
  const auto stop = cancel_.get_token();
  while (!cancelled()) {
    auto m = sendChan_.ReceiveUntil(*clock_, next, stop);
    if (cancelled()) break;
    if (m) {
      auto conn = current();
      if (!conn) continue;
      auto frame = EncodeEnvelope(*m);
      common::Status st = frame ? writeWithDeadline(conn, false, *frame) : common::Status(frame.error());
      if (!st.ok()) {
        logging::Warnf(kArea, "Write error: {}", st.Message());
        break;
      }
      continue;
    }
    if (clock_->Now() < next) continue;
    next += kPingInterval;
    if (auto conn = current()) {
      if (auto st = writeWithDeadline(conn, true, {}); !st.ok()) {
        logging::Warnf(kArea, "Ping error: {}", st.Message());
        break;
      }
    }
  }
  (void)Close();
}

common::Status Client::Send(const std::string& type, const std::string& from, const std::string& to, std::string payload) {
  if (cancelled()) return common::Error("client closed", common::ErrorKind::kClosed);
  Message m{.type = type, .from = from.empty() ? nodeID_ : from, .to = to, .payload = std::move(payload)};
  if (sendChan_.TrySend(std::move(m))) return {};
  if (cancelled()) return common::Error("client closed", common::ErrorKind::kClosed);
  return common::Error("send buffer full");
}

common::Status Client::Close() {
  cancel_.request_stop();
  sendChan_.Close();
  {
    std::lock_guard lock(doneMu_);
    doneCv_.notify_all();
  }
  std::shared_ptr<netwk::WsConnection> conn;
  {
    std::lock_guard lock(mu_);
    conn = std::move(conn_);
    conn_.reset();
    connectedAt_ = {};
  }
  // No close frame: the hub learns from the connection's end.
  if (conn) {
    conn->OnMessageBegun({});
    conn->Close(netwk::kWsCloseNone);
  }
  return {};
}

bool Client::WaitDone(std::stop_token stop) {
  std::unique_lock lock(doneMu_);
  common::StoppableWait(doneCv_, lock, stop, [&] { return cancelled(); });
  return cancelled();
}

void Client::Wait() {
  std::thread r, w;
  {
    std::lock_guard lock(threadsMu_);
    r = std::move(reader_);
    w = std::move(writer_);
  }
  if (r.joinable()) r.join();
  if (w.joinable()) w.join();
}

bool Client::IsConnected() const {
  std::lock_guard lock(mu_);
  return conn_ != nullptr;
}

common::TimePoint Client::ConnectedSince() const {
  std::lock_guard lock(mu_);
  return conn_ ? connectedAt_ : common::TimePoint{};
}

}  // namespace lumarest::signal
