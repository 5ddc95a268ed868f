#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "intern/platform/udp.h"
#include "intern/platform/wide.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace lumarest::platform {

using common::Error;
using common::ErrorKind;

namespace {

void EnsureWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

sockaddr_in ToSockaddr(const UdpAddr& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(a.ip);
  sa.sin_port = htons(a.port);
  return sa;
}

UdpAddr FromSockaddr(const sockaddr_in& sa) { return UdpAddr{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)}; }

ErrorKind KindOf(int err) {
  switch (err) {
    case WSAENOTSOCK:
    case WSAESHUTDOWN:
    case WSAEINTR:
    case WSAEBADF:
      return ErrorKind::kClosed;
    case WSAECONNREFUSED:
      return ErrorKind::kRefused;
    case WSAETIMEDOUT:
      return ErrorKind::kTimeout;
    case WSAEACCES:
      return ErrorKind::kDenied;
    case WSAEADDRINUSE:
      return ErrorKind::kExists;
    default:
      return ErrorKind::kOther;
  }
}

bool SplitHostPort(std::string_view text, std::string& host, std::uint16_t& port) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  host.assign(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto p = text.substr(colon + 1);
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

SOCKET AsSocket(std::intptr_t h) { return static_cast<SOCKET>(h); }

}  // namespace

common::Result<std::string> ReverseResolve4(std::uint32_t ip) {
  EnsureWinsock();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  wchar_t host[NI_MAXHOST];
  const int rc = GetNameInfoW(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, NI_MAXHOST, nullptr, 0,
                              NI_NAMEREQD);
  if (rc != 0)
    return Error("lookup " + UdpAddr{ip, 0}.IPString() + ": " + SystemMessage(static_cast<DWORD>(rc)), ErrorKind::kNotExist);
  return Narrow(std::wstring(host));
}

common::Result<UdpAddr> ResolveUdp4(std::string_view hostPort) {
  std::string host;
  std::uint16_t port = 0;
  if (!SplitHostPort(hostPort, host, port))
    return Error("address " + std::string(hostPort) + ": missing port in address", ErrorKind::kInvalid);
  if (host.empty()) return UdpAddr{0, port};
  if (auto a = UdpAddr::Parse(hostPort)) return *a;
  EnsureWinsock();
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  ADDRINFOW* res = nullptr;
  int rc = GetAddrInfoW(Widen(host).c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    return Error("lookup " + host + ": " + (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA ? std::string("no such host")
                                                                                           : SystemMessage(rc)),
                 ErrorKind::kNotExist);
  }
  UdpAddr out = FromSockaddr(*reinterpret_cast<sockaddr_in*>(res->ai_addr));
  FreeAddrInfoW(res);
  out.port = port;
  return out;
}

Error UdpSocket::Failure(const std::string& step, int code) const {
  if (Closed() || KindOf(code) == ErrorKind::kClosed)
    return Error(step + ": " + std::string(kClosedSocketText), ErrorKind::kClosed);
  return Error(step + ": " + SystemMessage(static_cast<DWORD>(code)), KindOf(code));
}

common::Result<std::shared_ptr<UdpSocket>> UdpSocket::Listen(const std::string& address, const UdpOptions& options) {
  EnsureWinsock();
  std::string host;
  std::uint16_t port = 0;
  if (!SplitHostPort(address, host, port))
    return Error("listen udp4 " + address + ": missing port in address", ErrorKind::kInvalid);
  UdpAddr bindAddr{0, port};
  if (!host.empty()) {
    auto a = UdpAddr::Parse(address);
    if (!a) return Error("listen udp4 " + address + ": not an IPv4 address", ErrorKind::kInvalid);
    bindAddr = *a;
  }
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT | WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) {
    int err = WSAGetLastError();
    return Error("listen udp4 " + address + ": socket: " + SystemMessage(static_cast<DWORD>(err)), KindOf(err));
  }
  std::shared_ptr<UdpSocket> sock(new UdpSocket());
  sock->handle_.store(static_cast<std::intptr_t>(s));
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!wake) return Error("listen udp4 " + address + ": event: " + SystemMessage(GetLastError()));
  sock->wake_.store(reinterpret_cast<std::intptr_t>(wake));
  sock->listenText_ = address;
  // Without this, an ICMP port-unreachable for an earlier send fails the next receive.
  BOOL off = FALSE;
  DWORD ret = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
  if (options.shareAddress) {
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  }
  if (options.recvBufferBytes > 0)
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&options.recvBufferBytes),
               sizeof options.recvBufferBytes);
  if (options.sendBufferBytes > 0)
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&options.sendBufferBytes),
               sizeof options.sendBufferBytes);
  if (options.control) {
    auto st = options.control("udp4", address, static_cast<std::intptr_t>(s));
    if (!st.ok()) return st.error().Wrap("listen udp4 " + address);
  }
  sockaddr_in sa = ToSockaddr(bindAddr);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = WSAGetLastError();
    return Error("listen udp4 " + address + ": bind: " + SystemMessage(static_cast<DWORD>(err)), KindOf(err));
  }
  int len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  sock->local_ = FromSockaddr(sa);
  // Every receive is non-blocking (this also makes the socket so): a readiness report that
  // turns out wrong, as under a poll, costs a retry and never a blocked thread. Blocking
  // receives wait on this event beside the close event.
  WSAEVENT ready = WSACreateEvent();
  if (ready == WSA_INVALID_EVENT) return Error("listen udp4 " + address + ": event: " + SystemMessage(WSAGetLastError()));
  sock->ready_.store(reinterpret_cast<std::intptr_t>(ready));
  if (WSAEventSelect(s, ready, FD_READ) != 0) {
    int err = WSAGetLastError();
    return Error("listen udp4 " + address + ": event select: " + SystemMessage(static_cast<DWORD>(err)), KindOf(err));
  }
  return sock;
}

struct UdpSocket::Use {
  const UdpSocket* s;
  ~Use() { s->Leave(); }
};

bool UdpSocket::Enter() const {
  if (uses_.fetch_add(1, std::memory_order_acq_rel) & kClosedBit) {
    Leave();
    return false;
  }
  return true;
}

void UdpSocket::Leave() const {
  if (uses_.fetch_sub(1, std::memory_order_acq_rel) == (kClosedBit | 1)) Release();
}

void UdpSocket::Release() const {
  std::intptr_t h = handle_.exchange(-1);
  if (h != -1) closesocket(AsSocket(h));
  if (auto w = wake_.exchange(0)) CloseHandle(reinterpret_cast<HANDLE>(w));
  if (auto r = ready_.exchange(0)) WSACloseEvent(reinterpret_cast<WSAEVENT>(r));
}

UdpSocket::~UdpSocket() { Release(); }

void UdpSocket::Close() {
  // A closesocket under a blocked receive would let that receive (or the next call of a thread that
  // loaded the handle) reach whatever socket reuses the handle. The wake event ends the blocked
  // receives instead, and the last call to leave closes the socket.
  uses_.fetch_add(1, std::memory_order_acq_rel);
  if (!(uses_.fetch_or(kClosedBit, std::memory_order_acq_rel) & kClosedBit)) {
    closed_.store(true, std::memory_order_release);
    if (auto w = wake_.load()) SetEvent(reinterpret_cast<HANDLE>(w));
  }
  Leave();
}

namespace {

enum class Got { kDatagram, kNothing, kFailed };

// One non-blocking receive. A reset from an earlier send's ICMP answer is skipped; a datagram
// longer than the buffer arrives cut, as on Linux.
Got ReceiveOnce(SOCKET sock, std::uint8_t* buf, std::size_t cap, UdpAddr& from, std::size_t& got, int& err) {
  for (int resets = 0; resets < 64; ++resets) {
    sockaddr_in sa{};
    int salen = sizeof sa;
    int n = recvfrom(sock, reinterpret_cast<char*>(buf), static_cast<int>(cap), 0, reinterpret_cast<sockaddr*>(&sa),
                     &salen);
    if (n == SOCKET_ERROR) {
      err = WSAGetLastError();
      if (err == WSAEWOULDBLOCK) return Got::kNothing;
      if (err == WSAECONNRESET) continue;
      if (err != WSAEMSGSIZE) return Got::kFailed;
      n = static_cast<int>(cap);
    }
    from = FromSockaddr(sa);
    got = static_cast<std::size_t>(n);
    return Got::kDatagram;
  }
  return Got::kNothing;
}

}  // namespace

common::Result<std::size_t> UdpSocket::RecvFrom(std::uint8_t* buf, std::size_t cap, UdpAddr& from) {
  const Error closed("read udp: " + std::string(kClosedSocketText), ErrorKind::kClosed);
  if (!Enter()) return closed;
  Use use{this};
  const SOCKET sock = AsSocket(handle_.load());
  HANDLE both[2] = {reinterpret_cast<HANDLE>(ready_.load()), reinterpret_cast<HANDLE>(wake_.load())};
  const int timeoutMs = readTimeoutMs_.load();
  const ULONGLONG deadline = timeoutMs > 0 ? GetTickCount64() + static_cast<ULONGLONG>(timeoutMs) : 0;
  for (;;) {
    if (Closed()) return closed;
    // Reset before the receive: a datagram that comes after a receive found none sets it again.
    ResetEvent(both[0]);
    std::size_t got = 0;
    int err = 0;
    switch (ReceiveOnce(sock, buf, cap, from, got, err)) {
      case Got::kDatagram:
        if (Closed()) return closed;
        return got;
      case Got::kFailed:
        return Failure("read udp", err);
      case Got::kNothing:
        break;
    }
    // Slices keep a lost readiness signal from stalling the receive for longer than one of them.
    DWORD wait = 250;
    if (deadline) {
      ULONGLONG now = GetTickCount64();
      if (now >= deadline) return Failure("read udp", WSAETIMEDOUT);
      wait = static_cast<DWORD>(std::min<ULONGLONG>(wait, deadline - now));
    }
    WaitForMultipleObjects(2, both, FALSE, wait);
  }
}

common::Status UdpSocket::SendTo(const std::uint8_t* data, std::size_t len, const UdpAddr& to) {
  if (!Enter()) return Error("write udp: " + std::string(kClosedSocketText), ErrorKind::kClosed);
  Use use{this};
  const SOCKET sock = AsSocket(handle_.load());
  sockaddr_in sa = ToSockaddr(to);
  // The socket is non-blocking: a full send buffer is waited out briefly, as a blocking send would.
  for (int tries = 0;; ++tries) {
    int n = sendto(sock, reinterpret_cast<const char*>(data), static_cast<int>(len), 0, reinterpret_cast<sockaddr*>(&sa),
                   sizeof sa);
    if (n != SOCKET_ERROR) return {};
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK || tries >= 20 || Closed()) return Failure("write udp " + to.String(), err);
    WSAPOLLFD p{};
    p.fd = sock;
    p.events = POLLWRNORM;
    WSAPoll(&p, 1, 50);
  }
}

common::Result<int> UdpSocket::RecvBatch(UdpMessage* msgs, int n) {
  if (n < 1) return 0;
  auto r = RecvFrom(msgs[0].data, msgs[0].cap, msgs[0].addr);
  if (!r.ok()) return r.error();
  msgs[0].len = *r;
  if (n == 1) return 1;
  // What is queued behind the first comes with it: one wake-up per batch, as recvmmsg gives on
  // Linux. A failure here is left for the next receive to report.
  auto more = TryRecvBatch(msgs + 1, n - 1);
  return 1 + (more.ok() ? *more : 0);
}

common::Result<int> UdpSocket::TryRecvBatch(UdpMessage* msgs, int n) {
  if (!Enter()) return Error("read udp: " + std::string(kClosedSocketText), ErrorKind::kClosed);
  Use use{this};
  const SOCKET sock = AsSocket(handle_.load());
  int got = 0;
  while (got < n && !Closed()) {
    int err = 0;
    Got r = ReceiveOnce(sock, msgs[got].data, msgs[got].cap, msgs[got].addr, msgs[got].len, err);
    if (r == Got::kNothing) break;
    if (r == Got::kFailed) {
      if (got > 0) return got;
      return Failure("read udp", err);
    }
    ++got;
  }
  if (got == 0 && Closed()) return Error("read udp: " + std::string(kClosedSocketText), ErrorKind::kClosed);
  return got;
}

common::Result<int> UdpSocket::SendBatch(const UdpMessage* msgs, int n) {
  for (int i = 0; i < n; ++i) {
    auto st = SendTo(msgs[i].data, msgs[i].len, msgs[i].addr);
    if (!st.ok()) {
      if (i > 0) return i;
      return st.error();
    }
  }
  return n;
}

common::Status UdpSocket::SetReadTimeout(std::chrono::milliseconds timeout) {
  // Receives wait on their own, so the time-out is theirs to keep (SO_RCVTIMEO does not apply).
  if (Closed()) return Error("set read time-out: " + std::string(kClosedSocketText), ErrorKind::kClosed);
  readTimeoutMs_.store(static_cast<int>(timeout.count()));
  return {};
}

common::Status UdpSocket::SetMulticastInterface(std::uint32_t localIP) {
  if (!Enter()) return Error("setsockopt IP_MULTICAST_IF: " + std::string(kClosedSocketText), ErrorKind::kClosed);
  Use use{this};
  std::intptr_t h = handle_.load();
  // The interface is given by its address, in network order.
  in_addr a{};
  a.s_addr = htonl(localIP);
  if (h == -1 || setsockopt(AsSocket(h), IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&a), sizeof a) != 0)
    return Failure("setsockopt IP_MULTICAST_IF", WSAGetLastError());
  return {};
}

common::Result<int> UdpSocket::RecvBufferSize() const {
  if (!Enter()) return Error("getsockopt SO_RCVBUF: " + std::string(kClosedSocketText), ErrorKind::kClosed);
  Use use{this};
  std::intptr_t h = handle_.load();
  int v = 0;
  int len = sizeof v;
  if (h == -1 || getsockopt(AsSocket(h), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&v), &len) != 0)
    return Error("getsockopt SO_RCVBUF failed");
  return v;
}

}  // namespace lumarest::platform
