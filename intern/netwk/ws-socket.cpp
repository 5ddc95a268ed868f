#include "intern/netwk/ws-socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <random>
#include <thread>

#include "intern/common/task.h"
#include "intern/netwk/dial.h"
#include "intern/netwk/ws-frame.h"
#include "intern/netwk/ws-served.h"

namespace lumarest::netwk::wssock {

namespace {

using SteadyClock = std::chrono::steady_clock;
// How often a blocked call looks at Abort; the peer's bytes wake it at once.
constexpr std::chrono::milliseconds kSlice{50};
constexpr std::chrono::milliseconds kCloseLimit{1000};
constexpr std::size_t kResponseHeadLimit = 16384;

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
int LastError() { return WSAGetLastError(); }
bool WouldBlock(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS; }
bool Refused(int e) { return e == WSAECONNREFUSED; }
bool Reset(int e) { return e == WSAECONNRESET || e == WSAECONNABORTED || e == WSAESHUTDOWN || e == WSAENOTCONN; }
void CloseSocket(Socket s) { ::closesocket(s); }
bool SetNonBlocking(Socket s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}
void EnsureWinsock() {
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
}
constexpr int kShutSend = SD_SEND;
constexpr int kShutBoth = SD_BOTH;
constexpr int kSendFlags = 0;
// 1 ready, 0 not yet, -1 error. select reports a failed connect in the exception set, which
// WSAPoll does not on every Windows release.
int WaitReady(Socket s, bool write, std::chrono::milliseconds limit) {
  fd_set rs, ws, es;
  FD_ZERO(&rs);
  FD_ZERO(&ws);
  FD_ZERO(&es);
  FD_SET(s, write ? &ws : &rs);
  FD_SET(s, &es);
  timeval tv{static_cast<long>(limit.count() / 1000), static_cast<long>((limit.count() % 1000) * 1000)};
  const int n = ::select(0, &rs, &ws, &es, &tv);
  if (n < 0) return -1;
  return n > 0 ? 1 : 0;
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
int LastError() { return errno; }
bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS || e == EINTR; }
bool Refused(int e) { return e == ECONNREFUSED; }
bool Reset(int e) { return e == ECONNRESET || e == EPIPE || e == ENOTCONN || e == ECONNABORTED; }
void CloseSocket(Socket s) { ::close(s); }
bool SetNonBlocking(Socket s) {
  const int flags = ::fcntl(s, F_GETFL, 0);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
void EnsureWinsock() {}
constexpr int kShutSend = SHUT_WR;
constexpr int kShutBoth = SHUT_RDWR;
constexpr int kSendFlags = MSG_NOSIGNAL;
int WaitReady(Socket s, bool write, std::chrono::milliseconds limit) {
  pollfd p{s, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  const int n = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (n < 0) return errno == EINTR ? 0 : -1;
  return n > 0 ? 1 : 0;
}
#endif

std::string ErrorText(int e) {
#ifdef _WIN32
  return "error " + std::to_string(e);
#else
  return std::strerror(e);
#endif
}

std::string PeerText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  return JoinHostPort(host, std::to_string(port));
}

bool ParseAddress(const std::string& ipPort, sockaddr_storage& out, socklen_t& len) {
  std::string host, port;
  if (!SplitHostPort(ipPort, host, port) || port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const int p = std::stoi(port);
  if (p <= 0 || p > 65535) return false;
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(p));
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(p));
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// A non-blocking socket whose waits come back every slice to look for an Abort. The socket
// is closed only by the destructor, so no other thread can meet a reused descriptor.
class TcpStream : public Stream {
 public:
  explicit TcpStream(Socket s) : s_(s) {}
  ~TcpStream() override { CloseSocket(s_); }

  common::Result<std::size_t> Read(char* buffer, std::size_t size, Deadline deadline) override {
    while (true) {
      if (aborted_.load()) return Aborted();
      const auto n = ::recv(s_, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      const int e = LastError();
      if (!WouldBlock(e)) return Failure(e, "read");
      if (auto st = Wait(false, deadline); !st.ok()) return st.error();
    }
  }

  common::Status Write(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      if (aborted_.load()) return Aborted();
      const auto n = ::send(s_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)), kSendFlags);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      const int e = LastError();
      if (!WouldBlock(e)) return Failure(e, "write");
      if (auto st = Wait(true, deadline); !st.ok()) return st;
    }
    return {};
  }

  void ShutdownSend() override { ::shutdown(s_, kShutSend); }

  void Abort() override {
    aborted_ = true;
    ::shutdown(s_, kShutBoth);
  }

 private:
  static common::Error Aborted() { return common::Error("connection closed", common::ErrorKind::kClosed); }

  static common::Error Failure(int e, const char* step) {
    return common::Error(std::string(step) + ": " + ErrorText(e),
                         Reset(e) ? common::ErrorKind::kClosed : common::ErrorKind::kOther);
  }

  common::Status Wait(bool write, Deadline deadline) {
    while (true) {
      if (aborted_.load()) return Aborted();
      const auto now = SteadyClock::now();
      if (now >= deadline) return common::Error("i/o timeout", common::ErrorKind::kTimeout);
      const auto left = deadline == kNoDeadline ? kSlice
                                                : std::min<std::chrono::milliseconds>(
                                                      kSlice, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
      const int r = WaitReady(s_, write, left);
      if (r < 0) return Failure(LastError(), "wait");
      if (r > 0) return {};
    }
  }

  const Socket s_;
  std::atomic<bool> aborted_{false};
};

common::Error ClosedError() { return common::Error("websocket: closed", common::ErrorKind::kClosed); }

class StreamConnection : public WsConnection {
 public:
  StreamConnection(std::unique_ptr<Stream> stream, bool client, std::size_t readLimit, WsControlCallback onControl,
                   std::string remote, std::string leftover)
      : s_(std::move(stream)),
        client_(client),
        rx_(!client, readLimit),
        onControl_(std::move(onControl)),
        remote_(std::move(remote)),
        rng_(std::random_device{}()) {
    rx_.Feed(leftover);
  }

  ~StreamConnection() override { Close(kWsCloseNormal, {}); }

  void OnMessageBegun(std::function<void()> fn) override {
    std::lock_guard lock(infoMu_);
    onBegun_ = std::move(fn);
  }

  common::Result<WsMessage> Read() override {
    std::lock_guard reading(readMu_);
    readerThread_ = std::this_thread::get_id();
    struct Clear {
      std::atomic<std::thread::id>& id;
      ~Clear() { id = std::thread::id(); }
    } clear{readerThread_};
    if (ended_.load()) return ClosedError();
    return ReadLocked(kNoDeadline);
  }

  common::Status WriteText(std::string_view data) override { return Send(kWsOpText, data); }
  common::Status WriteBinary(std::string_view data) override { return Send(kWsOpBinary, data); }
  // The frames in one write, so that TLS puts them into few records.
  common::Status WriteBinaryBatch(std::span<const std::string> messages) override {
    std::lock_guard writing(writeMu_);
    if (closing_.load() || ended_.load()) return ClosedError();
    std::string wire;
    for (const auto& m : messages) wire += Frame(kWsOpBinary, m);
    return WriteLocked(wire);
  }
  common::Status Ping(std::string_view payload) override {
    if (payload.size() > 125) return common::Error("ping payload too long", common::ErrorKind::kInvalid);
    return Send(kWsOpPing, payload);
  }

  void Close(int code, std::string_view reason) override {
    if (closing_.exchange(true)) return;
    bool sent = false;
    if (!ended_.load() && writeMu_.try_lock()) {
      sent = s_->Write(Frame(kWsOpClose, WsClosePayload(IsValidWsCloseCode(code) ? code : kWsCloseNormal, reason)),
                       SteadyClock::now() + kCloseLimit)
                 .ok();
      writeMu_.unlock();
    }
    if (sent) {
      // The peer answers with its own close: a blocked reader sees it, or we read it here.
      const auto deadline = SteadyClock::now() + kCloseLimit;
      if (readerThread_.load() == std::this_thread::get_id()) {
        // Called from a control callback inside Read: that Read finds the answer.
      } else if (readMu_.try_lock()) {
        while (!ended_.load() && SteadyClock::now() < deadline) {
          auto m = ReadLocked(deadline);
          if (!m.ok()) break;
        }
        readMu_.unlock();
      } else {
        std::unique_lock lock(infoMu_);
        endedCv_.wait_until(lock, deadline, [&] { return ended_.load(); });
      }
    }
    End();
  }

  int CloseCode() const override {
    std::lock_guard lock(infoMu_);
    return peerCode_;
  }
  std::string CloseReason() const override {
    std::lock_guard lock(infoMu_);
    return peerReason_;
  }
  std::string RemoteAddress() const override { return remote_; }

  // Shutdown's close: a close frame if the writer is free, then the end, without waiting.
  void CloseNow(int code) {
    if (closing_.exchange(true)) return;
    if (!ended_.load() && writeMu_.try_lock()) {
      (void)s_->Write(Frame(kWsOpClose, WsClosePayload(code, {})), SteadyClock::now() + std::chrono::milliseconds(200));
      writeMu_.unlock();
    }
    s_->ShutdownSend();
    End();
  }

 private:
  std::string Frame(std::uint8_t opcode, std::string_view payload) {
    if (!client_) return EncodeWsFrame(opcode, payload, std::nullopt);
    std::array<std::uint8_t, 4> mask;
    const auto r = rng_();
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(r >> (8 * i));
    return EncodeWsFrame(opcode, payload, mask);
  }

  common::Status Send(std::uint8_t opcode, std::string_view payload) {
    std::lock_guard writing(writeMu_);
    if (closing_.load() || ended_.load()) return ClosedError();
    return WriteLocked(Frame(opcode, payload));
  }

  // With writeMu_ held.
  common::Status WriteLocked(std::string_view wire) {
    auto st = s_->Write(wire, kNoDeadline);
    if (st.ok()) return st;
    if (closing_.load() || ended_.load() || st.error().Is(common::ErrorKind::kClosed)) return ClosedError();
    return st.error().Wrap("websocket");
  }

  void End() {
    s_->Abort();
    {
      std::lock_guard lock(infoMu_);
      ended_ = true;
    }
    endedCv_.notify_all();
  }

  // With readMu_ held.
  common::Result<WsMessage> ReadLocked(Deadline deadline) {
    char buf[16384];
    while (true) {
      auto step = rx_.Next();
      if (step.error) {
        const int code = step.error->closeCode;
        if (!closing_.exchange(true) && writeMu_.try_lock()) {
          (void)s_->Write(Frame(kWsOpClose, WsClosePayload(code, {})), SteadyClock::now() + kCloseLimit);
          writeMu_.unlock();
        }
        s_->ShutdownSend();
        End();
        if (code == kWsCloseTooBig) return common::Error("message too big", common::ErrorKind::kInvalid);
        return common::Error("websocket: " + step.error->what);
      }
      if (step.event) {
        auto& e = *step.event;
        switch (e.kind) {
          case WsReceiver::Event::kMessage:
            begunReported_ = false;
            return std::move(e.message);
          // Once a close has begun, control frames are drained unreported, as Beast does: the
          // close may come from a destructor whose owner has already torn down what the
          // callback uses.
          case WsReceiver::Event::kPing: {
            if (closing_.load()) continue;
            {
              std::lock_guard writing(writeMu_);
              if (!closing_.load()) (void)s_->Write(Frame(kWsOpPong, e.payload), SteadyClock::now() + kCloseLimit);
            }
            if (onControl_ && !closing_.load()) onControl_(WsControl::kPing, e.payload);
            continue;
          }
          case WsReceiver::Event::kPong:
            if (onControl_ && !closing_.load()) onControl_(WsControl::kPong, e.payload);
            continue;
          case WsReceiver::Event::kClose: {
            {
              std::lock_guard lock(infoMu_);
              peerCode_ = e.closeCode;
              peerReason_ = e.closeReason;
            }
            // The peer began: answer with its code, as the closing handshake asks.
            if (!closing_.exchange(true)) {
              std::lock_guard writing(writeMu_);
              (void)s_->Write(Frame(kWsOpClose, WsClosePayload(e.closeCode == 1005 ? kWsCloseNone : e.closeCode, {})),
                              SteadyClock::now() + kCloseLimit);
            }
            s_->ShutdownSend();
            End();
            return ClosedError();
          }
        }
      }
      if (rx_.InMessage() && !begunReported_) {
        begunReported_ = true;
        std::function<void()> begun;
        {
          std::lock_guard lock(infoMu_);
          begun = onBegun_;
        }
        if (begun) begun();
      }
      auto n = s_->Read(buf, sizeof buf, deadline);
      if (!n.ok() || *n == 0) {
        End();
        if (!n.ok() && !closing_.load() && !n.error().Is(common::ErrorKind::kClosed)) return n.error().Wrap("websocket");
        return ClosedError();
      }
      rx_.Feed(std::string_view(buf, *n));
    }
  }

  std::unique_ptr<Stream> s_;
  const bool client_;
  WsReceiver rx_;  // under readMu_
  bool begunReported_ = false;  // under readMu_
  std::function<void()> onBegun_;  // under infoMu_
  WsControlCallback onControl_;
  const std::string remote_;
  std::mutex readMu_;
  std::mutex writeMu_;
  std::mt19937 rng_;  // under writeMu_
  std::atomic<std::thread::id> readerThread_{};
  std::atomic<bool> closing_{false};
  std::atomic<bool> ended_{false};
  mutable std::mutex infoMu_;
  std::condition_variable endedCv_;
  int peerCode_ = kWsCloseNone;
  std::string peerReason_;
};

// Reads one head (and what came after it) within the limit and the deadline.
common::Result<std::pair<std::string, std::size_t>> ReadHead(Stream& s, std::size_t limit, Deadline deadline) {
  std::string got;
  char buf[4096];
  while (true) {
    auto end = FindHeadEnd(got, limit);
    if (!end.ok()) return end.error();
    if (*end) return std::pair<std::string, std::size_t>{std::move(got), *end};
    auto n = s.Read(buf, sizeof buf, deadline);
    if (!n.ok()) return n.error();
    if (*n == 0) return common::Error("connection closed before the head ended", common::ErrorKind::kClosed);
    got.append(buf, *n);
  }
}

using wsserved::Slot;
using ServedConnection = wsserved::ServedConnection<StreamConnection>;

class SocketServer : public WsServer {
 public:
  SocketServer(WsServerOptions options, WsHandler handler, TlsServerWrap tls)
      : options_(std::move(options)), handler_(std::move(handler)), tls_(std::move(tls)) {}
  ~SocketServer() override {
    Shutdown();
    if (listener_ != kNoSocket) CloseSocket(listener_);
  }

  common::Status Start() {
    EnsureWinsock();
    sockaddr_storage addr;
    socklen_t len = 0;
    if (options_.port < 0 || options_.port > 65535 ||
        !ParseAddress(JoinHostPort(options_.address, std::to_string(options_.port == 0 ? 1 : options_.port)), addr, len))
      return common::Error("listen: bad address " + options_.address, common::ErrorKind::kInvalid);
    if (options_.port == 0) {
      if (addr.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&addr)->sin_port = 0;
      else reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = 0;
    }
    listener_ = ::socket(addr.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (listener_ == kNoSocket) return common::Error("listen: " + ErrorText(LastError()));
#ifndef _WIN32
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 128) != 0 ||
        !SetNonBlocking(listener_))
      return common::Error("listen tcp " + PeerText(addr) + ": " + ErrorText(LastError()));
    sockaddr_storage bound;
    socklen_t blen = sizeof bound;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &blen);
    port_ = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return {};
  }

  int Port() const override { return port_; }

  void Shutdown() override {
    if (stopped_.exchange(true)) return;
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ != kNoSocket) {
      CloseSocket(listener_);
      listener_ = kNoSocket;
    }
    std::vector<std::shared_ptr<Slot>> slots;
    {
      std::lock_guard lock(mu_);
      slots.assign(slots_.begin(), slots_.end());
    }
    for (auto& s : slots) s->Abort();
    tasks_.Stop();
  }

 private:
  void AcceptLoop() {
    while (!stopped_.load()) {
      if (WaitReady(listener_, false, kSlice) <= 0) continue;
      sockaddr_storage peer;
      socklen_t plen = sizeof peer;
      Socket s = ::accept(listener_, reinterpret_cast<sockaddr*>(&peer), &plen);
      if (s == kNoSocket) continue;
      auto stream = std::make_unique<TcpStream>(s);
      if (!SetNonBlocking(s)) continue;
      int one = 1;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      auto slot = std::make_shared<Slot>();
      const std::string remote = PeerText(peer);
      std::string port;
      if (!SplitHostPort(remote, slot->source, port)) slot->source = remote;
      {
        std::lock_guard lock(mu_);
        // Past the bounds the connection is dropped unread.
        if (!wsserved::RoomFor(slots_, slot->source, options_)) continue;
        slots_.push_back(slot);
      }
      auto shared = std::make_shared<std::unique_ptr<TcpStream>>(std::move(stream));
      if (!tasks_.Start("ws connection", [this, slot, shared, remote](std::stop_token) {
            Serve(std::move(*shared), slot, remote);
            std::lock_guard lock(mu_);
            slots_.remove(slot);
          })) {
        std::lock_guard lock(mu_);
        slots_.remove(slot);
      }
    }
  }

  void Serve(std::unique_ptr<TcpStream> tcp, const std::shared_ptr<Slot>& slot, const std::string& remote) {
    auto* raw = tcp.get();
    // Outlives the slot's hold on raw: a TLS layer owns the socket from here on.
    std::unique_ptr<Stream> stream = std::move(tcp);
    if (!slot->SetAbort([raw] { raw->Abort(); })) return;
    struct Unset {
      Slot* slot;
      ~Unset() {
        if (slot) slot->SetAbort(nullptr);
      }
    } unset{slot.get()};
    const auto deadline = SteadyClock::now() + options_.headerTimeout;
    if (tls_) {
      auto tls = tls_(std::move(stream));
      auto st = tls->Handshake(deadline);
      stream = std::move(tls);
      if (!st.ok()) return;
    }
    auto head = ReadHead(*stream, options_.maxHeaderBytes, deadline);
    if (!head.ok()) {
      if (head.error().Is(common::ErrorKind::kInvalid)) Refuse(*stream, 431, "request header too large");
      return;
    }
    auto parsed = ParseRequestHead(std::string_view(head->first).substr(0, head->second));
    // A client sends nothing more until it has the answer.
    if (!parsed.ok() || head->first.size() != head->second) return Refuse(*stream, 400, "bad request");
    WsServerRequest req;
    req.remoteAddress = remote;
    std::string key;
    if (auto refusal = DecideWsUpgrade(options_, *parsed, req, key)) return Refuse(*stream, refusal->first, refusal->second);
    if (!stream->Write(WsUpgradeResponseText(key), deadline).ok()) return;
    unset.slot = nullptr;
    slot->upgraded.store(true);
    auto conn = std::make_unique<StreamConnection>(std::move(stream), false, options_.readLimit, options_.onControl,
                                                   remote, std::string());
    handler_(req, std::make_unique<ServedConnection>(std::move(conn), slot,
                                                     [](StreamConnection& c) { c.CloseNow(kWsCloseGoingAway); }));
  }

  void Refuse(Stream& s, int status, std::string_view body) {
    const auto deadline = SteadyClock::now() + std::min<std::chrono::milliseconds>(options_.headerTimeout, kCloseLimit);
    if (!s.Write(HttpRefusalText(status, body), deadline).ok()) return;
    // Unread input at close would reset the connection and could take the answer with it.
    s.ShutdownSend();
    char sink[4096];
    for (std::size_t dropped = 0; dropped < (64u << 10);) {
      auto n = s.Read(sink, sizeof sink, deadline);
      if (!n.ok() || *n == 0) break;
      dropped += *n;
    }
  }

  const WsServerOptions options_;
  const WsHandler handler_;
  const TlsServerWrap tls_;
  Socket listener_ = kNoSocket;
  int port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::list<std::shared_ptr<Slot>> slots_;
  common::TaskGroup tasks_;
};

}  // namespace

common::Result<std::unique_ptr<Stream>> ConnectTcp(const std::string& ipPort, Deadline deadline) {
  EnsureWinsock();
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!ParseAddress(ipPort, addr, len)) return common::Error("dial tcp " + ipPort + ": not an address", common::ErrorKind::kInvalid);
  Socket s = ::socket(addr.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) return common::Error("dial tcp " + ipPort + ": " + ErrorText(LastError()));
  auto stream = std::make_unique<TcpStream>(s);
  if (!SetNonBlocking(s)) return common::Error("dial tcp " + ipPort + ": " + ErrorText(LastError()));
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    const int e = LastError();
    if (!WouldBlock(e))
      return common::Error("dial tcp " + ipPort + ": " + ErrorText(e), Refused(e) ? common::ErrorKind::kRefused : common::ErrorKind::kOther);
    while (true) {
      const auto now = SteadyClock::now();
      if (now >= deadline) return common::Error("dial tcp " + ipPort + ": i/o timeout", common::ErrorKind::kTimeout);
      const int r = WaitReady(s, true, std::min<std::chrono::milliseconds>(kSlice, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
      if (r < 0) return common::Error("dial tcp " + ipPort + ": " + ErrorText(LastError()));
      if (r > 0) break;
    }
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &elen);
    if (err != 0)
      return common::Error("dial tcp " + ipPort + ": " + ErrorText(err), Refused(err) ? common::ErrorKind::kRefused : common::ErrorKind::kOther);
  }
  return std::unique_ptr<Stream>(std::move(stream));
}

std::unique_ptr<WsConnection> NewStreamConnection(std::unique_ptr<Stream> stream, bool client, std::size_t readLimit,
                                                  WsControlCallback onControl, std::string remote, std::string leftover) {
  return std::make_unique<StreamConnection>(std::move(stream), client, readLimit, std::move(onControl), std::move(remote),
                                            std::move(leftover));
}

common::Result<std::unique_ptr<WsConnection>> Dial(const WsDialOptions& options, const TlsClientWrap& tls) {
  auto url = SplitWsUrl(options.url);
  if (!url) return url.error();
  if (url->scheme == "wss" && !tls) return common::Error("wss is not available in this build", common::ErrorKind::kInvalid);
  const auto deadline = SteadyClock::now() + options.dialTimeout;
  const bool serverDial = !options.dial;
  auto targets = serverDial ? DialTargets("tcp4", JoinHostPort(url->host, url->port)) : options.dial(url->host, url->port);
  if (!targets) return targets.error();
  common::Error lastErr("no address for " + url->host, common::ErrorKind::kNotExist);
  std::unique_ptr<Stream> stream;
  std::string remote;
  for (const auto& t : *targets) {
    if (serverDial) BypassDialControl("tcp4", t);
    auto s = ConnectTcp(t, deadline);
    if (s.ok()) {
      stream = std::move(*s);
      remote = t;
      break;
    }
    lastErr = s.error();
    if (lastErr.Is(common::ErrorKind::kTimeout)) break;
  }
  if (!stream) return lastErr;
  if (url->scheme == "wss") {
    auto wrapped = tls(std::move(stream), url->host, deadline);
    if (!wrapped.ok()) return wrapped.error().Wrap("tls handshake");
    stream = std::move(*wrapped);
  }
  const std::string key = NewWsKey();
  if (auto st = stream->Write(WsUpgradeRequestText(WsHostField(*url), url->target, key, options.headers), deadline); !st.ok())
    return st.error().Wrap("websocket handshake");
  auto head = ReadHead(*stream, kResponseHeadLimit, deadline);
  if (!head.ok()) return head.error().Wrap("websocket handshake");
  auto parsed = ParseResponseHead(std::string_view(head->first).substr(0, head->second));
  if (!parsed.ok()) return parsed.error().Wrap("websocket handshake");
  if (auto st = CheckWsUpgradeResponse(*parsed, key); !st.ok()) return st.error();
  return NewStreamConnection(std::move(stream), true, options.readLimit, options.onControl, remote,
                             head->first.substr(head->second));
}

common::Result<std::unique_ptr<WsServer>> Serve(const WsServerOptions& options, WsHandler handler) {
  return ServeTls(options, std::move(handler), nullptr);
}

common::Result<std::unique_ptr<WsServer>> ServeTls(const WsServerOptions& options, WsHandler handler, TlsServerWrap tls) {
  if (!handler) return common::Error("listen: no handler", common::ErrorKind::kInvalid);
  if (options.certificate && !tls)
    return common::Error("listen: TLS serving is not available in this build", common::ErrorKind::kInvalid);
  if (!options.certificate) tls = nullptr;
  auto server = std::make_unique<SocketServer>(options, std::move(handler), std::move(tls));
  auto st = server->Start();
  if (!st.ok()) return st.error();
  return std::unique_ptr<WsServer>(std::move(server));
}

}  // namespace lumarest::netwk::wssock
