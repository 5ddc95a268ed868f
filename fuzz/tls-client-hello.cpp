// The first bytes of a TLS connection, read for the server name before the handshake.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "intern/netwk/tls-decode.h"

using namespace lumarest::netwk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto name = ClientHelloServerName(bytes);
  if (!name.ok() || !*name) return 0;
  // A name is only ever found in a complete first record.
  if (size < 9 || (*name)->size() > 253 || (*name)->size() > size) std::abort();
  // More bytes after the record change nothing.
  std::string longer(bytes);
  longer.append("\x17\x03\x03\x00\x01x");
  auto again = ClientHelloServerName(longer);
  if (!again.ok() || !*again || **again != **name) std::abort();
  return 0;
}
