#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "intern/platform/tcp-stream.h"
#include "intern/platform/wide.h"

namespace lumarest::platform {
namespace {

using common::Error;
using common::ErrorKind;

constexpr Deadline kNever = Deadline::max();

void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}

Error IoError(std::string_view what, int err) {
  if (err == WSAETIMEDOUT) return Error(fmt::format("{}: i/o timeout", what), ErrorKind::kTimeout);
  const ErrorKind kind = err == WSAECONNREFUSED                                        ? ErrorKind::kRefused
                         : err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAESHUTDOWN ? ErrorKind::kClosed
                                                                                        : ErrorKind::kOther;
  return Error(fmt::format("{}: {}", what, SystemMessage(static_cast<DWORD>(err))), kind);
}

// Waits until the socket is readable (or writable); false with WSAETIMEDOUT at the deadline, or
// the socket's error.
bool WaitFor(SOCKET s, bool write, Deadline deadline, int& err) {
  for (;;) {
    fd_set set, except;
    FD_ZERO(&set);
    FD_ZERO(&except);
    FD_SET(s, &set);
    FD_SET(s, &except);
    timeval tv{};
    timeval* wait = nullptr;
    if (deadline != kNever) {
      auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()).count();
      left = std::clamp<long long>(left, 0, 1LL << 40);
      tv.tv_sec = static_cast<long>(left / 1000000);
      tv.tv_usec = static_cast<long>(left % 1000000);
      wait = &tv;
    }
    const int n = ::select(0, write ? nullptr : &set, write ? &set : nullptr, &except, wait);
    if (n == 0) {
      err = WSAETIMEDOUT;
      return false;
    }
    if (n < 0) {
      err = WSAGetLastError();
      return false;
    }
    if (FD_ISSET(s, &except)) {
      int soErr = 0;
      int len = sizeof soErr;
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
      err = soErr ? soErr : WSAECONNREFUSED;
      return false;
    }
    return true;
  }
}

class WindowsStream : public TcpStream {
 public:
  explicit WindowsStream(SOCKET s) : s_(s) {
    u_long nb = 1;
    ioctlsocket(s_, FIONBIO, &nb);
  }
  ~WindowsStream() override { closesocket(s_); }

  void SetDeadline(Deadline deadline) override { deadline_ = deadline; }

  common::Result<std::size_t> Read(char* out, std::size_t n) override {
    const int want = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
    for (;;) {
      const int got = ::recv(s_, out, want, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return IoError("read", err);
      if (!WaitFor(s_, false, deadline_, err)) return IoError("read", err);
    }
  }

  common::Status WriteAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      const int put = ::send(s_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)), 0);
      if (put >= 0) {
        bytes.remove_prefix(static_cast<std::size_t>(put));
        continue;
      }
      int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return IoError("write", err);
      if (!WaitFor(s_, true, deadline_, err)) return IoError("write", err);
    }
    return common::Ok();
  }

 private:
  SOCKET s_;
  Deadline deadline_ = kNever;
};

class WindowsListener : public TcpListener {
 public:
  WindowsListener(SOCKET s, std::uint16_t port) : s_(s), port_(port) {}
  ~WindowsListener() override { closesocket(s_); }
  std::uint16_t Port() const override { return port_; }

  common::Result<std::unique_ptr<TcpStream>> Accept(std::chrono::milliseconds timeout) override {
    const Deadline deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const SOCKET c = ::accept(s_, nullptr, nullptr);
      if (c != INVALID_SOCKET) return std::unique_ptr<TcpStream>(new WindowsStream(c));
      int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return IoError("accept", err);
      if (!WaitFor(s_, false, deadline, err)) return IoError("accept", err);
    }
  }

 private:
  SOCKET s_;
  std::uint16_t port_;
};

}  // namespace

common::Result<std::unique_ptr<TcpStream>> TcpConnect(const std::string& ip, std::uint16_t port,
                                                      std::chrono::milliseconds timeout) {
  StartWinsock();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1)
    return Error(fmt::format("dial tcp4 {}:{}: not an IPv4 address", ip, port), ErrorKind::kInvalid);
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return Error(fmt::format("socket: {}", SystemMessage(WSAGetLastError())));
  auto stream = std::make_unique<WindowsStream>(s);
  const std::string what = fmt::format("dial tcp4 {}:{}", ip, port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return IoError(what, err);
    if (!WaitFor(s, true, std::chrono::steady_clock::now() + timeout, err)) return IoError(what, err);
    int soErr = 0;
    int len = sizeof soErr;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
    if (soErr != 0) return IoError(what, soErr);
  }
  return std::unique_ptr<TcpStream>(std::move(stream));
}

common::Result<std::unique_ptr<TcpListener>> ListenTcpLoopback() {
  StartWinsock();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return Error(fmt::format("socket: {}", SystemMessage(WSAGetLastError())));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const int err = WSAGetLastError();
    closesocket(s);
    return IoError("listen", err);
  }
  u_long nb = 1;
  ioctlsocket(s, FIONBIO, &nb);
  return std::unique_ptr<TcpListener>(new WindowsListener(s, ntohs(a.sin_port)));
}

}  // namespace lumarest::platform
