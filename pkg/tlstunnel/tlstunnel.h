#pragma once
// TLS tunnel legs and the relay host's endpoint: a peer's WireGuard datagrams carried as binary
// WebSocket messages when UDP does not get through.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/netwk/ws.h"
#include "pkg/connproxy/stream.h"

namespace lumarest::tlstunnel {

using LogFunc = std::function<void(const std::string&)>;

struct ClientConfig {
  std::string url;       // the peer's TLSURL, unchanged; a "ws" URL is dialled only to a loopback host
  std::string nodeID;    // this device's GUID ("node" of the hello)
  // The access token: the caller sets it on the hub leg only and leaves it empty on relay legs,
  // whose hello then carries "node" alone. Never logged nor put into an error text.
  std::string token;
  std::string peerGUID;  // the proxy entry the stream attaches to
  // This device's WireGuard private key and the far end's WireGuard public key (base64): with
  // both, the hello carries the proof that this device holds its key. Never logged.
  std::string privateKey, peerPublicKey;
  std::shared_ptr<connproxy::StreamHost> proxy;  // not owned
  bool force = false;    // always connected and always carrying the traffic
  netwk::WsDialFunc netDial;                      // empty: the server dialler
  std::chrono::milliseconds dialTimeout{10000};
  LogFunc log, logDebug;                          // each may be empty
  std::shared_ptr<common::Clock> clock;           // empty: the real clock
};

// One leg. Run blocks until stop is requested and the leg's connection (if any) has ended.
class Client {
 public:
  explicit Client(ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Run(std::stop_token stop);
  // A connection was accepted ("ok") and has not ended.
  bool Connected() const;
  const ClientConfig& Config() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ServerConfig {
  std::string addr = ":443";  // "host:port" or ":port"
  std::string certFile, keyFile;
  std::shared_ptr<connproxy::StreamHost> proxy;  // not owned
  int maxTunnels = 0;         // 0: 64
  // Connections from one address not past their hello yet, counted from accept (before TLS) and
  // again at the upgrade; 0: 8, < 0: no cap.
  int maxHellosPerSource = 0;
  std::chrono::milliseconds handshakeTimeout{10000};  // accept to the end of the upgrade request
  LogFunc log, logDebug;
  std::shared_ptr<common::Clock> clock;
  bool plainWsForTest = false;  // tests only: serve ws without TLS (no certificate is read)
  // This relay host's WireGuard private key, and the WireGuard public key of the peer with a GUID
  // (none: unknown). With both set, a leg is admitted only when its hello proves that the node
  // holds the private key of that peer; a leg without a valid proof is refused before it could
  // take the place of a live one.
  std::function<std::string()> privateKey;
  std::function<std::optional<std::string>(const std::string& guid)> peerPublicKey;
};

// The endpoint "wss://<name>/t". Listen loads the certificate and opens the listener (so an
// unusable certificate or a taken port is reported at once); Serve runs until stop is requested
// (success), then closes every tunnel and joins its tasks. Serve without a successful Listen
// returns Listen's error.
class Server {
 public:
  explicit Server(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  common::Status Listen();
  int Port() const;  // after Listen
  common::Status Serve(std::stop_token stop);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumarest::tlstunnel
