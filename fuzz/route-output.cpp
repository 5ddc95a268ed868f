// What route.exe prints: the reader of the default route answers one field or nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "intern/firewall/tool-output.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ip = lumarest::firewall::DefaultRouteInterfaceIP(text);
  if (ip.ok() && ip->find_first_of(" \t\r\n\v\f") != std::string::npos) std::abort();
  return 0;
}
