#pragma once
// Tunnel-ID checks of many peers at once from one socket: one ping each, resent every quarter of
// the time-out to those that have not answered, and every pong matched to its ping by nonce and
// sender. One deadline for all, however many peers.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "intern/common/clock.h"
#include "intern/platform/udp.h"
#include "pkg/connproxy/packet.h"

namespace lumarest::daemon::datapath {

struct IDCheckTarget {
  std::string address;  // an IPv4 literal (the peer's overlay address)
  int port = 0;
  std::string expectedGUID;
};

struct IDCheckAnswer {
  bool ok = false;
  common::Duration rtt{0};
  std::string error;  // when not ok: "GUID mismatch: got %s, want %s", a socket error, or no pong
};

// Sans-I/O: which ping a received datagram answers. Only a pong with a known nonce from the
// address that ping went to counts, once.
class PongMatcher {
 public:
  struct Pong {
    std::size_t index;
    std::string guid;
    bool guidMatches;
  };
  // The ping of target index went to `to` with `nonce`.
  void Expect(std::size_t index, const platform::UdpAddr& to, const connproxy::Nonce& nonce, std::string guid);
  std::optional<Pong> Match(std::span<const std::uint8_t> datagram, const platform::UdpAddr& from);
  std::size_t Open() const { return open_; }

 private:
  struct NonceHash {
    std::size_t operator()(const connproxy::Nonce& n) const;
  };
  struct Entry {
    std::size_t index;
    platform::UdpAddr to;
    std::string guid;
  };
  std::unordered_map<connproxy::Nonce, Entry, NonceHash> byNonce_;
  std::size_t open_ = 0;
};

// One answer per target, in order. The deadline is read on clock; round trips are measured on the
// steady clock.
std::vector<IDCheckAnswer> TunnelIDChecks(const std::vector<IDCheckTarget>& targets, const std::string& ownGUID,
                                          common::Duration timeout, common::Clock& clock);

}  // namespace lumarest::daemon::datapath
