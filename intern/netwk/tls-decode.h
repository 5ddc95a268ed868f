#pragma once
// Readers for what a TLS server is handed or sent before the system's TLS takes over: PEM
// certificates and private keys (PKCS#8, PKCS#1 RSA, SEC1 EC) and the server name of a
// ClientHello. Portable, so that they are fuzzed and tested on both platforms. Errors never
// quote the key's bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::netwk {

inline constexpr std::size_t kMaxPemBytes = 64 * 1024;

// The DER of each CERTIFICATE block, in order; at least one.
common::Result<std::vector<std::string>> DecodePemCertificates(std::string_view pem);

// Integers are big-endian without leading zero bytes.
// Each wipes its bytes when it goes.
struct RsaPrivateKey {
  std::string n, e, d, p, q, dp, dq, qinv;
  ~RsaPrivateKey();
};
// P-256 only: the private scalar and, when the key carries it, the public point, 32 bytes each.
struct EcP256PrivateKey {
  std::string d;
  std::string x, y;  // empty when absent
  ~EcP256PrivateKey();
};
struct TlsPrivateKey {
  std::optional<RsaPrivateKey> rsa;
  std::optional<EcP256PrivateKey> ec;
};

// The first private-key block of the PEM text. Encrypted keys, other curves and other
// algorithms are refused (kInvalid); so are trailing bytes inside a structure.
common::Result<TlsPrivateKey> DecodePemPrivateKey(std::string_view pem);

// The host name of the server_name extension in a ClientHello that begins the bytes (TLS
// records as read from the socket). nullopt: more bytes are needed (at most one record of
// 16 KiB plus its header). "" when the hello names no host or is split over several records.
// kInvalid when the bytes are not a TLS handshake.
common::Result<std::optional<std::string>> ClientHelloServerName(std::string_view bytes);

// Zeroes a string that held key material before it is freed.
void WipeString(std::string& s);

}  // namespace lumarest::netwk
