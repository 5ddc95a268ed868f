#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/lumarest/daemon/core/instance-check.h"

namespace lumarest::daemon {

common::Status OpenTcp4ListenerOnce(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Error(std::string("socket: ") + std::strerror(errno));
  // As a server would open it: a port left in TIME_WAIT by the last run is free.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  common::Status st;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0)
    st = common::Error(std::string("listen tcp4 0.0.0.0:") + std::to_string(port) + ": " + std::strerror(errno));
  ::close(fd);
  return st;
}

}  // namespace lumarest::daemon
