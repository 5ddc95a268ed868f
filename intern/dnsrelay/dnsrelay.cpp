#include "intern/dnsrelay/dnsrelay.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "intern/common/task.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/wireguard/ipnet.h"

namespace lumarest::dnsrelay {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxResolvConf = 64 * 1024;

std::string HostPort(const std::string& host, int port) {
  return host.find(':') == std::string::npos ? fmt::format("{}:{}", host, port) : fmt::format("[{}]:{}", host, port);
}

std::vector<std::string> HostUpstreams() {
  std::string text;
  if (std::ifstream f("/etc/resolv.conf"); f) {
    text.resize(kMaxResolvConf);
    f.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(f.gcount()));
  }
  return UpstreamsFrom(text);
}

// Only a configured peer's overlay address: the relay never answers the wider network.
bool PeerAddress(const std::string& ip) {
  const auto cfgSnapshot = models::GetConfigSnapshot();
  const models::Config& cfg = *cfgSnapshot;
  for (const auto& p : cfg.Wireguard.Peers)
    for (const auto& n : wireguard::ParseIPList(p.SecureIP))
      if (n.prefix == 32 && n.addr.String() == ip) return true;
  return false;
}

bool ParseEndpoint(const std::string& hostPort, asio::ip::address& addr, unsigned short& port) {
  std::string host = hostPort, p;
  if (host.starts_with("[")) {
    auto close = host.find("]:");
    if (close == std::string::npos) return false;
    p = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else {
    auto colon = host.rfind(':');
    if (colon == std::string::npos) return false;
    p = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  error_code ec;
  addr = asio::ip::make_address(host, ec);
  if (ec || p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  port = static_cast<unsigned short>(v);
  return true;
}

struct Counters {
  std::size_t udpInFlight = 0;
  std::size_t tcpConnections = 0;
};

// One forwarder: its sockets and the thread that runs its io_context. Every handler runs on that
// thread, so the counters need no lock.
class Server {
 public:
  Server(Options opt, std::string addr) : opt_(std::move(opt)), addr_(std::move(addr)) {}
  ~Server() { Stop(); }

  std::string Listen(const std::string& listen) {
    error_code ec;
    auto ip = asio::ip::make_address(addr_, ec);
    if (ec || !ip.is_v4()) return fmt::format("listen udp4 {}: address is not IPv4", listen);
    const udp::endpoint uep(ip, static_cast<unsigned short>(opt_.port));
    udp_.open(udp::v4(), ec);
    if (!ec) udp_.bind(uep, ec);
    if (ec) return fmt::format("listen udp4 {}: {}", listen, ec.message());
    const tcp::endpoint tep(ip, static_cast<unsigned short>(opt_.port));
    tcp_.open(tcp::v4(), ec);
#ifndef _WIN32
    // A restart must not wait out the TIME_WAIT of connections it served (Windows binds anyway,
    // and its SO_REUSEADDR would let another program take the port).
    if (!ec) tcp_.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (!ec) tcp_.bind(tep, ec);
    if (!ec) tcp_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      udp_.close(ignored);
      tcp_.close(ignored);
      return fmt::format("listen tcp4 {}: {}", listen, ec.message());
    }
    return {};
  }

  bool Start() {
    ReceiveUdp();
    Accept();
    return tasks_.Start("dns relay", [this](std::stop_token) { io_.run(); });
  }

  void Stop() {
    io_.stop();
    tasks_.Stop();
  }

 private:
  bool Allowed(const asio::ip::address& a) const { return opt_.Allowed && opt_.Allowed(a.to_string()); }

  std::vector<udp::endpoint> UdpUpstreams() const {
    std::vector<udp::endpoint> out;
    for (const auto& u : opt_.Upstreams ? opt_.Upstreams() : HostUpstreams()) {
      asio::ip::address a;
      unsigned short p = 0;
      if (ParseEndpoint(u, a, p)) out.emplace_back(a, p);
    }
    return out;
  }

  void ReceiveUdp() {
    udp_.async_receive_from(asio::buffer(buf_), sender_, [this](const error_code& ec, std::size_t n) {
      if (ec) return;  // the socket is closed: the server ends
      if (Allowed(sender_.address()) && counters_->udpInFlight < opt_.udpSlots) {
        ++counters_->udpInFlight;
        auto q = std::make_shared<UdpQuery>(this, std::string(buf_.data(), n), sender_, UdpUpstreams());
        q->Next();
      }
      ReceiveUdp();
    });
  }

  struct UdpQuery : std::enable_shared_from_this<UdpQuery> {
    UdpQuery(Server* s, std::string q, udp::endpoint c, std::vector<udp::endpoint> up)
        : server(s), query(std::move(q)), client(c), upstreams(std::move(up)), sock(s->io_), timer(s->io_),
          counters(s->counters_) {}
    ~UdpQuery() { --counters->udpInFlight; }

    void Next() {
      error_code ec;
      sock.close(ec);
      if (next >= upstreams.size()) return;  // no server answered: no answer
      const udp::endpoint up = upstreams[next++];
      sock.open(up.protocol(), ec);
      if (!ec) sock.connect(up, ec);
      if (ec) return Next();
      auto self = shared_from_this();
      timer.expires_after(server->opt_.upstreamTimeout);
      timer.async_wait([self](const error_code& e) {
        if (!e) {
          error_code ignored;
          self->sock.cancel(ignored);
        }
      });
      sock.async_send(asio::buffer(query), [self](const error_code& e, std::size_t) {
        if (e) {
          self->timer.cancel();
          return self->Next();
        }
        self->sock.async_receive(asio::buffer(self->answer), [self](const error_code& e2, std::size_t n) {
          self->timer.cancel();
          if (e2) return self->Next();
          error_code ignored;
          self->sock.close(ignored);
          auto reply = std::make_shared<std::string>(self->answer.data(), n);
          self->server->udp_.async_send_to(asio::buffer(*reply), self->client,
                                           [self, reply](const error_code&, std::size_t) {});
        });
      });
    }

    Server* server;
    std::string query;
    udp::endpoint client;
    std::vector<udp::endpoint> upstreams;
    std::size_t next = 0;
    udp::socket sock;
    asio::steady_timer timer;
    std::array<char, 65535> answer{};
    std::shared_ptr<Counters> counters;
  };

  void Accept() {
    tcp_.async_accept([this](const error_code& ec, tcp::socket s) {
      if (ec) return;  // the listener failed or closed: the server ends
      error_code e;
      auto remote = s.remote_endpoint(e);
      if (!e && Allowed(remote.address()) && counters_->tcpConnections < opt_.maxTcpConnections) {
        ++counters_->tcpConnections;
        std::make_shared<TcpSession>(this, std::move(s))->Start();
      } else {
        s.close(e);
      }
      Accept();
    });
  }

  struct TcpSession : std::enable_shared_from_this<TcpSession> {
    TcpSession(Server* s, tcp::socket c)
        : server(s), client(std::move(c)), upstream(s->io_), deadline(s->io_), connectTimer(s->io_), counters(s->counters_) {
      for (const auto& u : s->UdpUpstreams()) upstreams.emplace_back(u.address(), u.port());
    }
    ~TcpSession() { --counters->tcpConnections; }

    void Start() {
      auto self = shared_from_this();
      deadline.expires_after(server->opt_.tcpDeadline);
      deadline.async_wait([self](const error_code& e) {
        if (!e) self->CloseAll();
      });
      Connect();
    }

    void Connect() {
      if (next >= upstreams.size()) return CloseAll();  // nobody connects: closed without an answer
      const tcp::endpoint up = upstreams[next++];
      error_code ec;
      upstream.close(ec);
      auto self = shared_from_this();
      connectTimer.expires_after(server->opt_.upstreamTimeout);
      connectTimer.async_wait([self](const error_code& e) {
        if (!e) {
          error_code ignored;
          self->upstream.close(ignored);
        }
      });
      upstream.async_connect(up, [self](const error_code& e) {
        self->connectTimer.cancel();
        if (e || !self->client.is_open()) return e ? self->Connect() : self->CloseAll();
        self->Pump(self->client, self->upstream, self->up, false);
        self->Pump(self->upstream, self->client, self->down, true);
      });
    }

    void Pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buf, bool toClient) {
      auto self = shared_from_this();
      from.async_read_some(asio::buffer(buf), [self, &from, &to, &buf, toClient](const error_code& e, std::size_t n) {
        if (e) {
          error_code ignored;
          if (toClient) {
            self->CloseAll();  // the server's side ended: close both
          } else {
            to.shutdown(tcp::socket::shutdown_send, ignored);
          }
          return;
        }
        asio::async_write(to, asio::buffer(buf.data(), n), [self, &from, &to, &buf, toClient](const error_code& e2, std::size_t) {
          if (e2) return self->CloseAll();
          self->Pump(from, to, buf, toClient);
        });
      });
    }

    void CloseAll() {
      error_code ignored;
      deadline.cancel();
      connectTimer.cancel();
      upstream.close(ignored);
      client.close(ignored);
    }

    Server* server;
    tcp::socket client, upstream;
    asio::steady_timer deadline, connectTimer;
    std::vector<tcp::endpoint> upstreams;
    std::size_t next = 0;
    std::array<char, 16384> up{}, down{};
    std::shared_ptr<Counters> counters;
  };

  Options opt_;
  std::string addr_;
  // Declared first: destroyed last, after the handlers it still holds.
  asio::io_context io_;
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
  udp::socket udp_{io_};
  tcp::acceptor tcp_{io_};
  std::array<char, 65535> buf_{};
  udp::endpoint sender_;
  common::TaskGroup tasks_;
};

std::mutex dnsRelayMu;  // serialises Ensure and Running; guards the state below
Options options;
std::unique_ptr<Server> activeRelay;
std::string activeAddr;
bool relayRunning = false;
std::string lastListenWarning;

void StopLocked() {
  if (activeRelay) {
    activeRelay.reset();
    logging::Infof("dns", "DNS relay stopped");
  }
  activeAddr.clear();
  relayRunning = false;
}

}  // namespace

std::vector<std::string> UpstreamsFrom(std::string_view resolvConf) {
  std::vector<std::string> out;
  std::istringstream in{std::string(resolvConf)};
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string first, second;
    if (fields >> first >> second && first == "nameserver") out.push_back(HostPort(second, 53));
  }
  for (const auto& f : fallbackUpstreams) out.push_back(HostPort(f, 53));
  return out;
}

void SetOptions(Options o) {
  std::lock_guard lock(dnsRelayMu);
  options = std::move(o);
}

void Ensure(const std::string& address, bool enable) {
  std::lock_guard lock(dnsRelayMu);
  if (!enable || address.empty()) return StopLocked();
  if (activeRelay && activeAddr == address) return;
  StopLocked();
  Options o = options;
  if (!o.Allowed) o.Allowed = PeerAddress;
  const std::string listen = HostPort(address, o.port);
  auto server = std::make_unique<Server>(o, address);
  std::string err = server->Listen(listen);
  if (err.empty() && !server->Start()) err = fmt::format("listen {}: no thread for the server", listen);
  if (!err.empty()) {
    if (listen != lastListenWarning) {
      lastListenWarning = listen;
      logging::Warnf("dns", "DNS relay cannot listen on {}: {} (all-traffic clients use public resolvers)", listen, err);
    }
    return;
  }
  activeRelay = std::move(server);
  activeAddr = address;
  relayRunning = true;
  logging::Infof("dns", "DNS relay for all-traffic clients on {}", listen);
}

bool Running() {
  std::lock_guard lock(dnsRelayMu);
  return relayRunning;
}

}  // namespace lumarest::dnsrelay
