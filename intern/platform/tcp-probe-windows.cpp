#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fmt/format.h>

#include <mutex>

#include "intern/platform/tcp-probe.h"
#include "intern/platform/wide.h"

namespace lumarest::platform {

common::Status TcpConnectProbe(const std::string& ip, std::uint16_t port, std::chrono::milliseconds timeout) {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1)
    return common::Error(fmt::format("dial tcp4 {}:{}: not an IPv4 address", ip, port), common::ErrorKind::kInvalid);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return common::Error(fmt::format("socket: {}", SystemMessage(WSAGetLastError())));
  auto fail = [&](const std::string& why, common::ErrorKind kind) {
    closesocket(s);
    return common::Status(common::Error(fmt::format("dial tcp4 {}:{}: {}", ip, port, why), kind));
  };
  u_long nb = 1;
  ioctlsocket(s, FIONBIO, &nb);
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK) return fail(SystemMessage(e), common::ErrorKind::kOther);
    fd_set w, x;
    FD_ZERO(&w);
    FD_ZERO(&x);
    FD_SET(s, &w);
    FD_SET(s, &x);
    timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000)};
    int n = ::select(0, nullptr, &w, &x, &tv);
    if (n == 0) return fail("i/o timeout", common::ErrorKind::kTimeout);
    if (n < 0) return fail(SystemMessage(WSAGetLastError()), common::ErrorKind::kOther);
    int err = 0;
    int len = sizeof err;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    if (FD_ISSET(s, &x) || err != 0) return fail(SystemMessage(static_cast<DWORD>(err ? err : WSAECONNREFUSED)), common::ErrorKind::kOther);
  }
  closesocket(s);
  return common::Ok();
}

}  // namespace lumarest::platform
