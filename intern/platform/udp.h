#pragma once
// IPv4 UDP sockets for the datapath. Addresses are compact values so that the per-datagram path
// neither allocates nor formats text; batch calls move several datagrams per system call where the
// system offers it (recvmmsg/sendmmsg on Linux) and one otherwise.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "intern/common/result.h"

namespace lumarest::platform {

// An IPv4 address and port, both in host byte order. The all-zero value means "none".
struct UdpAddr {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;

  bool operator==(const UdpAddr&) const = default;
  bool IsZero() const { return ip == 0 && port == 0; }
  // One 48-bit number: map key and the payload of an atomic.
  std::uint64_t Pack() const { return (static_cast<std::uint64_t>(ip) << 16) | port; }
  static UdpAddr Unpack(std::uint64_t v) {
    return UdpAddr{static_cast<std::uint32_t>(v >> 16), static_cast<std::uint16_t>(v & 0xffff)};
  }
  static UdpAddr Loopback(std::uint16_t port) { return UdpAddr{0x7f000001u, port}; }

  // "1.2.3.4"
  std::string IPString() const {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
      if (shift != 24) s.push_back('.');
      s += std::to_string((ip >> shift) & 0xff);
    }
    return s;
  }
  // "1.2.3.4:51820"
  std::string String() const { return IPString() + ":" + std::to_string(port); }
  // Numeric "a.b.c.d:port" only; host names go through ResolveUdp4.
  static std::optional<UdpAddr> Parse(std::string_view text) {
    UdpAddr out;
    std::size_t i = 0;
    auto number = [&](unsigned max, unsigned& v) {
      std::size_t start = i;
      v = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 5) v = v * 10 + unsigned(text[i++] - '0');
      return i > start && v <= max;
    };
    for (int part = 0; part < 4; ++part) {
      unsigned v = 0;
      if (!number(255, v)) return std::nullopt;
      out.ip = (out.ip << 8) | v;
      if (i >= text.size() || text[i] != (part < 3 ? '.' : ':')) return std::nullopt;
      ++i;
    }
    unsigned p = 0;
    if (!number(65535, p) || i != text.size()) return std::nullopt;
    out.port = static_cast<std::uint16_t>(p);
    return out;
  }
};

// "host:port" to an IPv4 address; names are looked up with the system resolver (which may block:
// never call it under a lock that the datapath needs).
common::Result<UdpAddr> ResolveUdp4(std::string_view hostPort);
// The system resolver's name for an IPv4 address (host order); kNotExist when it has none. Blocks
// like ResolveUdp4.
common::Result<std::string> ReverseResolve4(std::uint32_t ip);

// One datagram slot of a batch call: the caller owns the buffer.
struct UdpMessage {
  std::uint8_t* data = nullptr;
  std::size_t cap = 0;  // room in data (receive)
  std::size_t len = 0;  // bytes received, or bytes to send
  UdpAddr addr;         // source (receive) or destination (send)
};

// Most datagrams one batch call moves on this platform.
#ifdef _WIN32
inline constexpr int kUdpMaxBatch = 1;
#else
inline constexpr int kUdpMaxBatch = 32;
#endif

// Socket-control hook, called after the socket is made and before it is bound; an error fails the
// opening. network is "udp4", address the listen text, rawSocket the descriptor or SOCKET handle.
using SocketControl =
    std::function<common::Status(const std::string& network, const std::string& address, std::intptr_t rawSocket)>;

struct UdpOptions {
  SocketControl control;
  // Lets a second socket bind the same port while this one is still open, so that a replacement
  // can be opened before the old socket is closed.
  bool shareAddress = false;
  // Socket buffer sizes to ask for (0 leaves the system's default).
  int recvBufferBytes = 0;
  int sendBufferBytes = 0;
};

// Errors of an operation on a closed socket carry ErrorKind::kClosed and this text.
inline constexpr std::string_view kClosedSocketText = "use of closed network connection";

class UdpSocket {
 public:
  // address is ":port" (every local address) or "ip:port"; port 0 picks a free port.
  static common::Result<std::shared_ptr<UdpSocket>> Listen(const std::string& address,
                                                           const UdpOptions& options = {});
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  UdpAddr LocalAddr() const { return local_; }
  // The listen text as given to Listen.
  const std::string& ListenText() const { return listenText_; }

  // Blocks for one datagram. A datagram longer than cap is cut to cap.
  common::Result<std::size_t> RecvFrom(std::uint8_t* buf, std::size_t cap, UdpAddr& from);
  common::Status SendTo(const std::uint8_t* data, std::size_t len, const UdpAddr& to);

  // Blocks until at least one datagram is there, then fills up to n slots without waiting.
  common::Result<int> RecvBatch(UdpMessage* msgs, int n);
  // Fills up to n slots with the datagrams already waiting and returns at once: 0 when there are
  // none. The read of a socket that a UdpPoller reported ready.
  common::Result<int> TryRecvBatch(UdpMessage* msgs, int n);
  // Sends the messages in order; the count sent (less than n only with an error on the first).
  common::Result<int> SendBatch(const UdpMessage* msgs, int n);

  // Receives give up with ErrorKind::kTimeout after this long (0: wait for ever).
  common::Status SetReadTimeout(std::chrono::milliseconds timeout);

  // SO_RCVBUF as the system reports it.
  common::Result<int> RecvBufferSize() const;

  // Multicast datagrams leave through the interface that holds this IPv4 address (host order).
  common::Status SetMulticastInterface(std::uint32_t localIP);

  // Wakes every blocked call; later calls fail with kClosed. The system socket itself is released
  // when the last call still inside it has returned (at once when there is none), so that no call
  // ever reaches a socket that reused the handle. Safe to call more than once and from any thread.
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  friend class UdpPoller;
  UdpSocket() = default;
  common::Error Failure(const std::string& step, int code) const;
  // Calls inside the socket hold a use; false (and no use) once it is closed.
  bool Enter() const;
  void Leave() const;
  void Release() const;
  struct Use;

  static constexpr std::uint64_t kClosedBit = 1ull << 63;
  mutable std::atomic<std::uint64_t> uses_{0};  // calls inside, and kClosedBit
  mutable std::atomic<std::intptr_t> handle_{-1};
  mutable std::atomic<std::intptr_t> wake_{0};  // Windows: the event that wakes blocked receives
  mutable std::atomic<std::intptr_t> ready_{0};  // Windows: set when a datagram may be waiting
  std::atomic<int> readTimeoutMs_{0};
  std::atomic<bool> closed_{false};
  UdpAddr local_;
  std::string listenText_;
};

}  // namespace lumarest::platform
