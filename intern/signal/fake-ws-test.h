#pragma once
// An in-memory WebSocket pair and a dial that hands the far end to a test, for the client and
// the supervisor's tests.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "intern/netwk/ws.h"
#include "intern/signal/client.h"

namespace lumarest::signal::testing {

// Polls a condition in real time (the code under test runs on its own threads).
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

class FakeEnd;

// What both ends share: one lock for the pair.
struct FakeLink {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<netwk::WsMessage> inbox[2];
  bool closed = false;
  int closeCode[2] = {netwk::kWsCloseNone, netwk::kWsCloseNone};  // code seen by side i
  netwk::WsControlCallback onControl[2];
  int pings[2] = {0, 0};  // pings received by side i
  bool holdWrites[2] = {false, false};
  int blockedWriters[2] = {0, 0};
  int blockedReaders[2] = {0, 0};
  bool autoPong = true;  // side 1 (the hub) answers pings
  std::function<void()> onBegun[2];  // side i's reader learns that a message has begun
};

class FakeEnd : public netwk::WsConnection {
 public:
  FakeEnd(std::shared_ptr<FakeLink> link, int side) : link_(std::move(link)), side_(side) {}
  ~FakeEnd() override { Close(netwk::kWsCloseNone); }

  common::Result<netwk::WsMessage> Read() override {
    std::unique_lock lock(link_->mu);
    ++link_->blockedReaders[side_];
    link_->cv.notify_all();
    link_->cv.wait(lock, [&] { return !link_->inbox[side_].empty() || link_->closed; });
    --link_->blockedReaders[side_];
    if (!link_->inbox[side_].empty()) {
      auto m = std::move(link_->inbox[side_].front());
      link_->inbox[side_].pop_front();
      return m;
    }
    return common::Error("websocket: close", common::ErrorKind::kClosed);
  }
  common::Status WriteText(std::string_view data) override { return write(netwk::WsMessage{netwk::WsMessageType::kText, std::string(data)}); }
  common::Status WriteBinary(std::string_view data) override {
    return write(netwk::WsMessage{netwk::WsMessageType::kBinary, std::string(data)});
  }
  common::Status Ping(std::string_view payload) override {
    netwk::WsControlCallback pong;
    {
      std::unique_lock lock(link_->mu);
      if (link_->closed) return common::Error("websocket: close sent", common::ErrorKind::kClosed);
      if (link_->autoPong) pong = link_->onControl[side_];
    }
    // The pong is in before the hub counts the ping, so a test that saw the count sees its effect.
    if (pong) pong(netwk::WsControl::kPong, payload);
    std::unique_lock lock(link_->mu);
    ++link_->pings[1 - side_];
    link_->cv.notify_all();
    return {};
  }
  void Close(int code = netwk::kWsCloseNormal, std::string_view = {}) override {
    std::lock_guard lock(link_->mu);
    if (link_->closed) return;
    link_->closed = true;
    link_->closeCode[1 - side_] = code;
    link_->cv.notify_all();
  }
  int CloseCode() const override {
    std::lock_guard lock(link_->mu);
    return link_->closeCode[side_];
  }
  std::string CloseReason() const override { return {}; }
  std::string RemoteAddress() const override { return "127.0.0.1:1"; }
  void OnMessageBegun(std::function<void()> fn) override {
    std::lock_guard lock(link_->mu);
    link_->onBegun[side_] = std::move(fn);
  }

 private:
  common::Status write(netwk::WsMessage m) {
    std::unique_lock lock(link_->mu);
    ++link_->blockedWriters[side_];
    link_->cv.notify_all();
    link_->cv.wait(lock, [&] { return !link_->holdWrites[side_] || link_->closed; });
    --link_->blockedWriters[side_];
    if (link_->closed) return common::Error("websocket: close sent", common::ErrorKind::kClosed);
    link_->inbox[1 - side_].push_back(std::move(m));
    link_->cv.notify_all();
    return {};
  }
  std::shared_ptr<FakeLink> link_;
  int side_;
};

// The hub's side of one connection.
class HubConn {
 public:
  explicit HubConn(std::shared_ptr<FakeLink> link) : link_(link), end_(std::make_unique<FakeEnd>(link, 1)) {}
  netwk::WsConnection& Conn() { return *end_; }
  // The next frame from the agent, waiting up to the limit.
  std::optional<std::string> Next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(link_->mu);
    if (!link_->cv.wait_for(lock, limit, [&] { return !link_->inbox[1].empty(); })) return std::nullopt;
    auto m = std::move(link_->inbox[1].front());
    link_->inbox[1].pop_front();
    lock.unlock();
    // Lets the writer finish its write (and drop its deadline) before the test moves the clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return m.data;
  }
  void SendText(const std::string& text) { (void)end_->WriteText(text); }
  void Send(const Message& m) { SendText(*EncodeEnvelope(m)); }
  void CloseWith(int code) { end_->Close(code); }
  // The first fragment of a message that never ends.
  void BeginMessage() {
    std::function<void()> begun;
    {
      std::lock_guard lock(link_->mu);
      begun = link_->onBegun[0];
    }
    if (begun) begun();
  }
  // A pong the agent did not ask for.
  void SendPong() {
    netwk::WsControlCallback control;
    {
      std::lock_guard lock(link_->mu);
      control = link_->onControl[0];
    }
    if (control) control(netwk::WsControl::kPong, {});
  }
  int Pings() {
    std::lock_guard lock(link_->mu);
    return link_->pings[1];
  }
  void SetAutoPong(bool on) {
    std::lock_guard lock(link_->mu);
    link_->autoPong = on;
  }
  void HoldAgentWrites(bool hold) {
    std::lock_guard lock(link_->mu);
    link_->holdWrites[0] = hold;
    link_->cv.notify_all();
  }
  int BlockedAgentReaders() {
    std::lock_guard lock(link_->mu);
    return link_->blockedReaders[0];
  }
  int BlockedAgentWriters() {
    std::lock_guard lock(link_->mu);
    return link_->blockedWriters[0];
  }
  bool Closed() {
    std::lock_guard lock(link_->mu);
    return link_->closed;
  }

 private:
  std::shared_ptr<FakeLink> link_;
  std::unique_ptr<FakeEnd> end_;
};

// A dial whose connections a test takes one by one; a scripted failure refuses the next dials.
class FakeDialer {
 public:
  DialFunc Func() {
    return [this](const netwk::WsDialOptions& o) -> common::Result<std::unique_ptr<netwk::WsConnection>> {
      std::lock_guard lock(mu_);
      dials_.push_back(o);
      if (refuse_) return common::Error("dial tcp 127.0.0.1:1: connect: connection refused", common::ErrorKind::kRefused);
      auto link = std::make_shared<FakeLink>();
      link->onControl[0] = o.onControl;
      pending_.push_back(std::make_shared<HubConn>(link));
      cv_.notify_all();
      return std::unique_ptr<netwk::WsConnection>(new FakeEnd(link, 0));
    };
  }
  void Refuse(bool on) {
    std::lock_guard lock(mu_);
    refuse_ = on;
  }
  // The hub's end of the next connection dialled.
  std::shared_ptr<HubConn> Accept(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !pending_.empty(); })) return nullptr;
    auto c = pending_.front();
    pending_.pop_front();
    return c;
  }
  std::size_t Dials() {
    std::lock_guard lock(mu_);
    return dials_.size();
  }
  netwk::WsDialOptions Dial(std::size_t i) {
    std::lock_guard lock(mu_);
    return dials_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool refuse_ = false;
  std::vector<netwk::WsDialOptions> dials_;
  std::deque<std::shared_ptr<HubConn>> pending_;
};

// A hub that answers the authentication and then serves frames to the test.
inline void AnswerAuth(HubConn& hub, const std::string& payload = R"({"auth":"ok"})") {
  auto first = hub.Next();
  ASSERT_TRUE(first.has_value());
  hub.Send(Message{.from = "hub.system", .to = "x", .payload = payload});
}

// Log lines written meanwhile.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  bool Has(const std::string& part);
  std::vector<std::string> Lines();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace lumarest::signal::testing
