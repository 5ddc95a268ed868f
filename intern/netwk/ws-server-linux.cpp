// One of the few translation units with Beast and Asio SSL in it (each costs ~40 s to compile).
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/write.hpp>
#include <unistd.h>

#include <list>

#include "intern/common/task.h"
#include "intern/netwk/dial.h"
#include "intern/netwk/beast-ssl-teardown.h"
#include "intern/netwk/ws-beast.h"
#include "intern/netwk/ws-served.h"

namespace lumarest::netwk {

namespace {

using namespace wsbeast;
namespace ssl = asio::ssl;
namespace http = beast::http;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::string EndpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

using wsserved::ServedConnection;
using wsserved::Slot;

common::Status UseCertificate(SSL* ssl, const TlsCertificate& c) {
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new_mem_buf(c.certificatePem.data(), static_cast<int>(c.certificatePem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(c.privateKeyPem.data(), static_cast<int>(c.privateKeyPem.size())), BIO_free);
  if (!certBio || !keyBio) return common::Error("out of memory");
  std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!leaf || !key) return common::Error("unreadable certificate or key", common::ErrorKind::kInvalid);
  if (SSL_use_certificate(ssl, leaf.get()) != 1 || SSL_use_PrivateKey(ssl, key.get()) != 1 || SSL_check_private_key(ssl) != 1)
    return common::Error("certificate and key do not match", common::ErrorKind::kInvalid);
  // The rest of the file is the chain.
  SSL_clear_chain_certs(ssl);
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) SSL_add0_chain_cert(ssl, extra);
  ERR_clear_error();
  return {};
}

class BeastServer : public WsServer {
 public:
  BeastServer(WsServerOptions options, WsHandler handler)
      : options_(std::move(options)), handler_(std::move(handler)), acceptor_(acceptIoc_) {}

  ~BeastServer() override { Shutdown(); }

  common::Status Start() {
    beast::error_code ec;
    auto addr = asio::ip::make_address(options_.address, ec);
    if (ec) return common::Error("listen: bad address " + options_.address, common::ErrorKind::kInvalid);
    if (options_.port < 0 || options_.port > 65535) return common::Error("listen: bad port", common::ErrorKind::kInvalid);
    if (options_.certificate) {
      auto st = SetUpTls();
      if (!st.ok()) return st;
    }
    tcp::endpoint ep(addr, static_cast<unsigned short>(options_.port));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return common::Error("listen tcp " + EndpointText(ep) + ": " + ec.message(),
                                 ec == asio::error::address_in_use ? common::ErrorKind::kExists : common::ErrorKind::kOther);
    port_ = acceptor_.local_endpoint().port();
    AcceptNext();
    acceptThread_ = std::thread([this] { acceptIoc_.run(); });
    return {};
  }

  int Port() const override { return port_; }

  void Shutdown() override {
    if (stopped_.exchange(true)) return;
    asio::post(acceptIoc_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::shared_ptr<Slot>> slots;
    {
      std::lock_guard lock(mu_);
      slots.assign(slots_.begin(), slots_.end());
    }
    for (auto& s : slots) s->Abort();
    tasks_.Stop();
  }

 private:
  common::Status SetUpTls() {
    tls_ = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* ctx = tls_->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_cert_cb(
        ctx,
        [](SSL* ssl, void* arg) -> int {
          auto* self = static_cast<BeastServer*>(arg);
          const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
          auto cert = self->options_.certificate(name ? std::string_view(name) : std::string_view());
          if (!cert.ok()) return 0;
          return UseCertificate(ssl, *cert).ok() ? 1 : 0;
        },
        this);
    for (const auto& p : options_.alpn) {
      if (p.empty() || p.size() > 255) return common::Error("listen: bad ALPN protocol", common::ErrorKind::kInvalid);
      alpnWire_.push_back(static_cast<unsigned char>(p.size()));
      alpnWire_.insert(alpnWire_.end(), p.begin(), p.end());
    }
    if (!alpnWire_.empty()) {
      SSL_CTX_set_alpn_select_cb(
          ctx,
          [](SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen,
             void* arg) -> int {
            auto* self = static_cast<BeastServer*>(arg);
            unsigned char* chosen = nullptr;
            if (SSL_select_next_proto(&chosen, outLen, self->alpnWire_.data(),
                                      static_cast<unsigned int>(self->alpnWire_.size()), in,
                                      inLen) != OPENSSL_NPN_NEGOTIATED)
              return SSL_TLSEXT_ERR_NOACK;
            *out = chosen;
            return SSL_TLSEXT_ERR_OK;
          },
          this);
    }
    return {};
  }

  void AcceptNext() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) Admit(std::move(socket));
      AcceptNext();
    });
  }

  // On the accept thread. Each connection runs on a context of its own: the socket leaves the
  // acceptor's context as a bare descriptor.
  void Admit(tcp::socket socket) {
    beast::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    auto slot = std::make_shared<Slot>();
    slot->source = remote.address().to_string();
    {
      std::lock_guard lock(mu_);
      // Past the bounds the connection is dropped unread.
      if (!wsserved::RoomFor(slots_, slot->source, options_)) {
        socket.close(ec);
        return;
      }
      slots_.push_back(slot);
    }
    const int fd = socket.release(ec);
    if (ec) {
      std::lock_guard lock(mu_);
      slots_.remove(slot);
      return;
    }
    const auto protocol = remote.protocol();
    const bool started = tasks_.Start("ws connection", [this, slot, fd, protocol, remote](std::stop_token) {
      {
        auto ioc = std::make_unique<asio::io_context>();
        if (tls_) {
          auto ws = std::make_unique<TlsWs>(tcp::socket(*ioc, protocol, fd), *tls_);
          Serve<TlsWs>(ioc, ws, slot, remote);
        } else {
          auto ws = std::make_unique<PlainWs>(tcp::socket(*ioc, protocol, fd));
          Serve<PlainWs>(ioc, ws, slot, remote);
        }
      }
      std::lock_guard lock(mu_);
      slots_.remove(slot);
    });
    if (!started) {
      ::close(fd);
      std::lock_guard lock(mu_);
      slots_.remove(slot);
    }
  }

  template <typename Ws>
  void Serve(std::unique_ptr<asio::io_context>& ioc, std::unique_ptr<Ws>& ws, const std::shared_ptr<Slot>& slot,
             const tcp::endpoint& remote) {
    auto& lowest = beast::get_lowest_layer(*ws);
    auto* sock = &lowest.socket();
    beast::error_code noDelay;
    sock->set_option(tcp::no_delay(true), noDelay);
    auto* ctx = ioc.get();
    struct Unset {
      Slot* slot;
      ~Unset() {
        if (slot) slot->SetAbort(nullptr);
      }
    } unset{slot.get()};
    if (!slot->SetAbort([ctx, sock] {
          asio::post(*ctx, [sock] {
            beast::error_code ignored;
            sock->close(ignored);
          });
        }))
      return;

    auto run = [&] {
      ctx->run();
      ctx->restart();
    };
    lowest.expires_after(options_.headerTimeout);
    auto& httpLayer = ws->next_layer();
    beast::error_code ec;
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      httpLayer.async_handshake(ssl::stream_base::server, [&](beast::error_code e) { ec = e; });
      run();
      if (ec) return;
    }

    std::string head;
    std::size_t headEnd = 0;
    std::array<char, 4096> chunk;
    while (true) {
      auto end = FindHeadEnd(head, options_.maxHeaderBytes);
      if (!end.ok()) return Refuse(*ws, 431, "request header too large", run);
      if (*end) {
        headEnd = *end;
        break;
      }
      std::size_t n = 0;
      httpLayer.async_read_some(asio::buffer(chunk), [&](beast::error_code e, std::size_t got) {
        ec = e;
        n = got;
      });
      run();
      if (ec) return;  // the header time passed, or the peer went
      head.append(chunk.data(), n);
    }
    auto parsed = ParseRequestHead(std::string_view(head).substr(0, headEnd));
    // A client sends nothing more until it has the answer.
    if (!parsed.ok() || head.size() != headEnd) return Refuse(*ws, 400, "bad request", run);

    WsServerRequest req;
    req.remoteAddress = EndpointText(remote);
    std::string key;
    if (auto refusal = DecideWsUpgrade(options_, *parsed, req, key)) return Refuse(*ws, refusal->first, refusal->second, run);

    http::request<http::empty_body> upgrade;
    upgrade.method(http::verb::get);
    upgrade.target(parsed->target);
    upgrade.version(11);
    for (const auto& [k, v] : parsed->headers) upgrade.insert(k, v);
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(http::field::server); }));
    ws->async_accept(upgrade, [&](beast::error_code e) { ec = e; });
    run();
    if (ec) return;

    unset.slot = nullptr;
    slot->upgraded.store(true);
    auto conn = std::make_unique<Connection<Ws>>(std::move(ioc), std::move(ws), options_.readLimit, options_.onControl,
                                                 req.remoteAddress, tls_);
    handler_(req, std::make_unique<ServedConnection<Connection<Ws>>>(
                       std::move(conn), slot, [](Connection<Ws>& c) { (void)c.StartClose(kWsCloseGoingAway, {}); }));
  }

  template <typename Ws, typename Run>
  void Refuse(Ws& ws, int status, std::string_view body, Run& run) {
    const std::string text = HttpRefusalText(status, body);
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.expires_after(std::min<std::chrono::milliseconds>(options_.headerTimeout, kCloseLimit));
    beast::error_code ec;
    asio::async_write(ws.next_layer(), asio::buffer(text), [&](beast::error_code e, std::size_t) { ec = e; });
    run();
    if (ec) return;
    // Unread input at close would reset the connection and could take the answer with it:
    // end our side, then drop what still comes, briefly and boundedly.
    lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 4096> sink;
    for (std::size_t dropped = 0; !ec && dropped < (64u << 10);) {
      std::size_t n = 0;
      lowest.async_read_some(asio::buffer(sink), [&](beast::error_code e, std::size_t got) {
        ec = e;
        n = got;
      });
      run();
      dropped += n;
    }
  }

  const WsServerOptions options_;
  const WsHandler handler_;
  std::shared_ptr<ssl::context> tls_;
  std::vector<unsigned char> alpnWire_;
  asio::io_context acceptIoc_;
  tcp::acceptor acceptor_;
  std::thread acceptThread_;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::list<std::shared_ptr<Slot>> slots_;
  common::TaskGroup tasks_;
};

}  // namespace

common::Result<std::unique_ptr<WsServer>> StartWsServer(const WsServerOptions& options, WsHandler handler) {
  if (!handler) return common::Error("listen: no handler", common::ErrorKind::kInvalid);
  auto server = std::make_unique<BeastServer>(options, std::move(handler));
  auto st = server->Start();
  if (!st.ok()) return st.error();
  return std::unique_ptr<WsServer>(std::move(server));
}

}  // namespace lumarest::netwk
