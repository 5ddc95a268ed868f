#pragma once
// WireGuard keys: X25519 (RFC 7748) in portable constant-time code for both builds, and the
// standard base64 text form in which keys travel.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::crypto {

inline constexpr std::size_t kKeySize = 32;
using Key = std::array<std::uint8_t, kKeySize>;

// scalar * u (the scalar is clamped, the top bit of u is ignored, as RFC 7748 requires).
Key X25519(const Key& scalar, const Key& u);
// scalar * base point (u = 9): the public key of a private key.
Key X25519Base(const Key& scalar);

// 32 random bytes from the platform, clamped.
common::Result<Key> NewPrivateKey();

std::string Base64Encode(std::span<const std::uint8_t> data);
// Standard alphabet with padding; anything else is kInvalid.
common::Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

struct KeyPair {
  std::string PrivateKey;  // base64
  std::string PublicKey;   // base64
};
common::Result<KeyPair> GenerateKeyPair();
// The base64 public key of a base64 private key.
common::Result<std::string> PublicKeyOf(std::string_view privateKeyBase64);

}  // namespace lumarest::crypto
