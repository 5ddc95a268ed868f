#pragma once
// Proof that a leg's node holds the WireGuard private key of the peer it names: a MAC keyed from
// the X25519 shared secret of the node's and the relay host's WireGuard keys, over the node's
// GUID, a fresh nonce and the time. Only the two ends can make it; a relay host run by this agent
// admits a leg only with one (the hub's endpoint ignores the member).
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "intern/common/clock.h"
#include "intern/common/result.h"

namespace lumarest::tlstunnel {

struct LegProof {
  std::string nonce;  // base64 of 16 random bytes
  std::int64_t time = 0;  // Unix seconds
  std::string mac;    // base64 of HMAC-SHA-256
  bool operator==(const LegProof&) const = default;
};

// How far the proof's time may be from the relay host's clock.
inline constexpr std::chrono::seconds kProofWindow{120};

// keys in base64 as WireGuard writes them.
common::Result<LegProof> MakeLegProof(std::string_view nodePrivateKey, std::string_view relayPublicKey,
                                      const std::string& node, common::TimePoint now);

// Checks proofs against the relay host's key and remembers their nonces for the window, so that a
// proof seen once is refused again. Thread-safe.
class ProofChecker {
 public:
  explicit ProofChecker(std::size_t maxRemembered = 4096) : max_(maxRemembered) {}
  // Empty when the proof holds; otherwise why not (for the log, never the key).
  std::string Check(const std::optional<LegProof>& proof, std::string_view relayPrivateKey,
                    std::string_view nodePublicKey, const std::string& node, common::TimePoint now);

 private:
  std::mutex mu_;
  std::size_t max_;
  std::multimap<std::int64_t, std::string> byTime_;  // time -> nonce
  std::map<std::string, std::int64_t> seen_;         // nonce -> time
};

// HMAC-SHA-256 (RFC 2104), for the proof and its tests.
std::array<std::uint8_t, 32> HmacSha256(std::string_view key, std::string_view message);

}  // namespace lumarest::tlstunnel
