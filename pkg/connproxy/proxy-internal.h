#pragma once
// The entry record and the helpers shared by the proxy's source files.
#include <chrono>
#include <cstring>

#include "pkg/connproxy/path.h"
#include "pkg/connproxy/proxy.h"

namespace lumarest::connproxy {

inline std::int64_t ToNs(common::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline common::TimePoint FromNs(std::int64_t ns) {
  return common::TimePoint(std::chrono::duration_cast<common::TimePoint::duration>(std::chrono::nanoseconds(ns)));
}
inline std::uint64_t PackCID(const ConnID& c) {
  std::uint64_t v;
  std::memcpy(&v, c.data(), 8);
  return v;
}
inline ConnID UnpackCID(std::uint64_t v) {
  ConnID c;
  std::memcpy(c.data(), &v, 8);
  return c;
}

inline constexpr auto kObservedFresh = std::chrono::seconds(120);
inline constexpr auto kAutoIdle = std::chrono::seconds(180);
inline constexpr int kAutoPerIP = 256;
inline constexpr int kAbsentLimit = 5;
// New automatic entries per source IP: a burst, then a steady rate.
inline constexpr double kAutoBurst = 32;
inline constexpr double kAutoPerSecond = 16;
// Checks of unproven addresses: at most one per entry in this span, and one per source IP in the
// shorter one.
inline constexpr auto kVerifyInterval = std::chrono::seconds(5);
inline constexpr auto kVerifyPerSource = std::chrono::seconds(1);
// Handshake initiations from unproven addresses that WireGuard may still answer.
inline constexpr std::size_t kPendingInits = 4;
inline constexpr auto kPendingInitLife = std::chrono::seconds(15);
// Socket buffers of the public and loopback sockets.
inline constexpr int kPublicSocketBuffer = 4 << 20;
inline constexpr int kLoopSocketBuffer = 1 << 20;
inline constexpr std::size_t kHeadroom = kShortHeaderSize;
inline constexpr std::size_t kMaxDatagram = 65536;

struct Proxy::Entry {
  std::atomic<std::uint64_t> remote{0};  // packed UdpAddr; equals mapKey
  std::atomic<std::shared_ptr<UdpSocket>> wgSock;
  std::atomic<int> localPort{0};
  std::atomic<std::int64_t> lastSeen{0};
  std::atomic<bool> cloaked{false};
  std::atomic<std::uint64_t> observed{0};
  std::atomic<std::int64_t> observedAt{0};
  std::atomic<std::int32_t> initsSinceIn{0};
  std::atomic<std::int64_t> stallSince{0};
  std::atomic<std::uint64_t> remoteCID{0};
  std::atomic<bool> hasRemoteCID{false};
  // An address the peer may have moved to (a datagram or a probe came from there); it moves only
  // when WireGuard answers a handshake initiation that arrived from it.
  std::atomic<std::uint64_t> candidate{0};
  std::atomic<std::int64_t> lastVerify{0};
  // Initiations that arrived from addresses other than the one the entry sends to, by sender
  // index: WireGuard's response goes back to the address its initiation came from.
  struct PendingInit {
    std::uint32_t index = 0;
    UdpAddr from;
    std::int64_t at = 0;
  };
  std::mutex initsMu;
  std::array<PendingInit, kPendingInits> inits{};
  std::atomic<bool> removed{false};
  ConnID localCID{};

  // The stream a tunnel leg attached, and the path rules. The reader's per-datagram cost of an
  // entry with neither is the one relaxed load of flags.
  static constexpr std::uint8_t kHasStream = 1;
  static constexpr std::uint8_t kWatched = 2;
  std::atomic<std::uint8_t> flags{0};
  std::mutex streamMu;  // serialises replacements of stream (and kHasStream with it)
  std::atomic<std::shared_ptr<StreamBox>> stream;
  std::atomic<bool> inViaStream{false};
  PathState path;
  // With streamMu held: puts box in (none removes), the has-stream flag in step with it.
  void StoreStream(std::shared_ptr<StreamBox> box);

  // Guarded by peersMu_.
  bool registered = false;
  std::string guid;
  std::string name;
  UdpAddr mapKey;
  std::string configKey;  // the key the agent registered it under (it keeps that after roaming)
  std::vector<std::string> candidates;
  bool staticEndpoint = false;

  void Touch(common::TimePoint now) { lastSeen.store(ToNs(now), std::memory_order_relaxed); }
  void SetObserved(const UdpAddr& a, common::TimePoint now) {
    observed.store(a.Pack(), std::memory_order_relaxed);
    observedAt.store(ToNs(now), std::memory_order_relaxed);
  }
  bool ObservedFresh(common::TimePoint now) const {
    auto at = observedAt.load(std::memory_order_relaxed);
    return at > 0 && ToNs(now) - at < std::chrono::nanoseconds(kObservedFresh).count();
  }
  UdpAddr Remote() const { return UdpAddr::Unpack(remote.load(std::memory_order_relaxed)); }
  UdpAddr OutboundAddr() const {
    auto o = observed.load(std::memory_order_relaxed);
    return o ? UdpAddr::Unpack(o) : Remote();
  }
  void NoteInit(common::TimePoint now) {
    if (initsSinceIn.fetch_add(1, std::memory_order_relaxed) == 0) stallSince.store(ToNs(now), std::memory_order_relaxed);
  }
  // The entry keeps the address it sends to; a datagram from there only refreshes the observation.
  bool Confirms(const UdpAddr& a) const {
    auto o = observed.load(std::memory_order_relaxed);
    return o ? o == a.Pack() : remote.load(std::memory_order_relaxed) == a.Pack();
  }
  void NoteInbound() {
    initsSinceIn.store(0, std::memory_order_relaxed);
    stallSince.store(0, std::memory_order_relaxed);
  }
};

struct Proxy::StreamBox {
  std::shared_ptr<PacketStream> s;
  StreamMode mode = StreamMode::kFollowInbound;
};

inline void Proxy::Entry::StoreStream(std::shared_ptr<StreamBox> box) {
  const bool has = box != nullptr;
  stream.store(std::move(box));
  if (has) {
    flags.fetch_or(kHasStream, std::memory_order_relaxed);
  } else {
    flags.fetch_and(static_cast<std::uint8_t>(~kHasStream), std::memory_order_relaxed);
  }
}

// A loopback socket on the loop thread. The loop thread alone frees it, between two waits, so a
// readiness report never outlives its record.
struct Proxy::LoopReg {
  EntryPtr entry;
  std::shared_ptr<UdpSocket> sock;
  std::atomic<bool> gone{false};
};

template <typename... A>
void Proxy::Info(fmt::format_string<A...> f, A&&... a) const {
  if (config_.log) config_.log(fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void Proxy::Debug(fmt::format_string<A...> f, A&&... a) const {
  if (Debugging()) config_.logDebug(fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void Proxy::Trace(fmt::format_string<A...> f, A&&... a) const {
  if (Tracing()) config_.logTrace(fmt::format(f, std::forward<A>(a)...));
}

inline std::string HexPrefix(const Nonce& n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 8; ++i) {
    s.push_back(d[n[static_cast<std::size_t>(i)] >> 4]);
    s.push_back(d[n[static_cast<std::size_t>(i)] & 15]);
  }
  return s;
}

}  // namespace lumarest::connproxy
