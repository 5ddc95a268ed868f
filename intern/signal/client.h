#pragma once
// One authenticated WebSocket to the hub: dial, authentication, a read loop that hands every
// envelope to a handler, a write loop that sends the queue and keep-alive pings, closing.
// A client serves one connection; a lost one is replaced by a new client.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "intern/logging/source-limit.h"
#include "intern/common/channel.h"
#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/netwk/ws.h"

namespace lumarest::signal {

inline constexpr std::size_t kMaxMessageBytes = 1u << 20;
inline constexpr int kMaxMessageDepth = 32;
inline constexpr std::size_t kSendQueue = 10;
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::chrono::seconds kAuthTimeout{10};
inline constexpr std::chrono::seconds kWriteTimeout{10};
inline constexpr std::chrono::seconds kReadTimeout{45};
inline constexpr std::chrono::seconds kPingInterval{30};
// From a message's first fragment to its last: pongs between fragments do not extend it.
inline constexpr std::chrono::seconds kMessageTimeout{45};

using DialFunc = std::function<common::Result<std::unique_ptr<netwk::WsConnection>>(const netwk::WsDialOptions&)>;

// The envelope of every frame. payload is raw JSON text, passed through as it came.
struct Message {
  std::string type;
  std::string from;
  std::string to;
  std::string payload;
  bool operator==(const Message&) const = default;
};

using MessageHandler = std::function<void(const std::string& type, const std::string& from, const std::string& to,
                                          const std::string& payload)>;

// One JSON object; "type" left out when empty, an empty payload written as null. The payload
// must be valid JSON (kInvalid otherwise).
common::Result<std::string> EncodeEnvelope(const Message& m);
// Bounded by kMaxMessageBytes and kMaxMessageDepth: a deeper text is kInvalid with the text
// "too deep" in it, which the read loop skips; anything else that is not an envelope ends it.
common::Result<Message> DecodeEnvelope(std::string_view text);
bool IsTooDeep(const common::Error& e);
// The hub's answer to the authentication: success only for the text "ok" under "auth".
common::Status CheckAuthReply(std::string_view frame);

// An uplink outage rather than a fault: logged at debug, not as a warning. Kinds the transport
// reports (time-out, refusal, unknown host) count as their texts would.
bool isNetworkError(const common::Error& e);
bool isNetworkError(std::string_view text);

// The node ID: lower-case name, a dot, the lower-case account.
std::string MakeNodeID(std::string_view nodeName, std::string_view accountID);

struct ClientOptions {
  std::shared_ptr<common::Clock> clock;  // empty: the real clock
  DialFunc dial;                          // empty: the agent's dial
  std::string userAgent;                  // the whole header value
};

class Client {
 public:
  Client(std::string url, std::string nodeName, std::string accountID, std::string hubID, std::string username,
         std::string authToken, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set before Connect; runs on the read loop.
  MessageHandler OnMessage;

  common::Status Connect();
  // Never blocks: "send buffer full", "client closed".
  common::Status Send(const std::string& type, const std::string& from, const std::string& to, std::string payload);
  common::Status Close();

  bool IsConnected() const;
  common::TimePoint ConnectedSince() const;
  const std::string& NodeID() const { return nodeID_; }
  const std::string& HubID() const { return hubID_; }
  // Fires when the client is cancelled.
  std::stop_token Done() const { return cancel_.get_token(); }
  // Waits until the client is cancelled or stop is requested; true when cancelled.
  bool WaitDone(std::stop_token stop = {});
  // Joins both loops. Not from a loop (the handler included).
  void Wait();

 private:
  common::Status authenticate(const std::shared_ptr<netwk::WsConnection>& conn);
  void readLoop();
  void writeLoop();
  // Writes with a write deadline; the text names a time-out as "i/o timeout".
  common::Status writeWithDeadline(const std::shared_ptr<netwk::WsConnection>& conn, bool ping, std::string_view data);
  void armReadDeadline(const std::shared_ptr<netwk::WsConnection>& conn, common::Duration d);
  void cancelReadDeadline();
  // Armed once when a message begins, never moved, dropped when it is read whole.
  void armMessageDeadline(const std::shared_ptr<netwk::WsConnection>& conn);
  void cancelMessageDeadline();
  std::shared_ptr<netwk::WsConnection> current() const;
  bool cancelled() const { return cancel_.stop_requested(); }

  const std::string url_;
  const std::string nodeID_;
  const std::string hubID_;
  const std::string username_;
  const std::string authToken_;
  ClientOptions opts_;
  std::shared_ptr<common::Clock> clock_;

  mutable std::mutex mu_;  // conn_ and connectedAt_ only; never held across I/O
  std::shared_ptr<netwk::WsConnection> conn_;
  common::TimePoint connectedAt_{};

  common::Channel<Message> sendChan_{kSendQueue};
  std::stop_source cancel_;
  std::atomic<bool> connectCalled_{false};
  common::TimePoint nextPing_{};

  std::mutex doneMu_;
  std::condition_variable_any doneCv_;

  std::mutex deadlineMu_;
  std::optional<common::Clock::TimerId> readTimer_;
  std::optional<common::Clock::TimerId> messageTimer_;
  logging::SourceLimiter receivedLog_{std::chrono::minutes(1), [this] { return clock_->Now(); }};
  std::shared_ptr<std::atomic<bool>> readTimedOut_ = std::make_shared<std::atomic<bool>>(false);

  std::mutex threadsMu_;
  std::thread reader_;
  std::thread writer_;
};

}  // namespace lumarest::signal
