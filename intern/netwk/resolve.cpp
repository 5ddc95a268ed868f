// The system resolver, shared by both builds: only the socket headers and Winsock's start differ.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <string>
#include <algorithm>
#include <future>
#include <memory>

#include "intern/common/task.h"
#include "intern/netwk/dial.h"

namespace lumarest::netwk {

namespace {
std::string LookupErrorText(int rc) {
#ifdef _WIN32
  return std::to_string(rc);
#else
  return gai_strerror(rc);
#endif
}
}  // namespace

common::Result<std::vector<std::string>> SystemLookup(const std::string& host, std::chrono::milliseconds limit) {
  using R = common::Result<std::vector<std::string>>;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  // getaddrinfo cannot be cancelled: a lookup past its limit finishes on its own task, which the
  // process's exit waits for (the resolver's own time-outs bound it).
  const bool started = common::BackgroundTasks().Start("lookup " + host, [host, promise](std::stop_token) {
#ifdef _WIN32
    // Winsock must be started in the process; a second start only counts up.
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
      promise->set_value(common::Error("lookup " + host + ": winsock unavailable"));
      return;
    }
    struct Cleanup {
      ~Cleanup() { WSACleanup(); }
    } cleanup;
#endif
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      promise->set_value(common::Error("lookup " + host + ": " + LookupErrorText(rc), common::ErrorKind::kNotExist));
      return;
    }
    std::vector<std::string> out;
    for (auto* p = res; p; p = p->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* src = p->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
      if (inet_ntop(p->ai_family, src, buf, sizeof buf)) {
        std::string a = buf;
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
      }
    }
    freeaddrinfo(res);
    promise->set_value(std::move(out));
  });
  if (!started) return common::Error("lookup " + host + ": the process is stopping");
  if (future.wait_for(limit) != std::future_status::ready)
    return common::Error("lookup " + host + ": i/o timeout", common::ErrorKind::kTimeout);
  return future.get();
}

}  // namespace lumarest::netwk
