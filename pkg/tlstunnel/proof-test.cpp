#include "pkg/tlstunnel/proof.h"

#include <gtest/gtest.h>

#include "intern/crypto/crypto.h"
#include "pkg/tlstunnel/internal.h"

namespace lumarest::tlstunnel {
namespace {

using namespace std::chrono_literals;

std::string Hex(const std::array<std::uint8_t, 32>& a) {
  std::string s;
  for (auto b : a) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    s += h;
  }
  return s;
}

TEST(LegProofTest, HmacSha256KnownAnswers) {
  // RFC 4231, test cases 2 and 6 (a key longer than the block).
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(HmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(LegProofTest, OnlyTheHolderOfTheNodesKeyProvesItOnceWithinTheWindow) {
  auto node = crypto::GenerateKeyPair();
  auto relay = crypto::GenerateKeyPair();
  auto other = crypto::GenerateKeyPair();
  ASSERT_TRUE(node.ok() && relay.ok() && other.ok());
  const common::TimePoint now{std::chrono::seconds(1797363901)};
  auto good = MakeLegProof(node->PrivateKey, relay->PublicKey, "guid-a", now);
  ASSERT_TRUE(good.ok()) << good.error().Message();
  // Through the hello and back unchanged.
  auto hello = detail::DecodeHello(detail::EncodeHello({"guid-a", "", *good}));
  ASSERT_TRUE(hello.ok());
  ASSERT_TRUE(hello->proof.has_value());
  EXPECT_EQ(*hello->proof, *good);

  auto forged = MakeLegProof(other->PrivateKey, relay->PublicKey, "guid-a", now);
  ASSERT_TRUE(forged.ok());
  LegProof tampered = *good;
  tampered.time += 1;
  struct Case {
    const char* what;
    std::optional<LegProof> proof;
    std::string node;
    common::TimePoint at;
    std::string want;
  } cases[] = {
      {"missing", std::nullopt, "guid-a", now, "no proof"},
      {"another key", *forged, "guid-a", now, "bad proof"},
      {"another node's GUID", *good, "guid-b", now, "bad proof"},
      {"time changed", tampered, "guid-a", now, "bad proof"},
      {"too old", *good, "guid-a", now + 121s, "proof out of time"},
      {"from the future", *good, "guid-a", now - 121s, "proof out of time"},
      {"good", *good, "guid-a", now + 100s, ""},
      {"replayed", *good, "guid-a", now + 101s, "proof used before"},
  };
  ProofChecker checker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(checker.Check(c.proof, relay->PrivateKey, node->PublicKey, c.node, c.at), c.want);
  }
  // A malformed proof reads as none.
  auto bad = detail::DecodeHello(R"({"node":"guid-a","proof":{"nonce":1,"time":"x","mac":"m"}})");
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(bad->proof.has_value());
}

}  // namespace
}  // namespace lumarest::tlstunnel
