#include <map>
#include <random>
#include <thread>

#include "intern/common/stop-wait.h"
#include "intern/logging/source-limit.h"
#include "intern/netwk/dial.h"
#include "pkg/tlstunnel/internal.h"

namespace lumarest::tlstunnel {

using namespace detail;

namespace {

constexpr int kDefaultMaxTunnels = 64;
constexpr int kDefaultHellosPerSource = 8;
// An admitted request whose handler never started (its upgrade failed) stops counting then.
constexpr common::Duration kReservationLimit = std::chrono::seconds(30);

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string HeaderOf(const netwk::Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

// No Origin (the legs send none), or one naming the host the request was sent to.
bool OriginAllowed(const netwk::WsServerRequest& req) {
  if (req.origin.empty()) return true;
  const auto scheme = req.origin.find("://");
  if (scheme == std::string::npos) return false;
  auto host = std::string_view(req.origin).substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  const auto wanted = HeaderOf(req.headers, "Host");
  return !host.empty() && EqualFold(host, wanted);
}

std::string SourceIP(const std::string& remote) {
  std::string host, port;
  return netwk::SplitHostPort(remote, host, port) ? host : remote;
}

// Control frames reach the server's one callback without saying which connection they came on,
// but always on a thread of that connection's own. Each connection is pinged once with a tag of
// its own; the thread its pong comes in on then stands for it.
class ControlRoutes {
 public:
  struct Entry {
    std::shared_ptr<Activity> activity;
    std::string remote;
    std::string tag;
    std::optional<std::thread::id> thread;
  };

  std::shared_ptr<Entry> Add(std::shared_ptr<Activity> activity, std::string remote) {
    auto e = std::make_shared<Entry>();
    e->activity = std::move(activity);
    e->remote = std::move(remote);
    std::lock_guard lock(mu_);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng_()));
    e->tag = buf;
    byTag_[e->tag] = e;
    return e;
  }

  void Remove(const std::shared_ptr<Entry>& e) {
    std::lock_guard lock(mu_);
    byTag_.erase(e->tag);
    if (e->thread) {
      auto it = byThread_.find(*e->thread);
      if (it != byThread_.end() && it->second == e) byThread_.erase(it);
    }
  }

  // The connection's remote address when this frame was the pong that traced it.
  std::optional<std::string> Seen(netwk::WsControl kind, std::string_view payload) {
    const auto self = std::this_thread::get_id();
    std::lock_guard lock(mu_);
    if (auto it = byThread_.find(self); it != byThread_.end()) {
      it->second->activity->Touch();
      return std::nullopt;
    }
    if (kind != netwk::WsControl::kPong) return std::nullopt;
    auto it = byTag_.find(payload);
    if (it == byTag_.end()) return std::nullopt;
    auto e = it->second;
    byTag_.erase(it);
    e->thread = self;
    byThread_[self] = e;
    e->activity->Touch();
    return e->remote;
  }

 private:
  std::mutex mu_;
  std::mt19937_64 rng_{std::random_device{}()};
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> byTag_;
  std::map<std::thread::id, std::shared_ptr<Entry>> byThread_;
};

}  // namespace

struct Server::Impl {
  ServerConfig config;
  std::shared_ptr<common::Clock> clock;
  int maxTunnels = kDefaultMaxTunnels;
  int hellosPerSource = kDefaultHellosPerSource;
  std::unique_ptr<CertCache> certs;
  std::unique_ptr<netwk::WsServer> ws;
  std::optional<common::Error> listenError;
  std::stop_source stop;  // ends every tunnel's stream
  ControlRoutes routes;
  std::atomic<int> open{0};
  ProofChecker proofs;
  logging::SourceLimiter unknownNodeLog{std::chrono::minutes(1), [this] { return clock->Now(); }};

  // Requests admitted before their upgrade, by remote address, and open hellos per source.
  std::mutex mu;
  std::map<std::string, std::pair<std::string, common::TimePoint>> reserved;
  std::map<std::string, int> hellos;

  void Log(const std::string& line) const {
    if (config.log) config.log(line);
  }
  void LogDebug(const std::string& line) const {
    if (config.logDebug) config.logDebug(line);
  }

  void HelloDoneLocked(const std::string& ip) {
    if (auto it = hellos.find(ip); it != hellos.end() && --it->second <= 0) hellos.erase(it);
  }

  std::pair<int, std::string> Admit(const netwk::WsServerRequest& req) {
    if (!OriginAllowed(req)) return {403, "forbidden"};
    const auto ip = SourceIP(req.remoteAddress);
    const auto now = clock->Now();
    std::lock_guard lock(mu);
    for (auto it = reserved.begin(); it != reserved.end();) {
      if (now - it->second.second < kReservationLimit) {
        ++it;
        continue;
      }
      HelloDoneLocked(it->second.first);
      it = reserved.erase(it);
    }
    if (open.load() + static_cast<int>(reserved.size()) >= maxTunnels) return {503, "busy"};
    if (hellosPerSource > 0 && hellos[ip] >= hellosPerSource) {
      if (hellos[ip] == 0) hellos.erase(ip);
      return {503, "busy"};
    }
    reserved[req.remoteAddress] = {ip, now};
    ++hellos[ip];
    return {0, {}};
  }

  void Handle(const netwk::WsServerRequest& req, std::unique_ptr<netwk::WsConnection> conn);
};

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->clock = impl_->config.clock ? impl_->config.clock : common::RealClock();
  if (impl_->config.maxTunnels > 0) impl_->maxTunnels = impl_->config.maxTunnels;
  if (impl_->config.maxHellosPerSource != 0) impl_->hellosPerSource = impl_->config.maxHellosPerSource;
}

Server::~Server() {
  impl_->stop.request_stop();
  if (impl_->ws) impl_->ws->Shutdown();
}

common::Status Server::Listen() {
  auto& c = impl_->config;
  if (impl_->ws) return common::Error("tls endpoint: already listening", common::ErrorKind::kExists);
  auto fail = [this](common::Error e) {
    impl_->listenError = e;
    return common::Status(std::move(e));
  };
  if (!c.proxy) return fail(common::Error("tls endpoint: no proxy", common::ErrorKind::kInvalid));
  std::string host, port;
  if (!netwk::SplitHostPort(c.addr, host, port) || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos)
    return fail(common::Error("listen: bad address " + c.addr, common::ErrorKind::kInvalid));
  netwk::WsServerOptions o;
  o.address = host.empty() ? "0.0.0.0" : host;
  o.port = std::stoi(port);
  o.path = "/t";
  // Room to answer "busy" past the tunnels themselves.
  o.maxConnections = static_cast<std::size_t>(impl_->maxTunnels) + 64;
  o.maxHeaderBytes = 8192;
  o.headerTimeout = c.handshakeTimeout;
  if (impl_->hellosPerSource > 0) o.maxConnectionsPerSource = static_cast<std::size_t>(impl_->hellosPerSource);
  o.readLimit = kReadLimit;
  if (!c.plainWsForTest) {
    impl_->certs = std::make_unique<CertCache>(c.certFile, c.keyFile, impl_->clock);
    if (auto first = impl_->certs->Get(); !first.ok()) return fail(first.error());
    o.certificate = [impl = impl_.get()](std::string_view) { return impl->certs->Get(); };
    o.alpn = {"http/1.1"};
  }
  o.admit = [impl = impl_.get()](const netwk::WsServerRequest& req) { return impl->Admit(req); };
  o.onControl = [impl = impl_.get()](netwk::WsControl kind, std::string_view payload) {
    if (auto traced = impl->routes.Seen(kind, payload)) impl->LogDebug("tls endpoint: " + *traced + ": keep-alive traced");
  };
  auto started = netwk::StartWsServer(
      o, [impl = impl_.get()](const netwk::WsServerRequest& req, std::unique_ptr<netwk::WsConnection> conn) {
        impl->Handle(req, std::move(conn));
      });
  if (!started.ok()) return fail(started.error());
  impl_->ws = std::move(*started);
  impl_->listenError.reset();
  return {};
}

int Server::Port() const { return impl_->ws ? impl_->ws->Port() : 0; }

common::Status Server::Serve(std::stop_token stop) {
  if (!impl_->ws) return impl_->listenError ? common::Status(*impl_->listenError)
                                            : common::Status(common::Error("tls endpoint: not listening"));
  std::string host, port;
  (void)netwk::SplitHostPort(impl_->config.addr, host, port);
  impl_->Log("tls endpoint: listening on " + netwk::JoinHostPort(host.empty() ? "0.0.0.0" : host, std::to_string(Port())));
  {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    common::StoppableWait(cv, lock, stop, [] { return false; });
  }
  impl_->stop.request_stop();
  impl_->ws->Shutdown();
  return {};
}

void Server::Impl::Handle(const netwk::WsServerRequest& req, std::unique_ptr<netwk::WsConnection> conn) {
  const auto ip = SourceIP(req.remoteAddress);
  const std::string remote = req.remoteAddress;
  {
    std::lock_guard lock(mu);
    if (auto it = reserved.find(remote); it != reserved.end()) reserved.erase(it);
    else ++hellos[ip];  // its reservation had lapsed
    open.fetch_add(1);
  }
  bool inHello = true;
  struct Leave {
    Impl* impl;
    const std::string& ip;
    bool& inHello;
    ~Leave() {
      std::lock_guard lock(impl->mu);
      if (inHello) impl->HelloDoneLocked(ip);
      impl->open.fetch_sub(1);
    }
  } leave{this, ip, inHello};
  auto endHello = [&] {
    std::lock_guard lock(mu);
    HelloDoneLocked(ip);
    inHello = false;
  };

  std::shared_ptr<netwk::WsConnection> ws = std::move(conn);
  auto activity = std::make_shared<Activity>(*clock);
  auto route = routes.Add(activity, remote);
  struct Unroute {
    ControlRoutes& routes;
    std::shared_ptr<ControlRoutes::Entry> e;
    ~Unroute() { routes.Remove(e); }
  } unroute{routes, route};

  Hello hello;
  {
    Deadline d(*clock, ws, kIoLimit);
    auto m = ws->Read();
    auto decoded = m.ok() ? DecodeHello(m->data) : common::Result<Hello>(m.error());
    if (!decoded.ok() || decoded->node.empty()) {
      LogDebug("tls endpoint: " + remote + ": no auth");
      ws->Close(netwk::kWsCloseNone);
      return;
    }
    hello = std::move(*decoded);
  }
  endHello();
  const auto node = LogSafe(hello.node, 64);
  if (!config.proxy->HasRegisteredGUID(hello.node)) {
    const std::string reason = "unknown node";
    {
      Deadline d(*clock, ws, kIoLimit);
      (void)ws->WriteText(reason);
    }
    // Anyone may knock: one line a minute per sender.
    if (auto admitted = unknownNodeLog.Admit(ip))
      Log("tls endpoint: " + remote + ": refused node " + node + " (" + reason + ")" +
          logging::SourceLimiter::HeldBackNote(*admitted));
    ws->Close(netwk::kWsCloseNone);
    return;
  }
  if (config.privateKey && config.peerPublicKey) {
    const auto nodeKey = config.peerPublicKey(hello.node);
    const std::string why = nodeKey ? proofs.Check(hello.proof, config.privateKey(), *nodeKey, hello.node, clock->Now())
                                    : std::string("no key for the node");
    if (!why.empty()) {
      {
        Deadline d(*clock, ws, kIoLimit);
        (void)ws->WriteText("unknown node");
      }
      if (auto admitted = unknownNodeLog.Admit(ip))
        Log("tls endpoint: " + remote + ": refused node " + node + " (" + why + ")" +
            logging::SourceLimiter::HeldBackNote(*admitted));
      ws->Close(netwk::kWsCloseNone);
      return;
    }
  }
  {
    Deadline d(*clock, ws, kIoLimit);
    if (!ws->WriteText("ok").ok()) {
      ws->Close(netwk::kWsCloseNone);
      return;
    }
    // The pong to this names the thread the connection's control frames arrive on.
    (void)ws->Ping(route->tag);
  }
  Log("tls endpoint: " + remote + ": node " + node + " connected");

  auto stream = std::make_shared<Stream>(ws, clock, activity);
  const std::string guid = hello.node;
  auto attach = [this, guid](std::shared_ptr<connproxy::PacketStream> s)
      -> common::Result<std::shared_ptr<connproxy::StreamLink>> {
    auto link = config.proxy->AttachStream(guid, std::move(s), connproxy::StreamMode::kFollowInbound);
    if (!link) return common::Error("no proxy entry for " + guid, common::ErrorKind::kNotExist);
    return link;
  };
  auto err = stream->Run(stop.get_token(), attach, false);
  Log("tls endpoint: " + remote + ": node " + node + " closed: " + err.Message() + " (rx " +
      std::to_string(stream->Rx()) + " B, tx " + std::to_string(stream->Tx()) + " B, drops " +
      std::to_string(stream->Drops()) + ")");
  ws->Close(netwk::kWsCloseNone);
}

}  // namespace lumarest::tlstunnel
