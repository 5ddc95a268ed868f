// The peer record of a peer update, and the address lists it carries.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "intern/signal/signal.h"

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = signal::DecodePeer(text);
  if (p) {
    for (const auto& n : signal::parseIPList(p->SecureIP))
      if (n.prefix < 0 || n.prefix > 128) std::abort();
  }
  for (const auto& piece : signal::splitAndTrim(text))
    if (piece.empty()) std::abort();
  return 0;
}
