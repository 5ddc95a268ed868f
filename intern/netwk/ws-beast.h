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

#include <atomic>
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

  common::Result<WsMessage> Read() override {
    if (closed_.load()) return ClosedError();
    std::promise<std::pair<beast::error_code, bool>> done;
    beast::flat_buffer buffer;
    asio::post(*ioc_, [&] {
      if (torn_) return done.set_value({asio::error::operation_aborted, false});
      ws_->async_read(buffer, [&](beast::error_code ec, std::size_t) { done.set_value({ec, ws_->got_text()}); });
    });
    auto [ec, text] = done.get_future().get();
    if (!ec) {
      auto d = buffer.data();
      return WsMessage{text ? WsMessageType::kText : WsMessageType::kBinary,
                       std::string(static_cast<const char*>(d.data()), d.size())};
    }
    if (ec == websocket::error::message_too_big || ec == beast::http::error::buffer_overflow) {
      closed_ = true;
      (void)StartClose(kWsCloseTooBig, {});
      return common::Error("message too big", common::ErrorKind::kInvalid);
    }
    // A peer that closes and goes at once can fail our answer; its close frame still counts.
    const auto& r = ws_->reason();
    if (ec == websocket::error::closed || r.code != websocket::close_code::none) {
      std::lock_guard lock(mu_);
      peerCode_ = r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code);
      peerReason_ = std::string(r.reason.data(), r.reason.size());
      closed_ = true;
      return ClosedError();
    }
    closed_ = true;
    if (localClose_.load()) return ClosedError();
    return ErrorFromCode(ec, "read");
  }

  common::Status WriteText(std::string_view data) override { return Write(data, true); }
  common::Status WriteBinary(std::string_view data) override { return Write(data, false); }

  common::Status Ping(std::string_view payload) override {
    if (payload.size() > 125) return common::Error("ping payload too long", common::ErrorKind::kInvalid);
    std::lock_guard writer(writeMu_);
    if (closed_.load() || localClose_.load()) return ClosedError();
    std::promise<beast::error_code> done;
    asio::post(*ioc_, [&] {
      if (torn_) return done.set_value(asio::error::operation_aborted);
      writing_ = true;
      ws_->async_ping(websocket::ping_data(beast::string_view(payload.data(), payload.size())),
                      [&](beast::error_code ec) {
                        writing_ = false;
                        done.set_value(ec);
                      });
    });
    auto ec = done.get_future().get();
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
      if (writing_ || !ws_->is_open() || code == kWsCloseNone) {
        Teardown();
        return gone->set_value();
      }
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
      ws_->async_close(cr, [this, gone](beast::error_code) {
        Teardown();
        gone->set_value();
      });
    });
    std::lock_guard lock(mu_);
    return closedFuture_;
  }

 private:
  static common::Error ClosedError() { return common::Error("websocket: closed", common::ErrorKind::kClosed); }

  common::Status Write(std::string_view data, bool text) {
    std::lock_guard writer(writeMu_);
    if (closed_.load() || localClose_.load()) return ClosedError();
    std::promise<beast::error_code> done;
    asio::post(*ioc_, [&] {
      if (torn_) return done.set_value(asio::error::operation_aborted);
      writing_ = true;
      ws_->text(text);
      ws_->async_write(asio::buffer(data.data(), data.size()), [&](beast::error_code ec, std::size_t) {
        writing_ = false;
        done.set_value(ec);
      });
    });
    auto ec = done.get_future().get();
    if (!ec) return {};
    if (localClose_.load() || ec == websocket::error::closed) return ClosedError();
    return ErrorFromCode(ec, "write");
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
  }

  std::shared_ptr<void> keep_;  // what the stream points into (a TLS context)
  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<Stream> ws_;
  const std::string remote_;
  WsControlCallback onControl_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_;
  std::mutex writeMu_;
  mutable std::mutex mu_;
  int peerCode_ = kWsCloseNone;
  std::string peerReason_;
  std::optional<std::shared_future<void>> closedFuture_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> localClose_{false};
  // I/O thread only.
  bool writing_ = false;
  bool torn_ = false;
  std::optional<asio::steady_timer> timer_;
};

}  // namespace lumarest::netwk::wsbeast
