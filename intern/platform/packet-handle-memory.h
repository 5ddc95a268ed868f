#pragma once
// Test support: an in-memory packet source. It records every open, hands a pushed packet to the
// open handle whose filter (and layer) takes it, as the driver would, collects what the handles
// send, and lets a test wait until a handle's reader has dealt with everything pushed to it.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "intern/platform/packet-handle.h"

namespace lumarest::platform {

class MemoryPacketSource : public std::enable_shared_from_this<MemoryPacketSource> {
 public:
  struct Open {
    PacketOpenRequest request;
    bool closed = false;
  };
  struct Sent {
    int handle = 0;  // index into Opens()
    std::vector<std::uint8_t> packet;
    PacketAddress addr;
  };

  static std::shared_ptr<MemoryPacketSource> Make();

  // The opener to give to the code under test.
  PacketOpener Opener();
  // The next opens whose filter contains this text fail with the given error.
  void FailOpen(std::string filterPart, common::Error error);
  // This host's own addresses (host order), for the filters' localAddr.
  void SetLocal(std::set<std::uint32_t> addrs);

  // Offers a packet like the driver: to the highest-priority open handle of that layer whose
  // filter matches. The handle's index, or -1 when none took it (the packet would continue).
  int Push(std::vector<std::uint8_t> packet, PacketAddress addr);
  // Straight into one handle's queue, filter unchecked.
  void PushTo(int handle, std::vector<std::uint8_t> packet, PacketAddress addr);
  // Waits until the handle's queue is empty and its reader is back in Recv; false on timeout.
  bool WaitIdle(int handle, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  std::vector<Open> Opens() const;
  std::vector<Sent> TakeSent();

 private:
  MemoryPacketSource() = default;
  class Handle;
  struct Queue {
    std::deque<std::pair<std::vector<std::uint8_t>, PacketAddress>> packets;
    PacketFilter filter;
    bool shut = false;
    bool cancel = false;
    int waiting = 0;
  };

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Open> opens_;
  std::vector<std::unique_ptr<Queue>> queues_;
  std::vector<Sent> sent_;
  std::vector<std::pair<std::string, common::Error>> failures_;
  std::set<std::uint32_t> local_;
};

}  // namespace lumarest::platform
