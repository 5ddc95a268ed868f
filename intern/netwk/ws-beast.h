#pragma once
// Private to ws-client-linux.cpp and ws-server-linux.cpp: one open Beast WebSocket behind
// WsConnection. Each connection runs its own I/O context on an owned thread, so that blocking
// calls from several threads and a Close from any of them meet on one executor.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <condition_variable>
#include <span>
#include <vector>
#include <future>
#include <mutex>
#include <thread>

#include "intern/netwk/ws-frame.h"
#include "intern/netwk/ws.h"

namespace lumarest::netwk::wsbeast {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr std::chrono::milliseconds kCloseLimit{1000};

inline common::Error ErrorFromCode(const beast::error_code& ec, const std::string& step) {
  auto kind = common::ErrorKind::kOther;
  if (ec == beast::error::timeout || ec == asio::error::timed_out) kind = common::ErrorKind::kTimeout;
  else if (ec == asio::error::connection_refused) kind = common::ErrorKind::kRefused;
  else if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == websocket::error::closed ||
           ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    kind = common::ErrorKind::kClosed;
  return common::Error(step + ": " + ec.message(), kind);
}

// Stream is websocket::stream<beast::tcp_stream> or websocket::stream<beast::ssl_stream<...>>.
// The io context must outlive the connection: it is the caller's, moved in with the stream.
template <typename Stream>
class Connection : public WsConnection {
 public:
  Connection(std::unique_ptr<asio::io_context> ioc, std::unique_ptr<Stream> ws, std::size_t readLimit,
             WsControlCallback onControl, std::string remote, std::shared_ptr<void> keep = nullptr)
      : keep_(std::move(keep)),
        ioc_(std::move(ioc)),
        ws_(std::move(ws)),
        remote_(std::move(remote)),
        onControl_(std::move(onControl)) {
    beast::get_lowest_layer(*ws_).expires_never();
    // No timers of the stream's own: deadlines are the caller's, and the close is bounded here.
    ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_->read_message_max(readLimit);
    ws_->auto_fragment(false);
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (!onControl_ || kind == websocket::frame_type::close) return;
      onControl_(kind == websocket::frame_type::ping ? WsControl::kPing : WsControl::kPong,
                 std::string_view(payload.data(), payload.size()));
    });
    work_.emplace(asio::make_work_guard(*ioc_));
    io_ = std::thread([this] { ioc_->run(); });
  }

  ~Connection() override {
    StartClose(kWsCloseNormal, {});
    asio::post(*ioc_, [this] { work_.reset(); });
    io_.join();
    // Handlers the run left behind reference this object: drop them before it goes.
    timer_.reset();
    ws_.reset();
    ioc_.reset();
  }

  void OnMessageBegun(std::function<void()> fn) override {
    std::lock_guard lock(begunMu_);
    onBegun_ = std::move(fn);
  }

  common::Result<WsMessage> Read() override {
    WsMessage m;
    auto n = Take(&m, 1);
    if (!n.ok()) return n.error();
    return m;
  }

  common::Result<std::size_t> ReadBatch(std::vector<WsMessage>& out) override { return Take(out.data(), out.size()); }

  common::Status WriteText(std::string_view data) override { return Write(data, true); }
  common::Status WriteBinary(std::string_view data) override { return Write(data, false); }

  // One hand-off to the I/O thread for the lot, which writes them back to back.
  common::Status WriteBinaryBatch(std::span<const std::string> messages) override {
    if (messages.empty()) return {};
    std::lock_guard writer(writeMu_);
    if (closed_.load() || localClose_.load()) return ClosedError();
    writeDone_.Reset();
    asio::post(*ioc_, [this, messages] {
      if (torn_ || closeBegun_) return writeDone_.Set(asio::error::operation_aborted);
      writing_ = true;
      ws_->binary(true);
      // Corked, the batch leaves in full segments: fewer for the far end to take in.
      if (messages.size() > 1) Cork(true);
      WriteFrom(messages, 0);
    });
    auto ec = writeDone_.Wait();
    if (!ec) return {};
    if (localClose_.load() || ec == websocket::error::closed) return ClosedError();
    return ErrorFromCode(ec, "write");
  }

  common::Status Ping(std::string_view payload) override {
    if (payload.size() > 125) return common::Error("ping payload too long", common::ErrorKind::kInvalid);
    std::lock_guard writer(writeMu_);
    if (closed_.load() || localClose_.load()) return ClosedError();
    writeDone_.Reset();
    asio::post(*ioc_, [&] {
      if (torn_ || closeBegun_) return writeDone_.Set(asio::error::operation_aborted);
      writing_ = true;
      ws_->async_ping(websocket::ping_data(beast::string_view(payload.data(), payload.size())),
                      [this](beast::error_code ec) { WriteEnded(ec); });
    });
    auto ec = writeDone_.Wait();
    if (!ec) return {};
    if (localClose_.load()) return ClosedError();
    return ErrorFromCode(ec, "ping");
  }

  void Close(int code, std::string_view reason) override {
    auto finished = StartClose(code, reason);
    // From a control callback the I/O thread itself asks: it cannot wait for itself.
    if (finished && !ioc_->get_executor().running_in_this_thread()) finished->wait();
  }

  int CloseCode() const override {
    std::lock_guard lock(mu_);
    return peerCode_;
  }
  std::string CloseReason() const override {
    std::lock_guard lock(mu_);
    return peerReason_;
  }
  std::string RemoteAddress() const override { return remote_; }

  // Starts the closing handshake without waiting; the future is ready once the socket is gone.
  // Later calls get nothing: one close per connection.
  std::optional<std::shared_future<void>> StartClose(int code, std::string_view reason) {
    bool expected = false;
    if (!localClose_.compare_exchange_strong(expected, true)) {
      std::lock_guard lock(mu_);
      return closedFuture_;
    }
    auto gone = std::make_shared<std::promise<void>>();
    {
      std::lock_guard lock(mu_);
      closedFuture_ = gone->get_future().share();
    }
    asio::post(*ioc_, [this, gone, code, reason = std::string(reason)] {
      if (torn_) return gone->set_value();
      closeBegun_ = true;
      if (!ws_->is_open() || code == kWsCloseNone) {
        Teardown();
        return gone->set_value();
      }
      // The limit covers a write still under way as well as the peer's answer.
      timer_.emplace(*ioc_);
      timer_->expires_after(kCloseLimit);
      timer_->async_wait([this](beast::error_code ec) {
        if (!ec) Teardown();
      });
      // The same cut as on the wire: 123 bytes at most, whole characters.
      const auto wire = WsClosePayload(IsValidWsCloseCode(code) ? code : kWsCloseNormal, reason);
      websocket::close_reason cr;
      cr.code = static_cast<std::uint16_t>((std::uint8_t(wire[0]) << 8) | std::uint8_t(wire[1]));
      cr.reason.assign(wire.data() + 2, wire.size() - 2);
      // One write at a time: a close frame waits for the write before it (whose completion can
      // still be queued after the peer has its bytes).
      if (writing_) {
        pendingClose_.emplace(PendingClose{std::move(cr), std::move(gone)});
        return;
      }
      SendClose(cr, gone);
    });
    std::lock_guard lock(mu_);
    return closedFuture_;
  }

 private:
  static common::Error ClosedError() { return common::Error("websocket: closed", common::ErrorKind::kClosed); }

  common::Status Write(std::string_view data, bool text) {
    std::lock_guard writer(writeMu_);
    if (closed_.load() || localClose_.load()) return ClosedError();
    writeDone_.Reset();
    asio::post(*ioc_, [&] {
      if (torn_ || closeBegun_) return writeDone_.Set(asio::error::operation_aborted);
      writing_ = true;
      ws_->text(text);
      ws_->async_write(asio::buffer(data.data(), data.size()),
                       [this](beast::error_code ec, std::size_t) { WriteEnded(ec); });
    });
    auto ec = writeDone_.Wait();
    if (!ec) return {};
    if (localClose_.load() || ec == websocket::error::closed) return ClosedError();
    return ErrorFromCode(ec, "write");
  }

  struct PendingClose {
    websocket::close_reason reason;
    std::shared_ptr<std::promise<void>> gone;
  };

  // On the I/O thread.
  void SendClose(const websocket::close_reason& cr, std::shared_ptr<std::promise<void>> gone) {
    if (torn_) return gone->set_value();
    ws_->async_close(cr, [this, gone](beast::error_code) {
      Teardown();
      gone->set_value();
    });
  }

  // On the I/O thread: a write, batch or ping has finished.
  void WriteEnded(beast::error_code ec) {
    writing_ = false;
    writeDone_.Set(ec);
    if (pendingClose_) {
      auto p = std::move(*pendingClose_);
      pendingClose_.reset();
      SendClose(p.reason, std::move(p.gone));
    }
  }

  // On the I/O thread: ends every pending operation with an error.
  void Teardown() {
    if (torn_) return;
    torn_ = true;
    if (timer_) timer_->cancel();
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(*ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    // A read under way ends with the socket; a paused one has nobody to end it.
    if (!readPending_) FinishRead(asio::error::operation_aborted);
  }

  // On the I/O thread: the next message of the read-ahead.
  void ReadNext() {
    if (torn_) return FinishRead(asio::error::operation_aborted);
    readPending_ = true;
    // Part by part, so that a message still coming is seen (the whole message's deadline is the
    // reader's); Beast's own whole-message read does the same reads.
    ws_->async_read_some(rdBuf_, 0, [this](beast::error_code ec, std::size_t) {
      readPending_ = false;
      if (ec) return FinishRead(ec);
      if (!ws_->is_message_done()) {
        if (!midMessage_) {
          midMessage_ = true;
          std::function<void()> begun;
          {
            std::lock_guard lock(begunMu_);
            begun = onBegun_;
          }
          if (begun) begun();
        }
        return ReadNext();
      }
      midMessage_ = false;
      const auto d = rdBuf_.data();
      bool more = false;
      {
        std::lock_guard lock(rxMu_);
        auto& slot = ring_[(head_ + count_) % kAheadMessages];
        slot.type = ws_->got_text() ? WsMessageType::kText : WsMessageType::kBinary;
        slot.data.assign(static_cast<const char*>(d.data()), d.size());
        ++count_;
        queuedBytes_ += d.size();
        more = count_ < kAheadMessages && queuedBytes_ < kAheadBytes;
        paused_ = !more;
      }
      rdBuf_.consume(rdBuf_.size());
      rxCv_.notify_one();
      if (more) ReadNext();
    });
  }

  // On the I/O thread: no message follows; Take hands out what is queued, then this.
  void FinishRead(beast::error_code ec) {
    common::Error err = ClosedError();
    if (ec == websocket::error::message_too_big || ec == beast::http::error::buffer_overflow) {
      closed_ = true;
      (void)StartClose(kWsCloseTooBig, {});
      err = common::Error("message too big", common::ErrorKind::kInvalid);
    } else {
      // A peer that closes and goes at once can fail our answer; its close frame still counts.
      const auto& r = ws_->reason();
      if (ec == websocket::error::closed || r.code != websocket::close_code::none) {
        std::lock_guard lock(mu_);
        peerCode_ = r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code);
        peerReason_ = std::string(r.reason.data(), r.reason.size());
      } else if (!localClose_.load()) {
        err = ErrorFromCode(ec, "read");
      }
      closed_ = true;
    }
    {
      std::lock_guard lock(rxMu_);
      if (rxDone_) return;
      rxDone_ = true;
      rxErr_ = std::move(err);
    }
    rxCv_.notify_all();
  }

  // Up to max queued messages into out (their strings swapped, not copied), after waiting for
  // the first; the read-ahead starts with the first call and resumes once half is taken.
  common::Result<std::size_t> Take(WsMessage* out, std::size_t max) {
    if (max == 0) return std::size_t{0};
    std::unique_lock lock(rxMu_);
    if (!started_) {
      started_ = true;
      asio::post(*ioc_, [this] { ReadNext(); });
    }
    rxCv_.wait(lock, [&] { return count_ > 0 || rxDone_; });
    std::size_t n = 0;
    for (; n < max && count_ > 0; ++n, --count_, head_ = (head_ + 1) % kAheadMessages) {
      auto& slot = ring_[head_];
      out[n].type = slot.type;
      out[n].data.swap(slot.data);
      queuedBytes_ -= out[n].data.size();
      // The slot keeps the caller's old buffer for the next message, unless it is a big one.
      if (slot.data.capacity() > kKeepCapacity) std::string().swap(slot.data);
    }
    if (n > 0) {
      if (paused_ && !rxDone_ && count_ <= kAheadMessages / 2 && queuedBytes_ <= kAheadBytes / 2) {
        paused_ = false;
        asio::post(*ioc_, [this] { ReadNext(); });
      }
      return n;
    }
    auto err = rxErr_;
    rxErr_ = ClosedError();
    return err;
  }

  // On the I/O thread: one message after another without leaving it.
  void WriteFrom(std::span<const std::string> messages, std::size_t i) {
    ws_->async_write(asio::buffer(messages[i].data(), messages[i].size()),
                     [this, messages, i](beast::error_code ec, std::size_t) {
                       if (ec || i + 1 == messages.size()) {
                         if (messages.size() > 1) Cork(false);
                         return WriteEnded(ec);
                       }
                       WriteFrom(messages, i + 1);
                     });
  }

  void Cork(bool on) {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(*ws_).socket();
    if (sock.is_open()) sock.set_option(asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_CORK>(on), ignored);
  }

  // The writer's wait for its operation on the I/O thread (no allocation per write).
  class Waiter {
   public:
    void Reset() {
      std::lock_guard lock(mu_);
      done_ = false;
    }
    void Set(beast::error_code ec) {
      {
        std::lock_guard lock(mu_);
        ec_ = ec;
        done_ = true;
      }
      cv_.notify_one();
    }
    beast::error_code Wait() {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return done_; });
      return ec_;
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    beast::error_code ec_;
  };

  std::shared_ptr<void> keep_;  // what the stream points into (a TLS context)
  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<Stream> ws_;
  const std::string remote_;
  WsControlCallback onControl_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_;
  std::mutex writeMu_;
  Waiter writeDone_;  // under writeMu_
  mutable std::mutex mu_;
  int peerCode_ = kWsCloseNone;
  std::string peerReason_;
  std::optional<std::shared_future<void>> closedFuture_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> localClose_{false};
  // I/O thread only.
  bool writing_ = false;
  bool closeBegun_ = false;
  bool torn_ = false;
  std::optional<PendingClose> pendingClose_;
  std::optional<asio::steady_timer> timer_;
  beast::flat_buffer rdBuf_;
  bool readPending_ = false;
  bool midMessage_ = false;  // I/O thread: part of a message is in
  std::mutex begunMu_;
  std::function<void()> onBegun_;  // under begunMu_

  // The read-ahead: messages received and not yet taken, in a ring whose strings are reused.
  static constexpr std::size_t kAheadMessages = 256;
  static constexpr std::size_t kAheadBytes = 1 << 20;
  static constexpr std::size_t kKeepCapacity = 16384;
  std::mutex rxMu_;
  std::condition_variable rxCv_;
  std::vector<WsMessage> ring_ = std::vector<WsMessage>(kAheadMessages);
  std::size_t head_ = 0, count_ = 0, queuedBytes_ = 0;
  bool started_ = false, paused_ = false, rxDone_ = false;
  common::Error rxErr_ = ClosedError();
};

}  // namespace lumarest::netwk::wsbeast
