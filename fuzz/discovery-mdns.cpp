// mDNS answers from a LAN host: the answer's name, and a name read at any offset (the first two
// bytes pick it), stay within their limits; the kept host name is clean.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "intern/discovery/parse.h"

using namespace lumarest::discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> msg(data, size);
  auto name = ParseMDNSResponse(msg);
  if (name.ok()) {
    if (name->size() > kMaxNameBytes) std::abort();
    const auto host = MDNSHostname(*name);
    if (!host.empty() && !HasOnlyHostnameBytes(host)) std::abort();
  }
  if (size >= 2) {
    auto at = ReadDNSName(msg, (std::size_t{data[0]} << 8 | data[1]) % (size + 1));
    if (at.ok() && at->size() > kMaxNameBytes) std::abort();
  }
  return 0;
}
