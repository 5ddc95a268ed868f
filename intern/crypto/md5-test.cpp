#include "intern/crypto/md5.h"

#include <gtest/gtest.h>

namespace lumarest::crypto {
namespace {

TEST(Md5, KnownDigests) {
  // RFC 1321's test suite, and one input longer than a block.
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Md5Hex(in), want) << in;
  EXPECT_EQ(Md5(std::string(1, '\0')).size(), 16u);
}

}  // namespace
}  // namespace lumarest::crypto
