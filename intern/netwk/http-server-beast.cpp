// The only translation unit of the HTTP listener with Beast in it (each costs ~40 s to compile).
// Built for both platforms: on Windows Asio runs over Winsock.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <map>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#endif
#include <mutex>

#include "intern/common/task.h"
#include "intern/logging/logging.h"
#include "intern/netwk/http-server.h"

namespace lumarest::netwk {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

struct Route {
  std::size_t bodyLimit = 0;
  HttpHandler handler;
};

class BeastHttpServer : public HttpServer, public std::enable_shared_from_this<BeastHttpServer> {
 public:
  BeastHttpServer(const HttpServerOptions& options)
      : options_(options), acceptor_(ioc_), pool_(options.handlerThreads ? options.handlerThreads : 1) {}

  ~BeastHttpServer() override {
    ioc_.stop();
    pool_.join();
  }

  common::Status Open() {
    beast::error_code ec;
    const auto addr = asio::ip::make_address_v4(options_.address, ec);
    const std::string where = "listen tcp4 " + options_.address + ":" + std::to_string(options_.port) + ": ";
    if (ec) return common::Error(where + ec.message(), common::ErrorKind::kInvalid);
    tcp::endpoint ep(addr, options_.port);
    acceptor_.open(ep.protocol(), ec);
    if (ec) return common::Error(where + ec.message());
    // A child process must not inherit the listener: it would hold the port after the agent ends.
#ifdef _WIN32
    SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(acceptor_.native_handle())), HANDLE_FLAG_INHERIT, 0);
#else
    ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
#endif
#ifndef _WIN32
    // On Windows this option lets another socket take a port in use; there the default suffices.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor_.close();
      const auto kind = ec == asio::error::address_in_use ? common::ErrorKind::kExists : common::ErrorKind::kOther;
      return common::Error(where + ec.message(), kind);
    }
    port_ = acceptor_.local_endpoint(ec).port();
    return {};
  }

  void Handle(const std::string& path, std::size_t bodyLimit, HttpHandler handler) override {
    exact_[path] = Route{bodyLimit, std::move(handler)};
  }
  void HandleDefault(std::size_t bodyLimit, HttpHandler handler) override {
    fallback_ = Route{bodyLimit, std::move(handler)};
  }
  std::uint16_t Port() const override { return port_; }

  common::Status Serve() override {
    {
      std::lock_guard lock(mu_);
      if (shutdown_ || serving_) return common::Error("http: Server closed", common::ErrorKind::kClosed);
      serving_ = true;
    }
    auto self = shared_from_this();
    asio::co_spawn(ioc_, AcceptLoop(), asio::detached);
    try {
      ioc_.run();
    } catch (const std::exception& e) {
      // A session's own frame catches what its code throws; this is Asio itself failing.
      logging::Errorf("daemon", "PANIC RECOVERED in HttpServer: {}", e.what());
    }
    {
      std::lock_guard lock(mu_);
      serving_ = false;
      served_ = true;
    }
    cv_.notify_all();
    return common::Error("http: Server closed", common::ErrorKind::kClosed);
  }

  common::Status Shutdown(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu_);
    if (shutdown_) return {};
    shutdown_ = true;
    if (!serving_) {
      lock.unlock();
      beast::error_code ec;
      acceptor_.close(ec);
      return {};
    }
    auto self = shared_from_this();
    asio::post(ioc_, [self] { self->CloseIdle(); });
    const bool drained = cv_.wait_for(lock, limit, [&] { return served_ || (acceptorClosed_ && live_ == 0); });
    if (drained) return {};
    lock.unlock();
    asio::post(ioc_, [self] { self->CloseAll(); });
    return common::Error("context deadline exceeded", common::ErrorKind::kTimeout);
  }

 private:
  struct Conn {
    beast::tcp_stream* stream = nullptr;
    bool busy = false;
  };

  // io thread only.
  void CloseIdle() {
    beast::error_code ec;
    acceptor_.close(ec);
    for (auto& [id, c] : conns_)
      if (!c.busy) c.stream->socket().close(ec);
    {
      std::lock_guard lock(mu_);
      acceptorClosed_ = true;
    }
    cv_.notify_all();
  }
  void CloseAll() {
    beast::error_code ec;
    for (auto& [id, c] : conns_) c.stream->socket().close(ec);
  }
  bool Stopping() {
    std::lock_guard lock(mu_);
    return shutdown_;
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor_.is_open() || Stopping()) co_return;
        // Out of descriptors or a reset before accept: pause briefly rather than spin.
        asio::steady_timer t(ioc_, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (conns_.size() >= options_.maxConnections) {
        logging::Debugf("api", "connection limit {} reached, closing new connection", options_.maxConnections);
        sock.close(ec);
        continue;
      }
      auto peer = sock.remote_endpoint(ec);
      if (ec) {
        sock.close(ec);
        continue;
      }
      auto source = peer.address();
      if (options_.maxConnectionsPerSource > 0 && perSource_[source] >= options_.maxConnectionsPerSource) {
        logging::Debugf("api", "connection limit {} of {} reached, closing new connection",
                        options_.maxConnectionsPerSource, source.to_string());
        sock.close(ec);
        continue;
      }
      ++perSource_[source];
      const auto id = nextId_++;
      {
        std::lock_guard lock(mu_);
        ++live_;
      }
      asio::co_spawn(ioc_, Session(std::move(sock), id, source), asio::detached);
    }
  }

  const Route* Match(const std::string& path) const {
    if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
    return fallback_.handler ? &fallback_ : nullptr;
  }

  asio::awaitable<ServerResponse> RunHandler(const Route* route, const ServerRequest& req) {
    ServerResponse resp;
    if (!common::RunGuarded("HttpServer handler", [&] { resp = route->handler(req); })) {
      resp = ServerResponse{500, {{"Content-Type", "text/plain"}}, "Internal Server Error\n"};
    }
    co_return resp;
  }

  asio::awaitable<void> Session(tcp::socket sock, std::uint64_t id, asio::ip::address source) {
    beast::tcp_stream stream(std::move(sock));
    conns_[id] = Conn{&stream, false};
    try {
      co_await Exchange(stream, id);
    } catch (const std::exception& e) {
      logging::Errorf("daemon", "PANIC RECOVERED in HttpServer connection: {}", e.what());
    }
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
    conns_.erase(id);
    if (auto it = perSource_.find(source); it != perSource_.end() && --it->second == 0) perSource_.erase(it);
    {
      std::lock_guard lock(mu_);
      --live_;
    }
    cv_.notify_all();
  }

  asio::awaitable<void> Exchange(beast::tcp_stream& stream, std::uint64_t id) {
    beast::error_code ec;
    std::string remote;
    {
      auto ep = stream.socket().remote_endpoint(ec);
      if (ec) co_return;
      remote = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
      auto start = SteadyClock::now();
      if (!first) {
        conns_[id].busy = false;
        if (Stopping()) co_return;
        stream.expires_after(options_.idleTimeout);
        auto n = co_await stream.async_read_some(buffer.prepare(1024), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        buffer.commit(n);
        start = SteadyClock::now();
      }
      first = false;

      http::request_parser<http::buffer_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options_.maxHeaderBytes));
      parser.body_limit(boost::none);
      stream.expires_at(start + options_.headerTimeout);
      const std::size_t headerBytes =
          co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::header_limit || (!ec && headerBytes > options_.maxHeaderBytes)) {
        http::response<http::string_body> res{http::status::request_header_fields_too_large, 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::connection, "close");
        res.body() = "431 Request Header Fields Too Large";
        res.prepare_payload();
        stream.expires_after(options_.writeTimeout);
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      if (ec) {
        if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof) {
          http::response<http::string_body> res{http::status::bad_request, 11};
          res.set(http::field::content_type, "text/plain; charset=utf-8");
          res.set(http::field::connection, "close");
          res.body() = "400 Bad Request";
          res.prepare_payload();
          stream.expires_after(options_.writeTimeout);
          co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return;
      }
      conns_[id].busy = true;

      auto& head = parser.get();
      ServerRequest req;
      req.method = std::string(head.method_string());
      req.target = std::string(head.target());
      req.path = req.target.substr(0, req.target.find('?'));
      req.remoteAddress = remote;
      for (const auto& f : head) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      const bool head_request = head.method() == http::verb::head;

      const Route* route = Match(req.path);
      const std::size_t limit = route ? route->bodyLimit : 0;
      stream.expires_at(start + options_.readTimeout);
      while (!parser.is_done()) {
        char chunk[1024];
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
        const std::size_t got = sizeof chunk - parser.get().body().size;
        const std::size_t room = limit > req.body.size() ? limit - req.body.size() : 0;
        req.body.append(chunk, std::min(got, room));
        // A body that stops coming (time-out, reset) leaves no one to answer: the stream is closed.
        if (ec) co_return;
        if (got > room || (req.body.size() >= limit && !parser.is_done())) {
          req.bodyCut = true;
          break;
        }
      }
      const bool bodyComplete = parser.is_done();

      ServerResponse resp;
      if (!route) {
        resp = ServerResponse{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"};
      } else {
        resp = co_await asio::co_spawn(pool_, RunHandler(route, req), asio::use_awaitable);
      }

      http::response<http::string_body> res{static_cast<http::status>(resp.status), head.version()};
      bool lengthGiven = false, closeAsked = false;
      for (const auto& [k, v] : resp.headers) {
        if (EqualFold(k, "Content-Length")) lengthGiven = true;
        if (EqualFold(k, "Connection") && EqualFold(v, "close")) closeAsked = true;
        res.insert(k, v);
      }
      if (!lengthGiven) res.content_length(resp.body.size());
      if (!head_request) res.body() = std::move(resp.body);
      const bool keepAlive = parser.keep_alive() && bodyComplete && !closeAsked && !Stopping();
      if (!closeAsked) res.keep_alive(keepAlive);
      stream.expires_after(options_.writeTimeout);
      http::serializer<false, http::string_body> sr{res};
      co_await http::async_write(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keepAlive) co_return;
    }
  }

  HttpServerOptions options_;
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  asio::thread_pool pool_;
  std::uint16_t port_ = 0;
  std::map<std::string, Route> exact_;
  Route fallback_;

  // io thread only.
  std::map<std::uint64_t, Conn> conns_;
  std::map<asio::ip::address, std::size_t> perSource_;
  std::uint64_t nextId_ = 1;

  std::mutex mu_;
  std::condition_variable cv_;
  bool serving_ = false;
  bool served_ = false;
  bool shutdown_ = false;
  bool acceptorClosed_ = false;
  std::size_t live_ = 0;
};

}  // namespace

std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

common::Result<std::shared_ptr<HttpServer>> ListenHttpServer(const HttpServerOptions& options) {
  auto server = std::make_shared<BeastHttpServer>(options);
  if (auto st = server->Open(); !st.ok()) return st.error();
  return std::shared_ptr<HttpServer>(server);
}

}  // namespace lumarest::netwk
