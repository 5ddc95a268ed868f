// The only translation unit with Beast and Asio SSL in it (each costs ~40 s to compile).
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "intern/netwk/dial.h"
#include "intern/netwk/http-client.h"

namespace lumarest::netwk {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kTlsHandshakeTimeout{5000};
// Room for the header (Beast's parser takes up to 8 KiB of it) and one piece of a body prefix.
constexpr std::size_t kPrefixBuffer = 16 * 1024;
// What a body sink is handed at most at once.
constexpr std::size_t kSinkPiece = 256 * 1024;

common::Error FromCode(const beast::error_code& ec, const std::string& step) {
  auto kind = common::ErrorKind::kOther;
  if (ec == beast::error::timeout || ec == asio::error::timed_out) kind = common::ErrorKind::kTimeout;
  else if (ec == asio::error::connection_refused) kind = common::ErrorKind::kRefused;
  else if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::error::connection_reset)
    kind = common::ErrorKind::kClosed;
  return common::Error(step + ": " + ec.message(), kind);
}

// The system's trust store as it is now: the bundle file's identity, and when it was read.
struct TrustStamp {
  long long mtime = -1, size = -1;
  bool operator==(const TrustStamp&) const = default;
};

TrustStamp StampOfBundle() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  struct stat st {};
  if (::stat(env ? env : X509_get_default_cert_file(), &st) != 0) return {};
  return {static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, static_cast<long long>(st.st_size)};
}

// One client context for every request: loading the system's certificate bundle cost more CPU
// than the rest of a configuration download. It is read again when the bundle file changes, and
// at least hourly (a certificate folder's contents carry no such stamp).
std::shared_ptr<asio::ssl::context> ClientContext() {
  static std::mutex mu;
  static std::shared_ptr<asio::ssl::context> ctx;
  static TrustStamp stamp;
  static Clock::time_point made;
  const TrustStamp now = StampOfBundle();
  std::lock_guard lock(mu);
  if (!ctx || !(now == stamp) || Clock::now() - made > std::chrono::hours(1)) {
    auto fresh = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    fresh->set_default_verify_paths();
    fresh->set_verify_mode(asio::ssl::verify_peer);
    ctx = std::move(fresh);
    stamp = now;
    made = Clock::now();
  }
  return ctx;
}

class BeastClient : public HttpClient {
 public:
  explicit BeastClient(HttpClientOptions options) : options_(options) {}

  common::Result<HttpResponse> Do(const HttpRequest& req) override {
    auto parts = SplitUrl(req.url);
    if (!parts) return parts.error();
    if (parts->scheme != "http" && parts->scheme != "https")
      return common::Error("unsupported protocol scheme \"" + parts->scheme + "\"", common::ErrorKind::kInvalid);
    const auto limit = std::min(req.timeout, options_.timeout);
    const auto dialLimit = std::min(req.dialTimeout, options_.dialTimeout);
    const auto deadline = Clock::now() + limit;

    auto targets = Targets(*parts);
    if (!targets) return targets.error();

    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    common::Error lastErr("no address for " + parts->host, common::ErrorKind::kNotExist);
    bool connected = false;
    for (const auto& t : *targets) {
      std::string host, port;
      if (!SplitHostPort(t, host, port)) continue;
      beast::error_code ec;
      auto addr = asio::ip::make_address(host, ec);
      if (ec) {
        lastErr = common::Error("dial " + network() + " " + t + ": " + ec.message(), common::ErrorKind::kInvalid);
        continue;
      }
      if (!addr.is_v4() && network() == "tcp4") continue;
      if (options_.serverDial) BypassDialControl(network(), t);
      const auto now = Clock::now();
      if (now >= deadline) return common::Error("dial " + network() + " " + t + ": i/o timeout", common::ErrorKind::kTimeout);
      stream.expires_at(std::min(deadline, now + dialLimit));
      beast::error_code cec;
      stream.async_connect(tcp::endpoint(addr, static_cast<unsigned short>(std::stoi(port))),
                           [&](beast::error_code e) { cec = e; });
      ioc.run();
      ioc.restart();
      if (!cec) {
        connected = true;
        break;
      }
      lastErr = FromCode(cec, "dial " + network() + " " + t);
      stream.close();
    }
    if (!connected) return lastErr;

    if (parts->scheme == "http") return Exchange(ioc, stream, req, *parts, deadline);

    // Held for the stream's life: a newer context may replace the shared one meanwhile.
    const auto ctx = ClientContext();
    beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *ctx);
    SSL* ssl = tls.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (IsIPLiteral(parts->host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, parts->host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, parts->host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, parts->host.c_str(), 0);
    }
    beast::get_lowest_layer(tls).expires_at(std::min(deadline, Clock::now() + kTlsHandshakeTimeout));
    beast::error_code hec;
    tls.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) { hec = e; });
    ioc.run();
    ioc.restart();
    if (hec) return FromCode(hec, "tls handshake");
    return Exchange(ioc, tls, req, *parts, deadline);
  }

 private:
  const std::string& network() const { return options_.network; }

  common::Result<std::vector<std::string>> Targets(const UrlParts& u) {
    const std::string hp = JoinHostPort(u.host, u.port);
    if (options_.serverDial) return DialTargets(network(), hp);
    if (IsIPLiteral(u.host)) return std::vector<std::string>{hp};
    auto addrs = SystemLookup(u.host, options_.dialTimeout);
    if (!addrs) return addrs.error().Wrap("dial tcp4");
    std::vector<std::string> out;
    for (const auto& a : ForNetwork("tcp4", *addrs)) out.push_back(JoinHostPort(a, u.port));
    if (out.empty()) return common::Error("no tcp4 address for " + u.host, common::ErrorKind::kNotExist);
    return out;
  }

  template <typename Stream>
  common::Result<HttpResponse> Exchange(asio::io_context& ioc, Stream& s, const HttpRequest& req, const UrlParts& u,
                                        Clock::time_point deadline) {
    http::request<http::string_body> r;
    r.method(http::string_to_verb(req.method));
    if (r.method() == http::verb::unknown) return common::Error("invalid method " + req.method, common::ErrorKind::kInvalid);
    r.target(u.target);
    r.version(11);
    const bool defaultPort = (u.scheme == "https" && u.port == "443") || (u.scheme == "http" && u.port == "80");
    const std::string hostText = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    r.set(http::field::host, defaultPort ? hostText : hostText + ":" + u.port);
    for (const auto& [k, v] : req.headers) r.set(k, v);
    r.keep_alive(false);
    r.body() = req.body;
    r.prepare_payload();
    if (req.body.empty() && req.method == "GET") r.erase(http::field::content_length);

    beast::get_lowest_layer(s).expires_at(deadline);
    beast::error_code ec;
    http::async_write(s, r, [&](beast::error_code e, std::size_t) { ec = e; });
    ioc.run();
    ioc.restart();
    if (ec) return FromCode(ec, "write request");

    if (req.bodySink) return ReadToSink(ioc, s, req);

    HttpResponse out;
    http::response_parser<http::string_body> parser;
    auto& msg = parser.get();
    if (!req.keepPrefix) {
      beast::flat_buffer buffer;
      parser.body_limit(req.maxBody);
      http::async_read(s, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
      ioc.run();
      ioc.restart();
      if (ec == http::error::body_limit) return BodyTooLarge(req.maxBody);
      if (ec) return FromCode(ec, "read response");
    } else {
      // The header, then the body a piece at a time until it ends or the prefix is full; a
      // bounded buffer keeps each piece small.
      beast::flat_buffer buffer(kPrefixBuffer);
      parser.body_limit(boost::none);
      http::async_read_header(s, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
      ioc.run();
      ioc.restart();
      if (ec) return FromCode(ec, "read response");
      while (!parser.is_done() && msg.body().size() < req.maxBody) {
        http::async_read_some(s, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
        ioc.run();
        ioc.restart();
        if (ec) return FromCode(ec, "read response");
      }
      out.truncated = !parser.is_done() || msg.body().size() > req.maxBody;
      if (msg.body().size() > req.maxBody) msg.body().resize(req.maxBody);
    }

    out.status = static_cast<int>(msg.result_int());
    out.reason = std::string(msg.reason());
    for (const auto& f : msg) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = std::move(msg.body());
    beast::error_code ignored;
    beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ignored);
    return out;
  }

  // The header, then a 2xx body through the request's sink a buffer at a time.
  template <typename Stream>
  common::Result<HttpResponse> ReadToSink(asio::io_context& ioc, Stream& s, const HttpRequest& req) {
    beast::error_code ec;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    // Room for a whole piece per read: a small buffer cost a system call and a wake-up per 16 KiB.
    beast::flat_buffer buffer(kSinkPiece);
    http::async_read_header(s, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
    ioc.run();
    ioc.restart();
    if (ec) return FromCode(ec, "read response");
    HttpResponse out;
    auto& msg = parser.get();
    out.status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (out.status / 100 == 2) {
      std::vector<char> piece(kSinkPiece);
      std::size_t total = 0;
      while (!parser.is_done()) {
        msg.body().data = piece.data();
        msg.body().size = piece.size();
        http::async_read(s, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
        ioc.run();
        ioc.restart();
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return FromCode(ec, "read response");
        std::size_t n = piece.size() - msg.body().size;
        if (n == 0) continue;
        const bool over = n > req.maxBody - total;
        if (over) n = req.maxBody - total;
        if (n > 0)
          if (auto st = req.bodySink(std::string_view(piece.data(), n)); !st) return st.error();
        total += n;
        if (over) {
          if (!req.keepPrefix) return BodyTooLarge(req.maxBody);
          out.truncated = true;
          break;
        }
      }
    }
    beast::error_code ignored;
    beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ignored);
    return out;
  }

  HttpClientOptions options_;
};

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options) {
  return std::make_unique<BeastClient>(options);
}

}  // namespace lumarest::netwk
