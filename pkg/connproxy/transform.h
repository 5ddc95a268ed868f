#pragma once
// The masking transform of cloaked traffic: the first four bytes of a WireGuard message are XORed
// with a mask shared by every agent, and handshake messages and keepalives get random padding so
// that their sizes do not give them away.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "intern/common/result.h"

namespace lumarest::connproxy {

// Both operations work in place on the datagram at data and return its new length; the caller
// treats the input as consumed. Wrap may append padding up to cap bytes from data.
class Transform {
 public:
  virtual ~Transform() = default;
  virtual common::Result<std::size_t> Unwrap(std::uint8_t* data, std::size_t len) = 0;
  virtual common::Result<std::size_t> Wrap(std::uint8_t* data, std::size_t len, std::size_t cap) = 0;
};

// The key text every agent masks with, and the padding limit it gives the transform. Both ends of
// a cloaked path must derive the same mask, so these never change.
inline constexpr std::string_view kSharedMaskKey = "Lm7qR2vX";
inline constexpr int kAgentMaxPad = 48;
// Mask of an empty key. Like the shared key's mask, its first byte is outside 0..7 so that a masked
// message never starts with a probe's 0 or a plain WireGuard type.
inline constexpr std::array<std::uint8_t, 4> kDefaultMask = {0x2D, 0x9B, 0x4E, 0xC1};
// Largest padding Unwrap recognises, whatever the sender's limit.
inline constexpr int kUnwrapMaxPad = 48;

class XORTransform : public Transform {
 public:
  XORTransform(std::array<std::uint8_t, 4> mask, int maxPad) : mask_(mask), maxPad_(maxPad) {}

  common::Result<std::size_t> Unwrap(std::uint8_t* data, std::size_t len) override;
  common::Result<std::size_t> Wrap(std::uint8_t* data, std::size_t len, std::size_t cap) override;
  const std::array<std::uint8_t, 4>& Mask() const { return mask_; }
  int MaxPad() const { return maxPad_; }

 private:
  std::array<std::uint8_t, 4> mask_;
  int maxPad_;
};

std::shared_ptr<XORTransform> NewXORTransform(int maxPad, std::string_view key);

// Appends 2..maxPad padding bytes (first byte = their count) when cap leaves room; new length.
std::size_t PadPacket(std::uint8_t* data, std::size_t len, std::size_t cap, int maxPad);

// SHA-256 of data (used for the mask derivation).
std::array<std::uint8_t, 32> Sha256(const void* data, std::size_t len);

}  // namespace lumarest::connproxy
