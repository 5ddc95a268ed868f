#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "intern/crypto/md5.h"

namespace lumarest::crypto {

std::string Md5(std::string_view bytes) {
  static BCRYPT_ALG_HANDLE alg = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0) != 0) alg = nullptr;
  });
  if (!alg) std::abort();
  BCRYPT_HASH_HANDLE h = nullptr;
  unsigned char out[16];
  bool ok = BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0) == 0;
  // BCryptHashData takes a ULONG length: feed long inputs in pieces.
  std::size_t at = 0;
  while (ok && at < bytes.size()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - at, 1u << 30));
    ok = BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + at)), n, 0) == 0;
    at += n;
  }
  ok = ok && BCryptFinishHash(h, out, sizeof out, 0) == 0;
  if (h) BCryptDestroyHash(h);
  if (!ok) std::abort();
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace lumarest::crypto
