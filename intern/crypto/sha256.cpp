#include "intern/crypto/sha256.h"

#include <filesystem>
#include <fstream>
#include <vector>

namespace lumarest::crypto {

common::Result<FileDigest> Sha256File(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  if (!in) return common::Error("open " + path + ": cannot read the file", common::ErrorKind::kNotExist);
  Sha256 h;
  FileDigest out;
  std::vector<char> buf(std::size_t{1} << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    if (n <= 0) break;
    h.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    out.bytes += n;
  }
  if (in.bad()) return common::Error("read " + path + ": I/O error");
  out.sha256 = h.HexDigest();
  return out;
}

}  // namespace lumarest::crypto
