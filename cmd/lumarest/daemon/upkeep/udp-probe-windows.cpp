// Connected UDP sockets for the upkeep: the source address the routing picks, and one datagram.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "cmd/lumarest/daemon/upkeep/upkeep.h"
#include "intern/netwk/dial.h"

namespace lumarest::daemon::upkeep {
namespace {

void InitWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}

// A UDP socket connected to host:port (numeric only: no name is looked up here), or INVALID_SOCKET.
SOCKET Connected(const std::string& host, const std::string& port) {
  InitWinsock();
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return INVALID_SOCKET;
  SOCKET s = ::socket(res->ai_family, SOCK_DGRAM, IPPROTO_UDP);
  // connect on UDP only picks the route and the source address; nothing is sent.
  if (s != INVALID_SOCKET && ::connect(s, res->ai_addr, static_cast<int>(res->ai_addrlen)) != 0) {
    ::closesocket(s);
    s = INVALID_SOCKET;
  }
  ::freeaddrinfo(res);
  return s;
}

}  // namespace

std::string LocalAddrToward(const std::string& endpoint) {
  std::string host, port;
  if (!netwk::SplitHostPort(endpoint, host, port)) return {};
  const SOCKET s = Connected(host, port);
  if (s == INVALID_SOCKET) return {};
  sockaddr_storage local{};
  int len = sizeof(local);
  char text[INET6_ADDRSTRLEN] = {};
  std::string out;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    void* a = local.ss_family == AF_INET6 ? static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr)
                                           : static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
    if (::inet_ntop(local.ss_family, a, text, sizeof(text))) out = text;
  }
  ::closesocket(s);
  return out;
}

bool SendDatagram(const std::string& host, int port, const std::string& bytes) {
  const SOCKET s = Connected(host, std::to_string(port));
  if (s == INVALID_SOCKET) return false;
  const bool sent = ::send(s, bytes.data(), static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size());
  ::closesocket(s);
  return sent;
}

}  // namespace lumarest::daemon::upkeep
