// A name server's answer to the zone's NS question, as the DNS publication wait reads it: any bytes
// end in a list of host names or an error, and every name fits a DNS name's length.
#include <cstdint>
#include <cstdlib>

#include "intern/wireguard/dns-publish.h"

using namespace lumarest::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto id = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  auto names = DecodeNSResponse(id, data, size);
  if (!names) return 0;
  for (const auto& n : *names)
    if (n.empty() || n.size() > 255) std::abort();
  return 0;
}
