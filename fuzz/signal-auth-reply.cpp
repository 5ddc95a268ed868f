// The hub's answer to the authentication frame.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "intern/signal/client.h"

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto st = signal::CheckAuthReply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!st.ok() && st.Message().empty()) std::abort();
  return 0;
}
