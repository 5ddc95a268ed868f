#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "cmd/lumarest/daemon/core/instance-check.h"
#include "intern/platform/wide.h"

namespace lumarest::daemon {

common::Status OpenTcp4ListenerOnce(int port) {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return common::Error("socket: " + platform::SystemMessage(static_cast<DWORD>(WSAGetLastError())));
  // Exclusive, so that a listener of another program on the same port is seen.
  BOOL one = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  common::Status st;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, 1) != 0)
    st = common::Error("listen tcp4 0.0.0.0:" + std::to_string(port) + ": " +
                       platform::SystemMessage(static_cast<DWORD>(WSAGetLastError())));
  closesocket(s);
  return st;
}

}  // namespace lumarest::daemon
