#include <algorithm>

#include "intern/common/stop-wait.h"
#include "intern/common/task.h"
#include "intern/netwk/dial.h"
#include "intern/netwk/ws-frame.h"
#include "pkg/connproxy/proxy.h"
#include "pkg/tlstunnel/internal.h"

namespace lumarest::tlstunnel {

using namespace detail;

namespace {

constexpr common::Duration kFirstBackoff = std::chrono::seconds(1);
constexpr common::Duration kMaxBackoff = std::chrono::seconds(30);
constexpr common::Duration kLongConnection = std::chrono::seconds(60);
constexpr common::Duration kPathPoll = std::chrono::seconds(1);

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

// The URL as log lines show it: without any user part.
std::string LogUrl(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return LogSafe(url, 256);
  const auto hostStart = scheme + 3;
  const auto at = url.find('@', hostStart);
  const auto slash = url.find('/', hostStart);
  if (at == std::string::npos || (slash != std::string::npos && at > slash)) return LogSafe(url, 256);
  return LogSafe(url.substr(0, hostStart) + url.substr(at + 1), 256);
}

std::string Counters(const Stream& s) {
  return "(rx " + std::to_string(s.Rx()) + " B, tx " + std::to_string(s.Tx()) + " B, drops " +
         std::to_string(s.Drops()) + ")";
}

}  // namespace

struct Client::Impl {
  ClientConfig config;
  std::shared_ptr<common::Clock> clock;
  std::string logUrl;
  std::atomic<bool> connected{false};

  void Log(const std::string& line) const {
    if (config.log) config.log(line);
  }

  common::Error Once(std::stop_token stop);
  void DialLoop(std::stop_token stop);
};

Client::Client(ClientConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->clock = impl_->config.clock ? impl_->config.clock : common::RealClock();
  impl_->logUrl = LogUrl(impl_->config.url);
}

Client::~Client() = default;

bool Client::Connected() const { return impl_->connected.load(); }
const ClientConfig& Client::Config() const { return impl_->config; }

void Client::Run(std::stop_token stop) {
  auto& c = impl_->config;
  if (c.force || !c.proxy) {
    // Without a proxy nothing can attach: each attempt ends with "no proxy entry".
    impl_->DialLoop(stop);
    return;
  }
  auto unwatch = c.proxy->WatchPath(c.peerGUID);
  std::jthread task;
  while (impl_->clock->SleepFor(kPathPoll, stop)) {
    const bool want = c.proxy->PathWantsStream(c.peerGUID);
    if (want && !task.joinable()) {
      impl_->Log("tls tunnel " + impl_->logUrl + ": UDP to " + c.peerGUID + " does not answer, dialing");
      task = common::StartTask("tls leg", [impl = impl_.get()](std::stop_token st) { impl->DialLoop(st); });
    } else if (!want && task.joinable()) {
      task.request_stop();
      task.join();
      impl_->Log("tls tunnel " + impl_->logUrl + ": leg back on UDP, stream closed");
    }
  }
  if (task.joinable()) {
    task.request_stop();
    task.join();
  }
  if (unwatch) unwatch();
}

void Client::Impl::DialLoop(std::stop_token stop) {
  common::Duration backoff = kFirstBackoff;
  while (!stop.stop_requested()) {
    const auto start = clock->Now();
    auto err = Once(stop);
    if (stop.stop_requested()) return;
    const auto delay = clock->Now() - start > kLongConnection ? kFirstBackoff : backoff;
    backoff = std::min<common::Duration>(delay * 2, kMaxBackoff);
    Log("tls tunnel " + logUrl + ": " + err.Message() + ", redial in " + connproxy::DurationText(delay));
    if (!clock->SleepFor(delay, stop)) return;
  }
}

common::Error Client::Impl::Once(std::stop_token stop) {
  auto url = netwk::SplitWsUrl(config.url);
  if (!url.ok()) return url.error().Wrap("dial");
  netwk::WsDialFunc dial = config.netDial;
  if (url->scheme == "ws") {
    // The hello travels in the clear on a ws leg: never off this host.
    if (!IsLoopbackHost(url->host))
      return common::Error("dial: plain ws only to a loopback host", common::ErrorKind::kDenied);
    dial = [inner = config.netDial](const std::string& host,
                                    const std::string& port) -> common::Result<std::vector<std::string>> {
      auto targets = inner ? inner(host, port) : netwk::DialTargets("tcp4", netwk::JoinHostPort(host, port));
      if (!targets.ok()) return targets;
      std::vector<std::string> loopback;
      for (const auto& t : *targets) {
        std::string h, p;
        if (netwk::SplitHostPort(t, h, p) && IsLoopbackHost(h)) loopback.push_back(t);
      }
      if (loopback.empty()) return common::Error("plain ws only to a loopback address", common::ErrorKind::kDenied);
      return loopback;
    };
  }

  auto activity = std::make_shared<Activity>(*clock);
  netwk::WsDialOptions o;
  o.url = config.url;
  o.dialTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.dialTimeout);
  o.readLimit = kReadLimit;
  o.dial = std::move(dial);
  o.onControl = [activity](netwk::WsControl, std::string_view) { activity->Touch(); };
  auto dialed = netwk::DialWebSocket(o);
  if (!dialed.ok()) return dialed.error().Wrap("dial");
  std::shared_ptr<netwk::WsConnection> ws = std::move(*dialed);
  StopWatcher watcher(stop, ws);

  auto fail = [&](const common::Error& e, const Deadline& d) {
    ws->Close(netwk::kWsCloseNone);
    return d.Passed() ? common::Error("auth: i/o timeout", common::ErrorKind::kTimeout) : e.Wrap("auth");
  };
  // One deadline for the exchange: the hello is small enough never to wait for room.
  std::string reply;
  {
    Deadline d(*clock, ws, kIoLimit);
    Hello hello{config.nodeID, config.token, std::nullopt};
    if (!config.privateKey.empty() && !config.peerPublicKey.empty()) {
      auto proof = MakeLegProof(config.privateKey, config.peerPublicKey, config.nodeID, clock->Now());
      if (proof.ok()) hello.proof = std::move(*proof);
      else if (config.logDebug) config.logDebug("tls tunnel " + logUrl + ": no proof in the hello: " + proof.error().Message());
    }
    auto st = ws->WriteText(EncodeHello(hello));
    if (!st.ok()) return fail(st.error(), d);
    auto m = ws->Read();
    if (!m.ok()) return fail(m.error(), d);
    reply = std::move(m->data);
  }
  if (reply != "ok") {
    ws->Close(netwk::kWsCloseNone);
    return common::Error("auth refused: " + LogSafe(reply, 256), common::ErrorKind::kDenied);
  }

  auto stream = std::make_shared<Stream>(ws, clock, activity);
  connected = true;
  Log("tls tunnel " + logUrl + ": connected, carrying the leg to " + config.peerGUID);
  const auto mode = config.force ? connproxy::StreamMode::kAlways : connproxy::StreamMode::kPathDecides;
  auto attach = [this, mode](std::shared_ptr<connproxy::PacketStream> s)
      -> common::Result<std::shared_ptr<connproxy::StreamLink>> {
    auto link = config.proxy ? config.proxy->AttachStream(config.peerGUID, std::move(s), mode) : nullptr;
    if (!link) return common::Error("no proxy entry for " + config.peerGUID, common::ErrorKind::kNotExist);
    return link;
  };
  auto err = stream->Run(stop, attach, true);
  Log("tls tunnel " + logUrl + ": closed, leg on UDP only " + Counters(*stream));
  connected = false;
  ws->Close(netwk::kWsCloseNone);
  return err;
}

}  // namespace lumarest::tlstunnel
