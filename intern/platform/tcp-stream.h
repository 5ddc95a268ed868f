#pragma once
// A TCP connection for short request-answer exchanges with a device: one deadline covers every
// read and write after it is set, so a silent or trickling peer cannot hold the caller.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "intern/common/result.h"

namespace lumarest::platform {

using Deadline = std::chrono::steady_clock::time_point;

class TcpStream {
 public:
  virtual ~TcpStream() = default;
  // Reads and writes after the deadline fail with kTimeout; the default is none.
  virtual void SetDeadline(Deadline deadline) = 0;
  // Up to n bytes as they arrive; 0 once the peer has ended its side.
  virtual common::Result<std::size_t> Read(char* out, std::size_t n) = 0;
  virtual common::Status WriteAll(std::string_view bytes) = 0;
};

// ip: an IPv4 literal. kTimeout when the connection is not made within the time-out, kRefused
// when nobody listens.
common::Result<std::unique_ptr<TcpStream>> TcpConnect(const std::string& ip, std::uint16_t port,
                                                      std::chrono::milliseconds timeout);

// A listener on 127.0.0.1 with a port of the system's choice, for stand-in peers in tests.
class TcpListener {
 public:
  virtual ~TcpListener() = default;
  virtual std::uint16_t Port() const = 0;
  // kTimeout when no connection came within the time-out.
  virtual common::Result<std::unique_ptr<TcpStream>> Accept(std::chrono::milliseconds timeout) = 0;
};
common::Result<std::unique_ptr<TcpListener>> ListenTcpLoopback();

}  // namespace lumarest::platform
