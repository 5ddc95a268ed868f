// PEM certificate and key files as a TLS server is handed them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "intern/netwk/tls-decode.h"

using namespace lumarest::netwk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto key = DecodePemPrivateKey(text); key.ok()) {
    if (key->rsa.has_value() == key->ec.has_value()) std::abort();
    if (key->rsa && (key->rsa->n.size() < 256 || key->rsa->n.size() > 1024 || key->rsa->n[0] == '\0')) std::abort();
    if (key->ec && (key->ec->d.size() != 32 || (key->ec->x.size() != 32 && !key->ec->x.empty()))) std::abort();
  }
  if (auto certs = DecodePemCertificates(text); certs.ok()) {
    if (certs->empty()) std::abort();
    for (const auto& der : *certs)
      if (der.empty() || der[0] != '\x30' || der.size() > size) std::abort();
  }
  return 0;
}
