#pragma once
// SHA-256 over data that arrives in pieces (an installer read back from disk). Linux: OpenSSL;
// Windows: CNG.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "intern/common/result.h"

namespace lumarest::crypto {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // 64 lower-case hex digits; the object is spent afterwards.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The file's size and digest, read in large pieces.
struct FileDigest {
  std::int64_t bytes = 0;
  std::string sha256;
};
common::Result<FileDigest> Sha256File(const std::string& path);

}  // namespace lumarest::crypto
