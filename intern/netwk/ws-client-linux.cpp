// One of the few translation units with Beast and Asio SSL in it (each costs ~40 s to compile).
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "intern/netwk/dial.h"
#include "intern/netwk/beast-ssl-teardown.h"
#include "intern/netwk/ws-beast.h"

namespace lumarest::netwk {

namespace {

using namespace wsbeast;
namespace ssl = asio::ssl;
using Clock = std::chrono::steady_clock;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

bool OwnedByHandshake(std::string_view name) {
  static constexpr std::string_view kOwned[] = {"host", "upgrade", "connection", "origin", "sec-websocket-key",
                                                "sec-websocket-version", "sec-websocket-extensions",
                                                "sec-websocket-protocol"};
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto k : kOwned)
    if (lower == k) return true;
  return false;
}

template <typename Ws>
common::Result<std::unique_ptr<WsConnection>> Upgrade(std::unique_ptr<asio::io_context> ioc, std::unique_ptr<Ws> ws,
                                                      const WsDialOptions& options, const UrlParts& url,
                                                      std::string remote, std::shared_ptr<void> keep) {
  ws->set_option(websocket::stream_base::decorator([&options](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    for (const auto& [k, v] : options.headers) {
      if (OwnedByHandshake(k) || v.find_first_of("\r\n") != std::string::npos) continue;
      req.set(k, v);
    }
  }));
  websocket::response_type res;
  beast::error_code ec;
  ws->async_handshake(res, WsHostField(url), url.target, [&](beast::error_code e) { ec = e; });
  ioc->run();
  ioc->restart();
  if (ec) {
    // The stream goes before the context and the TLS settings it points into.
    ws.reset();
    if (ec == websocket::error::upgrade_declined) {
      const int status = static_cast<int>(res.result_int());
      return common::Error("unexpected status " + std::to_string(status),
                           status == 401 || status == 403 ? common::ErrorKind::kDenied : common::ErrorKind::kOther);
    }
    return ErrorFromCode(ec, "websocket handshake");
  }
  if (res.count(beast::http::field::sec_websocket_extensions) || res.count(beast::http::field::sec_websocket_protocol)) {
    ws.reset();
    return common::Error("websocket handshake: an extension or subprotocol was not asked for");
  }
  return std::unique_ptr<WsConnection>(std::make_unique<Connection<Ws>>(
      std::move(ioc), std::move(ws), options.readLimit, options.onControl, std::move(remote), std::move(keep)));
}

}  // namespace

common::Result<std::unique_ptr<WsConnection>> DialWebSocket(const WsDialOptions& options) {
  auto url = SplitWsUrl(options.url);
  if (!url) return url.error();
  const auto deadline = Clock::now() + options.dialTimeout;
  const bool serverDial = !options.dial;
  auto targets = serverDial ? DialTargets("tcp4", JoinHostPort(url->host, url->port)) : options.dial(url->host, url->port);
  if (!targets) return targets.error();

  auto ioc = std::make_unique<asio::io_context>();
  // Held apart so that it goes (its moved-from shell still has a timer) while the context lives.
  auto stream = std::make_unique<beast::tcp_stream>(*ioc);
  common::Error lastErr("no address for " + url->host, common::ErrorKind::kNotExist);
  std::string remote;
  for (const auto& t : *targets) {
    std::string host, port;
    if (!SplitHostPort(t, host, port)) continue;
    beast::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec || port.empty() || port.size() > 5) {
      lastErr = common::Error("dial tcp " + t + ": not an address", common::ErrorKind::kInvalid);
      continue;
    }
    if (serverDial) BypassDialControl("tcp4", t);
    if (Clock::now() >= deadline) return common::Error("dial tcp " + t + ": i/o timeout", common::ErrorKind::kTimeout);
    stream->expires_at(deadline);
    beast::error_code cec;
    stream->async_connect(tcp::endpoint(addr, static_cast<unsigned short>(std::stoi(port))),
                         [&](beast::error_code e) { cec = e; });
    ioc->run();
    ioc->restart();
    if (!cec) {
      // Small frames go out at once: the tunnel's datagrams ride on them.
      beast::error_code ignored;
      stream->socket().set_option(tcp::no_delay(true), ignored);
      remote = t;
      break;
    }
    lastErr = ErrorFromCode(cec, "dial tcp " + t);
    if (lastErr.Is(common::ErrorKind::kClosed)) lastErr = common::Error(lastErr.Message(), common::ErrorKind::kTimeout);
    stream->close();
  }
  if (remote.empty()) return lastErr;

  if (url->scheme == "ws") {
    auto ws = std::make_unique<PlainWs>(std::move(*stream));
    stream.reset();
    return Upgrade(std::move(ioc), std::move(ws), options, *url, remote, nullptr);
  }

  // Checked as HttpClient checks: the system's trust store and the host name (or address).
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  auto ws = std::make_unique<TlsWs>(std::move(*stream), *ctx);
  stream.reset();
  SSL* ssl = ws->next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (IsIPLiteral(url->host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, url->host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, url->host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, url->host.c_str(), 0);
  }
  beast::error_code hec;
  ws->next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code e) { hec = e; });
  ioc->run();
  ioc->restart();
  if (hec) {
    ws.reset();
    return ErrorFromCode(hec, "tls handshake");
  }
  return Upgrade(std::move(ioc), std::move(ws), options, *url, remote, ctx);
}

}  // namespace lumarest::netwk
