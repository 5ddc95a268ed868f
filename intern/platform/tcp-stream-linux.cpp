#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "intern/platform/tcp-stream.h"

namespace lumarest::platform {
namespace {

using common::Error;
using common::ErrorKind;

constexpr Deadline kNever = Deadline::max();

// Milliseconds left before the deadline for poll, rounded up; -1 without a deadline.
int PollWait(Deadline deadline) {
  if (deadline == kNever) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits for the events; false with errno ETIMEDOUT at the deadline.
bool WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, PollWait(deadline));
    if (n > 0) return true;
    if (n == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

Error IoError(std::string_view what, int err) {
  if (err == ETIMEDOUT) return Error(fmt::format("{}: i/o timeout", what), ErrorKind::kTimeout);
  const ErrorKind kind = err == ECONNREFUSED                   ? ErrorKind::kRefused
                         : err == ECONNRESET || err == EPIPE ? ErrorKind::kClosed
                                                               : ErrorKind::kOther;
  return Error(fmt::format("{}: {}", what, strerror(err)), kind);
}

class LinuxStream : public TcpStream {
 public:
  explicit LinuxStream(int fd) : fd_(fd) {}
  ~LinuxStream() override { ::close(fd_); }

  void SetDeadline(Deadline deadline) override { deadline_ = deadline; }

  common::Result<std::size_t> Read(char* out, std::size_t n) override {
    for (;;) {
      const ssize_t got = ::recv(fd_, out, n, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return IoError("read", errno);
      if (!WaitFor(fd_, POLLIN, deadline_)) return IoError("read", errno);
    }
  }

  common::Status WriteAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (put >= 0) {
        bytes.remove_prefix(static_cast<std::size_t>(put));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return IoError("write", errno);
      if (!WaitFor(fd_, POLLOUT, deadline_)) return IoError("write", errno);
    }
    return common::Ok();
  }

 private:
  int fd_;
  Deadline deadline_ = kNever;
};

class LinuxListener : public TcpListener {
 public:
  LinuxListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  ~LinuxListener() override { ::close(fd_); }
  std::uint16_t Port() const override { return port_; }

  common::Result<std::unique_ptr<TcpStream>> Accept(std::chrono::milliseconds timeout) override {
    const Deadline deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) return std::unique_ptr<TcpStream>(new LinuxStream(c));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return IoError("accept", errno);
      if (!WaitFor(fd_, POLLIN, deadline)) return IoError("accept", errno);
    }
  }

 private:
  int fd_;
  std::uint16_t port_;
};

}  // namespace

common::Result<std::unique_ptr<TcpStream>> TcpConnect(const std::string& ip, std::uint16_t port,
                                                      std::chrono::milliseconds timeout) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1)
    return Error(fmt::format("dial tcp4 {}:{}: not an IPv4 address", ip, port), ErrorKind::kInvalid);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error(fmt::format("socket: {}", strerror(errno)));
  auto stream = std::make_unique<LinuxStream>(fd);
  auto fail = [&](int err) { return IoError(fmt::format("dial tcp4 {}:{}", ip, port), err); };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    if (!WaitFor(fd, POLLOUT, std::chrono::steady_clock::now() + timeout)) return fail(errno);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(err);
  }
  return std::unique_ptr<TcpStream>(std::move(stream));
}

common::Result<std::unique_ptr<TcpListener>> ListenTcpLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error(fmt::format("socket: {}", strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return IoError("listen", err);
  }
  return std::unique_ptr<TcpListener>(new LinuxListener(fd, ntohs(a.sin_port)));
}

}  // namespace lumarest::platform
