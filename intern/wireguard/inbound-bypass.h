#pragma once
// Which hosts that connect to this one over the uplink get a host route back through the uplink
// while all-traffic mode is on (their replies would go into the tunnel otherwise).
//
// A sniffed packet cannot be trusted: its source may be forged. So a source earns a route only by
// a connection attempt to a port that is allowed and that a local service listens on; the route
// is provisional and expires soon unless the handshake completes: an ACK of the SYN-ACK that left
// (its sequence number plus one), which a forger who never sees the reply cannot send. New routes are rate-limited and bounded in number, and all
// route work runs on the worker, never in the packet path.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "intern/common/clock.h"

namespace lumarest::wireguard {

// The fields of one IPv4 TCP segment that the decision needs: one that arrived on the uplink, or
// (outbound set by the reader) a SYN-ACK this host sent there.
struct InboundSegment {
  std::array<std::uint8_t, 4> src{};
  std::array<std::uint8_t, 4> dst{};
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  std::uint32_t seq = 0;
  std::uint32_t ackNum = 0;
  bool syn = false;
  bool ack = false;
  bool rst = false;
  bool outbound = false;
};

// An IPv4 packet's TCP header fields; none for anything else, a fragment, or a packet too short
// for the headers it announces.
std::optional<InboundSegment> ParseInboundSegment(const std::uint8_t* data, std::size_t len);

struct InboundPolicy {
  std::set<std::uint16_t> allowedPorts;
  // Whether a local service listens on the TCP port (asked on the worker).
  std::function<bool(std::uint16_t port)> listening;
  std::size_t maxEntries = 256;
  std::size_t maxQueued = 128;
  common::Duration pendingTtl = std::chrono::seconds(20);
  common::Duration establishedTtl = std::chrono::minutes(10);
  // New routes: a burst, then one per refill interval.
  int burst = 8;
  common::Duration refill = std::chrono::seconds(5);
  common::Duration tick = std::chrono::milliseconds(200);
};

class InboundBypass {
 public:
  // route and unroute take a dotted IPv4 address and run on the worker.
  InboundBypass(InboundPolicy policy, std::shared_ptr<common::Clock> clock,
                std::function<void(const std::string&)> route, std::function<void(const std::string&)> unroute);
  ~InboundBypass();  // stops and joins the worker; routes it made are removed

  // The packet path: copies the segment into a bounded queue and returns.
  void OnSegment(const InboundSegment& seg);

  void Start();
  void Stop();
  // One round of the worker: the queued segments, then the expired entries.
  void RunOnce();

  enum class State { kPending, kEstablished };
  std::map<std::string, State> Entries() const;

 private:
  struct Entry {
    State state = State::kPending;
    std::uint16_t port = 0;
    common::TimePoint expires;
    // Initial sequence numbers of the SYN-ACKs sent to the source (a few connections at once).
    std::array<std::uint32_t, 4> synAckSeq{};
    std::size_t synAcks = 0;
  };
  bool TakeToken(common::TimePoint now);
  void Handle(const InboundSegment& seg, common::TimePoint now);
  void RemoveAll();

  InboundPolicy policy_;
  std::shared_ptr<common::Clock> clock_;
  std::function<void(const std::string&)> route_;
  std::function<void(const std::string&)> unroute_;

  std::mutex queueMu_;
  std::deque<InboundSegment> queue_;

  // Worker-only state; entriesMu_ lets Entries() read it.
  mutable std::mutex entriesMu_;
  std::map<std::string, Entry> entries_;
  double tokens_ = 0;
  common::TimePoint lastRefill_{};
  bool started_ = false;

  std::mutex runMu_;  // one RunOnce at a time
  std::mutex workerMu_;
  std::jthread worker_;
};

}  // namespace lumarest::wireguard
