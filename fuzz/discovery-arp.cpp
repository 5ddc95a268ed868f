// What arp.exe -a prints. Every row is an address-like field and a clean colon-form MAC.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "intern/discovery/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rows = lumarest::discovery::ParseArpOutput(text);
  if (!rows.ok()) return 0;
  for (const auto& r : *rows) {
    if (r.ip.find('.') == std::string_view::npos || r.mac.size() != 17) std::abort();
    for (std::size_t i = 0; i < 17; ++i)
      if ((i % 3 == 2) != (r.mac[i] == ':') || (r.mac[i] >= 'A' && r.mac[i] <= 'Z')) std::abort();
  }
  return 0;
}
