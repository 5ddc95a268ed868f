// Connected UDP sockets for the upkeep: the source address the routing picks, and one datagram.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cmd/lumarest/daemon/upkeep/upkeep.h"
#include "intern/netwk/dial.h"

namespace lumarest::daemon::upkeep {
namespace {

// A UDP socket connected to host:port (numeric only: no name is looked up here), or -1.
int Connected(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return -1;
  int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // connect on UDP only picks the route and the source address; nothing is sent.
  if (fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

}  // namespace

std::string LocalAddrToward(const std::string& endpoint) {
  std::string host, port;
  if (!netwk::SplitHostPort(endpoint, host, port)) return {};
  const int fd = Connected(host, port);
  if (fd < 0) return {};
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  char text[INET6_ADDRSTRLEN] = {};
  std::string out;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    const void* a = local.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr)
                                                 : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
    if (::inet_ntop(local.ss_family, a, text, sizeof(text))) out = text;
  }
  ::close(fd);
  return out;
}

bool SendDatagram(const std::string& host, int port, const std::string& bytes) {
  const int fd = Connected(host, std::to_string(port));
  if (fd < 0) return false;
  const bool sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return sent;
}

}  // namespace lumarest::daemon::upkeep
