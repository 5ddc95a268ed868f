#include "pkg/connproxy/transform.h"

#include <cstring>

#include "pkg/connproxy/packet.h"

namespace lumarest::connproxy {

namespace {

std::size_t SizeOfType(std::uint8_t type) {
  switch (type) {
    case 1:
      return 148;
    case 2:
      return 92;
    case 3:
      return 64;
    case 4:
      return kWGKeepaliveSize;
    default:
      return 0;
  }
}

}  // namespace

std::shared_ptr<XORTransform> NewXORTransform(int maxPad, std::string_view key) {
  std::array<std::uint8_t, 4> mask = kDefaultMask;
  if (!key.empty()) {
    auto d = Sha256(key.data(), key.size());
    std::memcpy(mask.data(), d.data(), 4);
    if (mask[1] == 0 && mask[2] == 0 && mask[3] == 0) mask[1] = d[4] != 0 ? d[4] : 0xFF;
  }
  return std::make_shared<XORTransform>(mask, maxPad < 2 ? 2 : maxPad);
}

std::size_t PadPacket(std::uint8_t* data, std::size_t len, std::size_t cap, int maxPad) {
  if (maxPad < 2) maxPad = 2;
  std::size_t n = 2 + static_cast<std::size_t>(FastRandom() % static_cast<std::uint64_t>(maxPad - 1));
  if (cap < len || cap - len < n) return len;
  FastRandomFill(data + len, n);
  data[len] = static_cast<std::uint8_t>(n);
  return len + n;
}

common::Result<std::size_t> XORTransform::Wrap(std::uint8_t* data, std::size_t len, std::size_t cap) {
  if (len < 4) return len;
  std::uint8_t type = data[0];
  for (int i = 0; i < 4; ++i) data[i] ^= mask_[static_cast<std::size_t>(i)];
  bool pad = type == 1 || type == 2 || type == 3 || (type == 4 && len == kWGKeepaliveSize);
  if (pad && maxPad_ > 0) len = PadPacket(data, len, cap, maxPad_);
  return len;
}

common::Result<std::size_t> XORTransform::Unwrap(std::uint8_t* data, std::size_t len) {
  if (len < 4) return len;
  for (int i = 0; i < 4; ++i) data[i] ^= mask_[static_cast<std::size_t>(i)];
  std::size_t size = SizeOfType(data[0]);
  if (size == 0) return len;
  // Peers cut padding this way, so a data message of size + p bytes whose byte at size happens to
  // be p is cut as well (WireGuard then drops it); changing it would break the wire format.
  if (len > size) {
    std::size_t p = data[size];
    if (p >= 2 && p <= static_cast<std::size_t>(kUnwrapMaxPad) && len == size + p) return size;
  }
  return len;
}

// Compact SHA-256 (FIPS 180-4); only the mask derivation uses it, once per transform.
std::array<std::uint8_t, 32> Sha256(const void* data, std::size_t len) {
  static constexpr std::uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  const auto* in = static_cast<const std::uint8_t*>(data);
  std::size_t total = ((len + 9 + 63) / 64) * 64;
  std::uint8_t block[64];
  for (std::size_t off = 0; off < total; off += 64) {
    for (std::size_t i = 0; i < 64; ++i) {
      std::size_t pos = off + i;
      if (pos < len) block[i] = in[pos];
      else if (pos == len) block[i] = 0x80;
      else if (pos >= total - 8) block[i] = static_cast<std::uint8_t>((static_cast<std::uint64_t>(len) * 8) >> (8 * (total - 1 - pos)));
      else block[i] = 0;
    }
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = (std::uint32_t(block[4 * i]) << 24) | (std::uint32_t(block[4 * i + 1]) << 16) |
             (std::uint32_t(block[4 * i + 2]) << 8) | block[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[static_cast<std::size_t>(4 * i + j)] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
  return out;
}

}  // namespace lumarest::connproxy
