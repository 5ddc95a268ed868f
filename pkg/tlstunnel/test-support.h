#pragma once
// Fakes for the tunnel's tests: a proxy (StreamHost) that keeps its attachments in a map, a
// WebSocket connection driven by the test, a plain ws server with a scripted answer to the
// hello, and a log that can be waited on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "intern/common/clock.h"
#include "intern/netwk/ws.h"
#include "pkg/connproxy/stream.h"
#include "pkg/tlstunnel/tlstunnel.h"

namespace lumarest::tlstunnel::testing {

using namespace std::chrono_literals;

// Polls cond until it holds or the (real) timeout passes.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class LogSink {
 public:
  LogFunc Func() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(const std::string& part) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  bool WaitFor(const std::string& part, int times = 1, std::chrono::milliseconds timeout = 5000ms) const {
    return WaitUntil([&] { return Count(part) >= times; }, timeout);
  }
  std::string All() const {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class FakeHost;

// A link to one "entry" generation of a GUID.
class FakeLink : public connproxy::StreamLink, public std::enable_shared_from_this<FakeLink> {
 public:
  FakeLink(FakeHost* host, std::string guid, std::shared_ptr<connproxy::PacketStream> stream, connproxy::StreamMode mode,
           int generation)
      : host_(host), guid_(std::move(guid)), stream_(std::move(stream)), mode_(mode), generation_(generation) {}
  void Deliver(std::span<const std::uint8_t> datagram) override;
  void Detach() override;
  std::shared_ptr<connproxy::StreamLink> Reattach() override;

  const std::shared_ptr<connproxy::PacketStream>& Stream() const { return stream_; }
  connproxy::StreamMode Mode() const { return mode_; }
  int Generation() const { return generation_; }

 private:
  FakeHost* host_;
  std::string guid_;
  std::shared_ptr<connproxy::PacketStream> stream_;
  connproxy::StreamMode mode_;
  int generation_;
};

class FakeHost : public connproxy::StreamHost {
 public:
  struct Delivered {
    std::string guid;
    std::string data;
    int generation;
  };

  void Register(const std::string& guid) {
    std::lock_guard lock(mu_);
    generation_[guid] += 1;
  }
  void Unregister(const std::string& guid) {
    std::lock_guard lock(mu_);
    generation_.erase(guid);
    attached_.erase(guid);
  }
  // The GUID's entry is made anew (registered at another endpoint): its stream is not carried over.
  void Reregister(const std::string& guid) {
    std::lock_guard lock(mu_);
    generation_[guid] += 1;
    attached_.erase(guid);
  }
  void SetWants(bool w) { wants_ = w; }

  std::shared_ptr<connproxy::StreamLink> AttachStream(const std::string& guid, std::shared_ptr<connproxy::PacketStream> stream,
                                                      connproxy::StreamMode mode) override {
    std::lock_guard lock(mu_);
    if (guid.empty() || !stream || !generation_.count(guid)) return nullptr;
    auto link = std::make_shared<FakeLink>(this, guid, std::move(stream), mode, generation_[guid]);
    attached_[guid] = link;
    ++attaches_;
    return link;
  }
  bool HasRegisteredGUID(const std::string& guid) const override {
    std::lock_guard lock(mu_);
    return !guid.empty() && generation_.count(guid);
  }
  std::function<void()> WatchPath(const std::string& guid) override {
    std::lock_guard lock(mu_);
    watched_.insert(guid);
    return [this, guid] {
      std::lock_guard l(mu_);
      watched_.erase(guid);
      ++unwatches_;
    };
  }
  bool PathWantsStream(const std::string& guid) const override {
    std::lock_guard lock(mu_);
    return wants_.load() && watched_.count(guid);
  }
  std::pair<bool, common::TimePoint> StreamPath(const std::string& guid) const override {
    std::lock_guard lock(mu_);
    return {attached_.count(guid) > 0, {}};
  }

  std::shared_ptr<FakeLink> Attached(const std::string& guid) const {
    std::lock_guard lock(mu_);
    auto it = attached_.find(guid);
    return it == attached_.end() ? nullptr : it->second;
  }
  int Attaches() const {
    std::lock_guard lock(mu_);
    return attaches_;
  }
  int Unwatches() const {
    std::lock_guard lock(mu_);
    return unwatches_;
  }
  bool Watched(const std::string& guid) const {
    std::lock_guard lock(mu_);
    return watched_.count(guid) > 0;
  }
  std::vector<Delivered> Deliveries() const {
    std::lock_guard lock(mu_);
    return delivered_;
  }

 private:
  friend class FakeLink;
  mutable std::mutex mu_;
  std::map<std::string, int> generation_;
  std::map<std::string, std::shared_ptr<FakeLink>> attached_;
  std::set<std::string> watched_;
  std::vector<Delivered> delivered_;
  std::atomic<bool> wants_{false};
  int attaches_ = 0;
  int unwatches_ = 0;
};

inline void FakeLink::Deliver(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 4) return;
  std::lock_guard lock(host_->mu_);
  host_->delivered_.push_back({guid_, std::string(datagram.begin(), datagram.end()), generation_});
}

inline void FakeLink::Detach() {
  std::lock_guard lock(host_->mu_);
  auto it = host_->attached_.find(guid_);
  if (it != host_->attached_.end() && it->second.get() == this) host_->attached_.erase(it);
}

inline std::shared_ptr<connproxy::StreamLink> FakeLink::Reattach() {
  int current;
  {
    std::lock_guard lock(host_->mu_);
    auto g = host_->generation_.find(guid_);
    if (g == host_->generation_.end()) {
      current = -1;
    } else {
      current = g->second;
      if (current == generation_) {
        auto it = host_->attached_.find(guid_);
        if (it != host_->attached_.end() && it->second.get() == this) return shared_from_this();
        return nullptr;
      }
    }
  }
  Detach();
  if (current < 0) return nullptr;
  return host_->AttachStream(guid_, stream_, mode_);
}

// A WebSocket connection the test feeds and watches.
class FakeWs : public netwk::WsConnection {
 public:
  void Push(netwk::WsMessage m) {
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(m));
    cv_.notify_all();
  }
  void HoldWrites(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  int Pings() const {
    std::lock_guard lock(mu_);
    return pings_;
  }
  bool Writing() const {
    std::lock_guard lock(mu_);
    return writing_;
  }
  std::vector<std::string> Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }

  common::Result<netwk::WsMessage> Read() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !inbox_.empty(); });
    if (!inbox_.empty()) {
      auto m = std::move(inbox_.front());
      inbox_.pop_front();
      return m;
    }
    return common::Error("websocket: closed", common::ErrorKind::kClosed);
  }
  common::Status WriteText(std::string_view) override { return {}; }
  common::Status WriteBinary(std::string_view data) override {
    std::unique_lock lock(mu_);
    writing_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || !hold_; });
    writing_ = false;
    if (closed_) return common::Error("websocket: closed", common::ErrorKind::kClosed);
    written_.emplace_back(data);
    return {};
  }
  common::Status Ping(std::string_view) override {
    std::lock_guard lock(mu_);
    if (closed_) return common::Error("websocket: closed", common::ErrorKind::kClosed);
    ++pings_;
    return {};
  }
  void Close(int, std::string_view) override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  int CloseCode() const override { return netwk::kWsCloseNone; }
  std::string CloseReason() const override { return {}; }
  std::string RemoteAddress() const override { return "127.0.0.1:1"; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<netwk::WsMessage> inbox_;
  std::vector<std::string> written_;
  bool hold_ = false, writing_ = false, closed_ = false;
  int pings_ = 0;
};

// A plain ws server on 127.0.0.1 path "/t" that records each connection's first message and
// answers it with reply(n) (n counts connections from 0); an empty answer closes at once.
// After "ok" the connection is held: read on (answering pings) unless silent is set.
class ScriptedServer {
 public:
  std::function<std::string(int)> reply = [](int) { return std::string("ok"); };
  std::atomic<bool> silent{false};

  ScriptedServer() {
    netwk::WsServerOptions o;
    o.path = "/t";
    o.readLimit = 1 << 20;
    o.onControl = [this](netwk::WsControl kind, std::string_view payload) {
      std::lock_guard lock(mu_);
      controls_.emplace_back(kind, std::string(payload));
    };
    auto s = netwk::StartWsServer(o, [this](const netwk::WsServerRequest&, std::unique_ptr<netwk::WsConnection> c) {
      Handle(std::shared_ptr<netwk::WsConnection>(std::move(c)));
    });
    if (!s.ok()) ADD_FAILURE() << s.error().Message();
    else server_ = std::move(*s);
  }
  ~ScriptedServer() {
    {
      std::lock_guard lock(mu_);
      release_ = true;
    }
    cv_.notify_all();
    if (server_) server_->Shutdown();
    // The held connections close here, while what the control callback records into exists.
    std::vector<std::shared_ptr<netwk::WsConnection>> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    held.clear();
  }

  int Port() const { return server_ ? server_->Port() : 0; }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(Port()) + "/t"; }

  std::vector<netwk::WsMessage> Hellos() const {
    std::lock_guard lock(mu_);
    return hellos_;
  }
  int Connections() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(hellos_.size());
  }
  std::shared_ptr<netwk::WsConnection> Held(std::size_t i) const {
    std::lock_guard lock(mu_);
    return i < held_.size() ? held_[i] : nullptr;
  }
  // What held connections sent after the hello.
  std::vector<netwk::WsMessage> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  int Pings() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(controls_.begin(), controls_.end(), [](const auto& c) {
      return c.first == netwk::WsControl::kPing && c.second.empty();
    }));
  }
  // Ends every held connection's handler.
  void Release() {
    std::vector<std::shared_ptr<netwk::WsConnection>> held;
    {
      std::lock_guard lock(mu_);
      release_ = true;
      held = held_;
    }
    cv_.notify_all();
    for (auto& h : held) h->Close(netwk::kWsCloseNone, {});
  }

 private:
  void Handle(std::shared_ptr<netwk::WsConnection> c) {
    auto first = c->Read();
    int n;
    {
      std::lock_guard lock(mu_);
      n = static_cast<int>(hellos_.size());
      hellos_.push_back(first.ok() ? *first : netwk::WsMessage{netwk::WsMessageType::kBinary, "<read failed>"});
    }
    cv_.notify_all();
    if (!first.ok()) return;
    const auto answer = reply(n);
    if (answer.empty()) return;
    (void)c->WriteText(answer);
    if (answer != "ok") return;
    {
      std::lock_guard lock(mu_);
      held_.push_back(c);
    }
    if (!silent.load()) {
      for (;;) {
        auto m = c->Read();
        if (!m.ok()) return;
        std::lock_guard lock(mu_);
        received_.push_back(std::move(*m));
      }
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return release_; });
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<netwk::WsMessage> hellos_;
  std::vector<std::shared_ptr<netwk::WsConnection>> held_;
  std::vector<netwk::WsMessage> received_;
  std::vector<std::pair<netwk::WsControl, std::string>> controls_;
  bool release_ = false;
  std::unique_ptr<netwk::WsServer> server_;
};

// Every dial goes to 127.0.0.1 at the port.
inline netwk::WsDialFunc Loopback(int port) {
  return [port](const std::string&, const std::string&) -> common::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1:" + std::to_string(port)};
  };
}

}  // namespace lumarest::tlstunnel::testing
