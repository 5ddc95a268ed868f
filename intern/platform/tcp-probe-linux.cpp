#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "intern/platform/tcp-probe.h"

namespace lumarest::platform {

common::Status TcpConnectProbe(const std::string& ip, std::uint16_t port, std::chrono::milliseconds timeout) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1)
    return common::Error(fmt::format("dial tcp4 {}:{}: not an IPv4 address", ip, port), common::ErrorKind::kInvalid);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return common::Error(fmt::format("socket: {}", strerror(errno)));
  auto fail = [&](int err) {
    ::close(fd);
    return common::Status(common::Error(fmt::format("dial tcp4 {}:{}: {}", ip, port, err == ETIMEDOUT ? "i/o timeout" : strerror(err)),
                                        err == ETIMEDOUT ? common::ErrorKind::kTimeout : common::ErrorKind::kOther));
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    pollfd p{fd, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (n < 0 && errno == EINTR);
    if (n == 0) return fail(ETIMEDOUT);
    if (n < 0) return fail(errno);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(err);
  }
  ::close(fd);
  return common::Ok();
}

}  // namespace lumarest::platform
