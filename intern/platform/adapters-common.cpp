#include <fmt/format.h>

#include "intern/platform/adapters.h"

namespace lumarest::platform {

std::string FormatMac(const std::uint8_t* bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ':';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

}  // namespace lumarest::platform
