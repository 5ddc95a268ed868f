#include "pkg/tlstunnel/proof.h"

#include <array>
#include <cstring>

#include "intern/crypto/crypto.h"
#include "intern/platform/platform.h"
#include "pkg/connproxy/transform.h"

namespace lumarest::tlstunnel {

namespace {

constexpr std::string_view kLabel = "lumarest tls leg proof v1";

common::Result<crypto::Key> KeyOf(std::string_view b64) {
  auto raw = crypto::Base64Decode(b64);
  if (!raw.ok()) return raw.error();
  if (raw->size() != crypto::kKeySize) return common::Error("key of the wrong size", common::ErrorKind::kInvalid);
  crypto::Key k;
  std::memcpy(k.data(), raw->data(), k.size());
  return k;
}

std::string Bytes(const std::array<std::uint8_t, 32>& a) { return std::string(reinterpret_cast<const char*>(a.data()), a.size()); }

// The MAC key: the shared secret through SHA-256 with a label, so that it serves this use alone.
common::Result<std::string> MacKey(std::string_view privateKey, std::string_view publicKey) {
  auto priv = KeyOf(privateKey);
  if (!priv.ok()) return priv.error().Wrap("private key");
  auto pub = KeyOf(publicKey);
  if (!pub.ok()) return pub.error().Wrap("public key");
  const crypto::Key shared = crypto::X25519(*priv, *pub);
  std::string in(kLabel);
  in.append(reinterpret_cast<const char*>(shared.data()), shared.size());
  return Bytes(connproxy::Sha256(in.data(), in.size()));
}

std::string Message(const std::string& node, const std::string& nonce, std::int64_t time) {
  return std::string(kLabel) + "\n" + node + "\n" + nonce + "\n" + std::to_string(time);
}

bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::array<std::uint8_t, 32> HmacSha256(std::string_view key, std::string_view message) {
  std::string k(key);
  if (k.size() > 64) k = Bytes(connproxy::Sha256(k.data(), k.size()));
  k.resize(64, '\0');
  std::string inner(64, '\0'), outer(64, '\0');
  for (std::size_t i = 0; i < 64; ++i) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  inner.append(message);
  outer += Bytes(connproxy::Sha256(inner.data(), inner.size()));
  return connproxy::Sha256(outer.data(), outer.size());
}

common::Result<LegProof> MakeLegProof(std::string_view nodePrivateKey, std::string_view relayPublicKey,
                                      const std::string& node, common::TimePoint now) {
  auto key = MacKey(nodePrivateKey, relayPublicKey);
  if (!key.ok()) return key.error().Wrap("leg proof");
  std::array<std::uint8_t, 16> nonce;
  if (auto st = platform::RandomBytes(nonce.data(), nonce.size()); !st.ok()) return st.error().Wrap("leg proof");
  LegProof p;
  p.nonce = crypto::Base64Encode(nonce);
  p.time = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto mac = HmacSha256(*key, Message(node, p.nonce, p.time));
  p.mac = crypto::Base64Encode(mac);
  return p;
}

std::string ProofChecker::Check(const std::optional<LegProof>& proof, std::string_view relayPrivateKey,
                                std::string_view nodePublicKey, const std::string& node, common::TimePoint now) {
  if (!proof) return "no proof";
  const std::int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t window = kProofWindow.count();
  if (proof->time < t - window || proof->time > t + window) return "proof out of time";
  auto nonce = crypto::Base64Decode(proof->nonce);
  if (!nonce.ok() || nonce->size() != 16) return "bad proof";
  auto key = MacKey(relayPrivateKey, nodePublicKey);
  if (!key.ok()) return "no key to check the proof";
  const auto want = HmacSha256(*key, Message(node, proof->nonce, proof->time));
  auto got = crypto::Base64Decode(proof->mac);
  if (!got.ok() || !SameBytes(std::string_view(reinterpret_cast<const char*>(got->data()), got->size()), Bytes(want)))
    return "bad proof";
  std::lock_guard lock(mu_);
  // Nonces older than the window cannot come back: their time fails first.
  while (!byTime_.empty() && (byTime_.begin()->first < t - window || byTime_.size() >= max_)) {
    seen_.erase(byTime_.begin()->second);
    byTime_.erase(byTime_.begin());
  }
  if (seen_.count(proof->nonce)) return "proof used before";
  seen_[proof->nonce] = proof->time;
  byTime_.emplace(proof->time, proof->nonce);
  return {};
}

}  // namespace lumarest::tlstunnel
