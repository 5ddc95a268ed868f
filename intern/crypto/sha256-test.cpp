#include "intern/crypto/sha256.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace lumarest::crypto {
namespace {

// FIPS 180-2 examples, fed in uneven pieces.
TEST(Sha256, KnownDigestsWhateverThePieces) {
  struct Case {
    std::string data;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1} << 30, std::size_t{7}}) {
      if (piece == 7 && c.data.size() > 1000) piece = 4099;
      Sha256 h;
      for (std::size_t at = 0; at < c.data.size(); at += piece) h.Update(std::string_view(c.data).substr(at, piece));
      EXPECT_EQ(h.HexDigest(), c.hex) << c.data.size() << " bytes in pieces of " << piece;
    }
  }
}

TEST(Sha256, AFileIsMeasuredAndHashedAsItLies) {
  const auto path = std::filesystem::temp_directory_path() / "lumarest-sha256-test.bin";
  { std::ofstream(path, std::ios::binary) << std::string(3u << 20, 'a') << "abc"; }
  auto d = Sha256File(path.string());
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->bytes, (3 << 20) + 3);
  Sha256 h;
  h.Update(std::string(3u << 20, 'a') + "abc");
  EXPECT_EQ(d->sha256, h.HexDigest());
  std::filesystem::remove(path);
  EXPECT_FALSE(Sha256File(path.string()).ok());
}

}  // namespace
}  // namespace lumarest::crypto
