#include "intern/crypto/crypto.h"
#include "intern/platform/platform.h"

namespace lumarest::crypto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t n = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t(data[i]) << 16;
    if (rest == 2) n |= std::uint32_t(data[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

common::Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  const common::Error bad("illegal base64 data", common::ErrorKind::kInvalid);
  if (text.size() % 4 != 0) return bad;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t n = 0;
    for (int j = 0; j < 4; ++j) {
      int v = j >= 4 - pad ? 0 : Value(text[i + j]);
      if (v < 0) return bad;
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    // Bits under the padding must be zero, so that every byte string has one text.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return bad;
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

common::Result<Key> NewPrivateKey() {
  Key k;
  auto st = platform::RandomBytes(k.data(), k.size());
  if (!st.ok()) return st.error().Wrap("failed to generate private key");
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

common::Result<KeyPair> GenerateKeyPair() {
  auto priv = NewPrivateKey();
  if (!priv) return priv.error();
  Key pub = X25519Base(*priv);
  KeyPair kp{Base64Encode(*priv), Base64Encode(pub)};
  priv->fill(0);
  return kp;
}

common::Result<std::string> PublicKeyOf(std::string_view privateKeyBase64) {
  auto raw = Base64Decode(privateKeyBase64);
  if (!raw) return raw.error().Wrap("invalid private key");
  if (raw->size() != kKeySize) return common::Error("invalid private key: wrong length", common::ErrorKind::kInvalid);
  Key k;
  std::copy(raw->begin(), raw->end(), k.begin());
  std::fill(raw->begin(), raw->end(), 0);
  Key pub = X25519Base(k);
  k.fill(0);
  return Base64Encode(pub);
}

}  // namespace lumarest::crypto
