#pragma once
// WebSocket client and server: the signal channel and the TLS tunnel's legs and endpoint.
// Linux: Beast over Asio and OpenSSL, included nowhere else. Windows: sockets with the shared
// frame code (ws-frame.h) and Schannel for wss, as a client and (TLS 1.2, no ALPN) as a server.
// Deadlines are the caller's: it arms a timer on its clock that calls Close(), which wakes a
// blocked Read or Write from any thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/result.h"
#include "intern/netwk/http-client.h"

namespace lumarest::netwk {

enum class WsMessageType { kText, kBinary };

struct WsMessage {
  WsMessageType type = WsMessageType::kText;
  std::string data;
};

// Close codes the callers name.
inline constexpr int kWsCloseNormal = 1000;
inline constexpr int kWsCloseGoingAway = 1001;
inline constexpr int kWsCloseTooBig = 1009;
// No close frame was seen (the TCP connection ended, or Close was called locally).
inline constexpr int kWsCloseNone = 0;

// One open WebSocket. Read is called from one thread at a time, writes from one thread at a
// time (they may be different threads); Close from any thread, any number of times.
class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // The next data message, at most the read limit. Errors: kClosed (the peer closed: see
  // CloseCode(), or Close() was called), kInvalid "message too big" (the connection is then
  // closed with 1009), kOther (protocol, TLS, reset).
  virtual common::Result<WsMessage> Read() = 0;
  virtual common::Status WriteText(std::string_view data) = 0;
  virtual common::Status WriteBinary(std::string_view data) = 0;
  // Each string is one binary message, in order; an implementation may put them into fewer
  // socket writes and TLS records. Stops at the first failure.
  virtual common::Status WriteBinaryBatch(std::span<const std::string> messages) {
    for (const auto& m : messages)
      if (auto st = WriteBinary(m); !st.ok()) return st;
    return {};
  }
  // Blocks like Read for the first message, then adds those already received, up to
  // out.size(); returns how many it stored. The strings of out are reused, so a caller that
  // keeps out reads without allocating.
  virtual common::Result<std::size_t> ReadBatch(std::vector<WsMessage>& out) {
    if (out.empty()) return std::size_t{0};
    auto m = Read();
    if (!m.ok()) return m.error();
    out[0] = std::move(*m);
    return std::size_t{1};
  }
  virtual common::Status Ping(std::string_view payload = {}) = 0;
  // Sends a close frame (best effort, bounded) and ends the connection; blocked calls return.
  virtual void Close(int code = kWsCloseNormal, std::string_view reason = {}) = 0;

  // The peer's close code and reason once Read has failed with kClosed; kWsCloseNone before.
  virtual int CloseCode() const = 0;
  virtual std::string CloseReason() const = 0;
  // "ip:port" of the far end.
  virtual std::string RemoteAddress() const = 0;
  // fn is called on the reading thread when a message has begun and more of it is to come (its
  // first fragment, or part of a long frame), once per message: a reader that bounds the time of
  // a whole message starts its clock there, as control frames between fragments tell nothing.
  virtual void OnMessageBegun(std::function<void()> fn) { (void)fn; }
};

// Called while a Read is under way when a control frame arrives (on Linux from the connection's
// I/O thread): it may call Close but must not block on the connection. Pongs to our pings are
// answered by nobody; pings are answered by the connection itself.
enum class WsControl { kPing, kPong };
using WsControlCallback = std::function<void(WsControl kind, std::string_view payload)>;

// The addresses ("ip:port") to try for a host and port, in order; the agent's is the server
// dialler (DialTargets with the host cache and the bypass hook), tests give 127.0.0.1.
using WsDialFunc = std::function<common::Result<std::vector<std::string>>(const std::string& host,
                                                                          const std::string& port)>;

struct WsDialOptions {
  std::string url;   // ws:// or wss://
  Headers headers;   // extra request headers (User-Agent, Authorization, ...); no Origin is sent
  std::chrono::milliseconds dialTimeout{10000};  // TCP, TLS and upgrade together
  std::size_t readLimit = 1 << 20;
  WsDialFunc dial;   // empty: the server dialler
  WsControlCallback onControl;
};

// Certificates are checked as HttpClient checks them (the system's trust store, host name).
// Errors: kTimeout, kRefused, kDenied (the upgrade was answered with 401/403), kInvalid (a URL
// the client cannot use), kOther "unexpected status %d" and the rest.
common::Result<std::unique_ptr<WsConnection>> DialWebSocket(const WsDialOptions& options);

// A certificate and its key, both PEM.
struct TlsCertificate {
  std::string certificatePem;
  std::string privateKeyPem;
};

struct WsServerRequest {
  std::string path;
  std::string origin;         // "" when the request has none
  Headers headers;
  std::string remoteAddress;  // "ip:port"
};

struct WsServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;                  // 0: any free port (Port() tells)
  std::string path = "/";        // exact; anything else is 404
  std::size_t maxConnections = 64;
  // Connections from one address not yet upgraded past this are closed unread, before TLS (0: no
  // bound).
  std::size_t maxConnectionsPerSource = 0;
  std::size_t maxHeaderBytes = 8192;
  // From accept to the end of the request head, the TLS handshake included; bytes that trickle
  // in do not extend it.
  std::chrono::milliseconds headerTimeout{5000};
  std::size_t readLimit = 1 << 20;
  // TLS (>= 1.2) when set: asked for a certificate on each handshake with the SNI name.
  std::function<common::Result<TlsCertificate>(std::string_view serverName)> certificate;
  std::vector<std::string> alpn;  // offered protocols, e.g. {"http/1.1"}
  // Empty: every origin. False answers 403.
  std::function<bool(std::string_view origin)> checkOrigin;
  // Before the upgrade: a non-zero status refuses with that status and body (e.g. 503 "busy").
  std::function<std::pair<int, std::string>(const WsServerRequest&)> admit;
  WsControlCallback onControl;
};

// Runs the handler on a task of the server's per upgraded connection; the connection closes
// when the handler returns.
using WsHandler = std::function<void(const WsServerRequest&, std::unique_ptr<WsConnection>)>;

class WsServer {
 public:
  virtual ~WsServer() = default;
  virtual int Port() const = 0;
  // Stops accepting, closes every connection, joins every task. Idempotent.
  virtual void Shutdown() = 0;
};

common::Result<std::unique_ptr<WsServer>> StartWsServer(const WsServerOptions& options, WsHandler handler);

}  // namespace lumarest::netwk
