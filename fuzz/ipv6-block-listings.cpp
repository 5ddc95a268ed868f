// What netsh prints about the IPv6 blocks: the prefix-policy table and the filter listing file.
// The first byte picks the reader; whatever the text, the prefixes read back are well formed.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "intern/relay/ipv6-blocks.h"

using namespace lumarest::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    for (const auto& p : parsePolicyListing(text))
      if (p.empty() || canonPrefix(p) != p) std::abort();
  } else {
    for (const auto& p : parseFilterListing(text)) {
      const auto slash = p.find('/');
      if (slash == std::string::npos || slash == 0 || slash + 1 == p.size()) std::abort();
      if (p.find_first_not_of("0123456789abcdefABCDEF:") != slash) std::abort();
      if (p.find_first_not_of("0123456789", slash + 1) != std::string::npos) std::abort();
    }
  }
  return 0;
}
