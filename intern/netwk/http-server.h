#pragma once
// The agent's plain-HTTP listener. Beast lives in one translation unit behind this header; nothing
// else includes it. Each request reaches its handler with the body read up to the route's limit
// and the caller's address; the limits below bound what a slow or hostile client can hold.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "intern/common/result.h"
#include "intern/netwk/http-client.h"

namespace lumarest::netwk {

struct ServerRequest {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // path and query
  std::string path;    // target without the query
  Headers headers;
  // At most the route's body limit; bodyCut tells that the client sent more. A request whose body
  // stops coming before the read time-out never reaches its handler.
  std::string body;
  bool bodyCut = false;
  std::string remoteAddress;  // "ip:port"

  // The first header of that name, ignoring letter case; empty when missing.
  std::string Header(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // Answers to HEAD go without their body; a "Content-Length" header given here is kept as is.
};

using HttpHandler = std::function<ServerResponse(const ServerRequest&)>;

struct HttpServerOptions {
  std::string address = "0.0.0.0";  // IPv4 only
  std::uint16_t port = 0;
  // From the connection's start (or the first byte of a later request) to the end of its header.
  std::chrono::milliseconds headerTimeout{2000};
  // From the same start to the end of the body.
  std::chrono::milliseconds readTimeout{5000};
  std::chrono::milliseconds writeTimeout{5000};
  // Wait for the next request on a kept-alive connection.
  std::chrono::milliseconds idleTimeout{30000};
  std::size_t maxHeaderBytes = 1024;
  // Connections past this are closed as soon as they are accepted.
  std::size_t maxConnections = 64;
  // Connections from one address past this are closed as soon as they are accepted, so that one
  // sender cannot take every slot (0: no bound).
  std::size_t maxConnectionsPerSource = 8;
  // Threads that run handlers.
  std::size_t handlerThreads = 4;
};

class HttpServer {
 public:
  virtual ~HttpServer() = default;

  // Routes are set before Serve. An exact path takes precedence over the catch-all.
  virtual void Handle(const std::string& path, std::size_t bodyLimit, HttpHandler handler) = 0;
  virtual void HandleDefault(std::size_t bodyLimit, HttpHandler handler) = 0;

  virtual std::uint16_t Port() const = 0;

  // Serves on the calling thread until Shutdown; then returns an error of kind kClosed
  // ("http: Server closed") once every connection has ended. Other failures are other kinds.
  virtual common::Status Serve() = 0;

  // Stops accepting and closes idle connections; requests in flight may finish within the limit,
  // after which their connections are closed too ("context deadline exceeded", kTimeout).
  virtual common::Status Shutdown(std::chrono::milliseconds limit) = 0;
};

// Binds and listens; errors read "listen tcp4 ADDRESS:PORT: <cause>".
common::Result<std::shared_ptr<HttpServer>> ListenHttpServer(const HttpServerOptions& options);

}  // namespace lumarest::netwk
