#pragma once
// Tests only: a bare TCP client to 127.0.0.1 for feeding a server exactly the bytes a test wants
// (partial headers, silence, oversized fields), on POSIX sockets or Winsock.
#include <chrono>
#include <cstdint>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace lumarest::netwk::testing {

class RawConn {
 public:
  // from: a loopback address to send from (another sender for per-source limits), e.g. "127.0.0.2".
  explicit RawConn(std::uint16_t port, const char* from = nullptr) {
#ifdef _WIN32
    static const bool started = [] {
      WSADATA d;
      return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    (void)started;
#endif
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in b{};
      b.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &b.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }

  bool Send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      auto n = ::send(fd_, data.data() + off, static_cast<int>(data.size() - off), 0);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads until the peer closes or the limit passes; closed tells which.
  std::string ReadUntilClose(std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool eof = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fd_, &set);
      timeval tv{static_cast<long>(left.count() / 1000), static_cast<long>((left.count() % 1000) * 1000)};
      if (::select(static_cast<int>(fd_ + 1), &set, nullptr, nullptr, &tv) <= 0) break;
      char buf[4096];
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (closed) *closed = eof;
    return out;
  }

  // Reads until the text holds a complete header and a body of its Content-Length.
  std::string ReadResponse(std::chrono::milliseconds limit) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string lower = out.substr(0, end);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto cl = lower.find("content-length:");
        const std::size_t need = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15));
        if (out.size() >= end + 4 + need) return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fd_, &set);
      timeval tv{static_cast<long>(left.count() / 1000), static_cast<long>((left.count() % 1000) * 1000)};
      if (::select(static_cast<int>(fd_ + 1), &set, nullptr, nullptr, &tv) <= 0) return out;
      char buf[4096];
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Sends data a byte at a time, gap apart, until the peer closes (then true); after the last byte
  // waits up to rest for the close.
  bool TrickleUntilClosed(const std::string& data, std::chrono::milliseconds gap, std::chrono::milliseconds rest) {
    bool closed = false;
    for (char ch : data) {
      if (!Send(std::string(1, ch))) return true;
      ReadUntilClose(gap, &closed);
      if (closed) return true;
    }
    ReadUntilClose(rest, &closed);
    return closed;
  }

  // Tells the server this side sends nothing more.
  void ShutdownWrite() {
#ifdef _WIN32
    ::shutdown(fd_, SD_SEND);
#else
    ::shutdown(fd_, SHUT_WR);
#endif
  }

  void Close() {
    if (fd_ == kInvalid) return;
#ifdef _WIN32
    ::closesocket(fd_);
#else
    ::close(fd_);
#endif
    fd_ = kInvalid;
  }

 private:
#ifdef _WIN32
  using Fd = SOCKET;
  static constexpr Fd kInvalid = INVALID_SOCKET;
#else
  using Fd = int;
  static constexpr Fd kInvalid = -1;
#endif
  Fd fd_ = kInvalid;
  bool connected_ = false;
};

}  // namespace lumarest::netwk::testing
