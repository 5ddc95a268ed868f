// Answers of DNS servers to the agent's own A and PTR queries: decoding ends within its limits on
// any bytes, and every name it gives is within a name's size.
#include <cstdint>
#include <cstdlib>

#include "intern/netwk/dns-client.h"

using namespace lumarest::netwk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The message's own id, so that the fuzzer gets past the id check; the question is 192.168.1.40's.
  const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>((data[0] << 8) | data[1]) : 0;
  auto names = DecodePTRResponse(id, 0xC0A80128, data, size);
  if (names.ok()) {
    if (names->size() > static_cast<std::size_t>(kMaxDnsRecords)) std::abort();
    for (const auto& n : *names)
      if (n.empty() || n.size() > kMaxDnsNameBytes) std::abort();
  }
  (void)DecodeAResponse(id, data, size);
  return 0;
}
