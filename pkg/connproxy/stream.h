#pragma once
// A second way to a peer beside UDP: a packet stream (a TLS tunnel leg) attached to the peer's
// proxy entry. The proxy implements StreamHost; the tunnel package codes against these two
// interfaces only, so its tests run on fakes.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "intern/common/clock.h"

namespace lumarest::connproxy {

// Never blocks; copies the datagram (the caller reuses its buffer) and may drop it.
class PacketStream {
 public:
  virtual ~PacketStream() = default;
  virtual void Send(std::span<const std::uint8_t> datagram) = 0;
};

// When an entry's outbound datagrams use its attached stream instead of UDP.
enum class StreamMode : int {
  kFollowInbound = 0,  // the peer's last datagrams came over the stream (endpoint side)
  kPathDecides = 1,    // the path decider has the entry on the stream (automatic leg)
  kAlways = 2,         // forced leg
};

// Held by a leg for as long as its stream lives.
class StreamLink {
 public:
  virtual ~StreamLink() = default;
  // A datagram from the stream to WireGuard; one shorter than 4 bytes is dropped.
  virtual void Deliver(std::span<const std::uint8_t> datagram) = 0;
  // Removes the stream when the entry still holds this link's; otherwise nothing.
  virtual void Detach() = 0;
  // Follows the GUID to its current entry: this link, a new link on a new entry, or none.
  virtual std::shared_ptr<StreamLink> Reattach() = 0;
};

class StreamHost {
 public:
  virtual ~StreamHost() = default;
  // None when the GUID is empty, the stream missing or no entry is registered with the GUID.
  virtual std::shared_ptr<StreamLink> AttachStream(const std::string& guid, std::shared_ptr<PacketStream> stream,
                                                   StreamMode mode) = 0;
  virtual bool HasRegisteredGUID(const std::string& guid) const = 0;
  // Puts the GUID under the path rules; the returned function ends that.
  virtual std::function<void()> WatchPath(const std::string& guid) = 0;
  virtual bool PathWantsStream(const std::string& guid) const = 0;
  // Whether the GUID's traffic rides its stream now and, when the decider moved it, since when
  // (the zero time otherwise).
  virtual std::pair<bool, common::TimePoint> StreamPath(const std::string& guid) const = 0;
};

}  // namespace lumarest::connproxy
