// Answers of the WireGuard device's control socket to "get=1" and "set=1".
#include <cstdint>
#include <string_view>

#include "intern/wireguard/uapi.h"

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)wireguard::ParseGetResponse(text);
  (void)wireguard::ParseGetResponse(text, false);
  (void)wireguard::ParseSetResponse(text);
  return 0;
}
