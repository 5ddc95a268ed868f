#pragma once
// The path rules of a watched peer: when UDP to it goes silent after a send, probes confirm the
// silence and its outbound traffic moves onto the attached stream; an answered probe brings it back.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "intern/common/clock.h"
#include "intern/platform/udp.h"

namespace lumarest::connproxy {

inline constexpr auto kPathSilence = std::chrono::seconds(5);
inline constexpr auto kPathProbeWait = std::chrono::seconds(3);
inline constexpr auto kPathFirstInterval = std::chrono::seconds(60);
inline constexpr auto kPathMaxInterval = std::chrono::hours(1);
inline constexpr auto kPathReturnWindow = std::chrono::minutes(15);
inline constexpr auto kPathTick = std::chrono::seconds(1);

// The decision state of one entry. The zero time point means "unset".
struct PathDecider {
  bool onStream = false;
  common::TimePoint since{};
  common::TimePoint probeAt{};    // unset: no probe awaited
  common::TimePoint nextProbe{};  // on the stream: when the next UDP probe is due
  common::Duration interval{0};
  common::TimePoint returnedAt{};

  struct Outcome {
    bool probe = false;
    std::string message;  // empty: nothing to log
  };
  // pongAt: the last probe pong; sendSince: the first UDP send since the peer's last sign of life.
  // A pure function of its arguments and this state.
  Outcome Step(common::TimePoint now, common::TimePoint pongAt, common::TimePoint sendSince);
};

// Per entry; the atomics are touched by the entry's reader, the public-socket reader and the rule
// round without a common lock.
struct PathState {
  std::atomic<bool> onStream{false};
  std::atomic<std::int64_t> pongAt{0};     // ns since the epoch; 0 = never
  std::atomic<std::int64_t> sendSince{0};  // ns since the epoch; 0 = nothing unanswered
  std::mutex mu;
  PathDecider d;  // guarded by mu

  void NotePong(common::TimePoint now);
  void NoteProof() { sendSince.store(0, std::memory_order_relaxed); }
  // Before a batch goes out over UDP. Keepalives alone expect no answer and start no wait.
  void NoteSends(const platform::UdpMessage* msgs, int n, common::TimePoint now);
};

}  // namespace lumarest::connproxy
