#include <openssl/evp.h>

#include <cstdlib>

#include "intern/crypto/md5.h"

namespace lumarest::crypto {

std::string Md5(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Fails only without memory or with a provider missing MD5: nothing sensible to go on with.
  if (EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_md5(), nullptr) != 1 || n != 16) std::abort();
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace lumarest::crypto
