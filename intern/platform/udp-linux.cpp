#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "intern/platform/udp.h"

namespace lumarest::platform {

using common::Error;
using common::ErrorKind;

namespace {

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
    case EBADF:
    case ENOTSOCK:
    case EPIPE:
    case ESHUTDOWN:
      return ErrorKind::kClosed;
    case ECONNREFUSED:
      return ErrorKind::kRefused;
    case EAGAIN:
      return ErrorKind::kTimeout;
    case EACCES:
    case EPERM:
      return ErrorKind::kDenied;
    case EADDRINUSE:
      return ErrorKind::kExists;
    default:
      return ErrorKind::kOther;
  }
}

// Splits ":port", "ip:port" or "host:port".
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

}  // namespace

common::Result<std::string> ReverseResolve4(std::uint32_t ip) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  char host[NI_MAXHOST];
  const int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                               NI_NAMEREQD);
  if (rc != 0) return Error("lookup " + UdpAddr{ip, 0}.IPString() + ": " + ::gai_strerror(rc), ErrorKind::kNotExist);
  return std::string(host);
}

common::Result<UdpAddr> ResolveUdp4(std::string_view hostPort) {
  std::string host;
  std::uint16_t port = 0;
  if (!SplitHostPort(hostPort, host, port))
    return Error("address " + std::string(hostPort) + ": missing port in address", ErrorKind::kInvalid);
  if (host.empty()) return UdpAddr{0, port};
  if (auto a = UdpAddr::Parse(hostPort)) return *a;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    return Error("lookup " + host + ": " + (rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc)),
                 ErrorKind::kNotExist);
  }
  UdpAddr out = FromSockaddr(*reinterpret_cast<sockaddr_in*>(res->ai_addr));
  ::freeaddrinfo(res);
  out.port = port;
  return out;
}

Error UdpSocket::Failure(const std::string& step, int code) const {
  if (Closed() || KindOf(code) == ErrorKind::kClosed)
    return Error(step + ": " + std::string(kClosedSocketText), ErrorKind::kClosed);
  return Error(step + ": " + std::strerror(code), KindOf(code));
}

common::Result<std::shared_ptr<UdpSocket>> UdpSocket::Listen(const std::string& address, const UdpOptions& options) {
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
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("listen udp4 ") + address + ": socket: " + std::strerror(errno), KindOf(errno));
  std::shared_ptr<UdpSocket> s(new UdpSocket());
  s->handle_.store(fd);
  s->listenText_ = address;
  int one = 1;
  if (options.shareAddress) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  // Asking for more than the system allows is not an error; the proxy reports what it got.
  if (options.recvBufferBytes > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.recvBufferBytes, sizeof options.recvBufferBytes);
  if (options.sendBufferBytes > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options.sendBufferBytes, sizeof options.sendBufferBytes);
  if (options.control) {
    auto st = options.control("udp4", address, fd);
    if (!st.ok()) return st.error().Wrap("listen udp4 " + address);
  }
  sockaddr_in sa = ToSockaddr(bindAddr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    return Error("listen udp4 " + address + ": bind: " + std::strerror(err), KindOf(err));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  s->local_ = FromSockaddr(sa);
  return s;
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
  int fd = static_cast<int>(handle_.exchange(-1));
  if (fd >= 0) ::close(fd);
}

UdpSocket::~UdpSocket() { Release(); }

void UdpSocket::Close() {
  // Close holds a use of its own while it shuts the socket down, so that the descriptor cannot be
  // released (and its number reused) under the shutdown.
  uses_.fetch_add(1, std::memory_order_acq_rel);
  if (!(uses_.fetch_or(kClosedBit, std::memory_order_acq_rel) & kClosedBit)) {
    closed_.store(true, std::memory_order_release);
    // shutdown wakes the calls blocked in recv; the last of them to leave closes the descriptor.
    int fd = static_cast<int>(handle_.load());
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  Leave();
}

common::Result<std::size_t> UdpSocket::RecvFrom(std::uint8_t* buf, std::size_t cap, UdpAddr& from) {
  UdpMessage m{buf, cap, 0, {}};
  auto r = RecvBatch(&m, 1);
  if (!r.ok()) return r.error();
  from = m.addr;
  return m.len;
}

common::Status UdpSocket::SendTo(const std::uint8_t* data, std::size_t len, const UdpAddr& to) {
  if (!Enter()) return Error("write udp: " + std::string(kClosedSocketText), ErrorKind::kClosed);
  Use use{this};
  sockaddr_in sa = ToSockaddr(to);
  for (;;) {
    ssize_t n = ::sendto(static_cast<int>(handle_.load()), data, len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return Failure("write udp " + to.String(), errno);
  }
}

namespace {

// One recvmmsg into the caller's slots; flags carry the waiting mode.
int RecvInto(int fd, UdpMessage* msgs, int n, int flags) {
  mmsghdr hdr[kUdpMaxBatch];
  iovec iov[kUdpMaxBatch];
  sockaddr_in names[kUdpMaxBatch];
  for (int i = 0; i < n; ++i) {
    iov[i] = iovec{msgs[i].data, msgs[i].cap};
    hdr[i] = mmsghdr{};
    hdr[i].msg_hdr.msg_iov = &iov[i];
    hdr[i].msg_hdr.msg_iovlen = 1;
    hdr[i].msg_hdr.msg_name = &names[i];
    hdr[i].msg_hdr.msg_namelen = sizeof names[i];
  }
  int got;
  do {
    got = ::recvmmsg(fd, hdr, static_cast<unsigned>(n), flags, nullptr);
  } while (got < 0 && errno == EINTR);
  for (int i = 0; i < got; ++i) {
    msgs[i].len = hdr[i].msg_len;
    msgs[i].addr = FromSockaddr(names[i]);
  }
  return got;
}

}  // namespace

common::Result<int> UdpSocket::RecvBatch(UdpMessage* msgs, int n) {
  if (!Enter()) return Error("read udp: " + std::string(kClosedSocketText), ErrorKind::kClosed);
  Use use{this};
  if (n > kUdpMaxBatch) n = kUdpMaxBatch;
  if (Closed()) return Error("read udp: " + std::string(kClosedSocketText), ErrorKind::kClosed);
  int got = RecvInto(static_cast<int>(handle_.load()), msgs, n, MSG_WAITFORONE);
  if (got < 0) return Failure("read udp", errno);
  // A shut-down socket reads as an empty datagram from nobody.
  if (Closed()) return Error("read udp: " + std::string(kClosedSocketText), ErrorKind::kClosed);
  return got;
}

common::Result<int> UdpSocket::TryRecvBatch(UdpMessage* msgs, int n) {
  if (!Enter()) return Error("read udp: " + std::string(kClosedSocketText), ErrorKind::kClosed);
  Use use{this};
  if (n > kUdpMaxBatch) n = kUdpMaxBatch;
  if (n < 1) return 0;
  if (Closed()) return Error("read udp: " + std::string(kClosedSocketText), ErrorKind::kClosed);
  int got = RecvInto(static_cast<int>(handle_.load()), msgs, n, MSG_DONTWAIT);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return Failure("read udp", errno);
  }
  if (Closed()) return Error("read udp: " + std::string(kClosedSocketText), ErrorKind::kClosed);
  return got;
}

common::Result<int> UdpSocket::SendBatch(const UdpMessage* msgs, int n) {
  if (!Enter()) return Error("write udp: " + std::string(kClosedSocketText), ErrorKind::kClosed);
  Use use{this};
  int done = 0;
  while (done < n) {
    int chunk = n - done > kUdpMaxBatch ? kUdpMaxBatch : n - done;
    mmsghdr hdr[kUdpMaxBatch];
    iovec iov[kUdpMaxBatch];
    sockaddr_in names[kUdpMaxBatch];
    for (int i = 0; i < chunk; ++i) {
      const UdpMessage& m = msgs[done + i];
      iov[i] = iovec{m.data, m.len};
      names[i] = ToSockaddr(m.addr);
      hdr[i] = mmsghdr{};
      hdr[i].msg_hdr.msg_iov = &iov[i];
      hdr[i].msg_hdr.msg_iovlen = 1;
      hdr[i].msg_hdr.msg_name = &names[i];
      hdr[i].msg_hdr.msg_namelen = sizeof names[i];
    }
    int sent = ::sendmmsg(static_cast<int>(handle_.load()), hdr, static_cast<unsigned>(chunk), 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (done > 0) return done;
      return Failure("write udp " + msgs[done].addr.String(), err);
    }
    done += sent;
  }
  return done;
}

common::Status UdpSocket::SetReadTimeout(std::chrono::milliseconds timeout) {
  if (!Enter()) return Error("setsockopt SO_RCVTIMEO: " + std::string(kClosedSocketText), ErrorKind::kClosed);
  Use use{this};
  readTimeoutMs_.store(static_cast<int>(timeout.count()));
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(static_cast<int>(handle_.load()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return Error(std::string("setsockopt SO_RCVTIMEO: ") + std::strerror(errno));
  return {};
}

common::Status UdpSocket::SetMulticastInterface(std::uint32_t localIP) {
  if (!Enter()) return Error("setsockopt IP_MULTICAST_IF: " + std::string(kClosedSocketText), ErrorKind::kClosed);
  Use use{this};
  in_addr a{};
  a.s_addr = htonl(localIP);
  if (::setsockopt(static_cast<int>(handle_.load()), IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0)
    return Failure("setsockopt IP_MULTICAST_IF", errno);
  return {};
}

common::Result<int> UdpSocket::RecvBufferSize() const {
  if (!Enter()) return Error("getsockopt SO_RCVBUF: " + std::string(kClosedSocketText), ErrorKind::kClosed);
  Use use{this};
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(static_cast<int>(handle_.load()), SOL_SOCKET, SO_RCVBUF, &v, &len) != 0)
    return Error(std::string("getsockopt SO_RCVBUF: ") + std::strerror(errno));
  return v;
}

}  // namespace lumarest::platform
