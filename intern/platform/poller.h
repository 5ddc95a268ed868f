#pragma once
// Readiness of many UDP sockets for one thread: the thread waits once for all of them and then
// reads each ready socket with TryRecvBatch, so a thousand sockets need no thousand threads.
// Readiness is level-triggered: a socket left with datagrams is reported again by the next Wait.
#include <chrono>
#include <cstdint>
#include <memory>

#include "intern/common/result.h"
#include "intern/platform/udp.h"

namespace lumarest::platform {

class UdpPoller {
 public:
  static common::Result<std::unique_ptr<UdpPoller>> New();
  ~UdpPoller();
  UdpPoller(const UdpPoller&) = delete;
  UdpPoller& operator=(const UdpPoller&) = delete;

  // Reports the socket's readiness under tag (any value but ~0). Fails with kClosed for a
  // closed socket. Any thread.
  common::Status Add(const std::shared_ptr<UdpSocket>& sock, std::uint64_t tag);
  // Stops reporting the socket; a Wait already running may still report it once. Closing a
  // socket does not wake a Wait everywhere: remove it first. Any thread.
  void Remove(const std::shared_ptr<UdpSocket>& sock);
  // Waits until a watched socket has datagrams, Wake is called or timeout passes, and stores the
  // tags of the ready sockets (at most max). 0 when woken or timed out. One thread at a time.
  common::Result<int> Wait(std::uint64_t* tags, int max, std::chrono::milliseconds timeout);
  // Ends the running Wait, or the next one, early. Any thread.
  void Wake();

 private:
  struct Impl;
  explicit UdpPoller(std::unique_ptr<Impl> impl);
  // A use of the socket that holds its handle open even when it is being closed; -1 (and no use)
  // once the handle is gone.
  static std::intptr_t HoldHandle(const UdpSocket& s);
  static std::intptr_t EnterHandle(const UdpSocket& s);
  static void Release(const UdpSocket& s);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumarest::platform
