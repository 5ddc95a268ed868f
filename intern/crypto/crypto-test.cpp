#include "intern/crypto/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#ifdef LUMAREST_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

#include "intern/platform/platform.h"

namespace lumarest::crypto {
namespace {

Key FromHex(const std::string& hex) {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return k;
}

std::string ToHex(const Key& k) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto b : k) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

TEST(X25519Test, Rfc7748Vectors) {
  // Section 5.2.
  EXPECT_EQ(ToHex(X25519(FromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                         FromHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  // Section 6.1: both public keys and the shared secret from either side.
  const Key alice = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob = FromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Key alicePub = X25519Base(alice), bobPub = X25519Base(bob);
  EXPECT_EQ(ToHex(alicePub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(bobPub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(ToHex(X25519(alice, bobPub)), shared);
  EXPECT_EQ(ToHex(X25519(bob, alicePub)), shared);
}

TEST(X25519Test, Rfc7748IteratedLadder) {
  Key k{}, u{};
  k[0] = 9;
  u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    Key next = X25519(k, u);
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(ToHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(ToHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

#ifdef LUMAREST_HAVE_OPENSSL
Key OpenSSLPublic(const Key& priv) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  Key pub{};
  size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len);
  EVP_PKEY_free(pkey);
  return pub;
}

Key OpenSSLShared(const Key& priv, const Key& peer) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* ppeer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  Key out{};
  size_t len = out.size();
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, ppeer);
  EVP_PKEY_derive(ctx, out.data(), &len);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(ppeer);
  EVP_PKEY_free(pkey);
  return out;
}

TEST(X25519Test, AgreesWithOpenSSLOnRandomInputs) {
  for (int i = 0; i < 200; ++i) {
    Key priv{}, u{};
    ASSERT_TRUE(platform::RandomBytes(priv.data(), priv.size()).ok());
    ASSERT_TRUE(platform::RandomBytes(u.data(), u.size()).ok());
    // Unclamped scalars and u values with the top bit set or above p must be handled alike.
    if (i % 4 == 0) u.fill(0xFF);
    EXPECT_EQ(ToHex(X25519Base(priv)), ToHex(OpenSSLPublic(priv))) << "case " << i;
    Key shared = X25519(priv, u);
    Key theirs = OpenSSLShared(priv, u);
    if (shared != Key{}) {
      EXPECT_EQ(ToHex(shared), ToHex(theirs)) << "case " << i;
    }
  }
}
#endif

TEST(Base64Test, RoundTripsAndRejectsMalformedText) {
  struct Case {
    std::string raw, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(c.raw.begin(), c.raw.end());
    EXPECT_EQ(Base64Encode(bytes), c.text);
    auto back = Base64Decode(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, bytes);
  }
  for (std::string bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v!A==", "Zm=v", "====", "Zg==Zg=="}) {
    auto r = Base64Decode(bad);
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(common::ErrorKind::kInvalid));
    }
  }
}

TEST(KeysTest, GeneratedPairMatchesAndIsClamped) {
  auto a = GenerateKeyPair();
  auto b = GenerateKeyPair();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->PrivateKey.size(), 44u);
  EXPECT_EQ(a->PublicKey.size(), 44u);
  EXPECT_NE(a->PrivateKey, b->PrivateKey);
  auto pub = PublicKeyOf(a->PrivateKey);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(*pub, a->PublicKey);
  auto raw = Base64Decode(a->PrivateKey);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ((*raw)[0] & 7, 0);
  EXPECT_EQ((*raw)[31] & 0xC0, 0x40);
}

TEST(KeysTest, PublicKeyOfRejectsBadKeys) {
  EXPECT_FALSE(PublicKeyOf("not base64").ok());
  EXPECT_FALSE(PublicKeyOf("Zm9v").ok());  // valid text, wrong length
}

}  // namespace
}  // namespace lumarest::crypto
