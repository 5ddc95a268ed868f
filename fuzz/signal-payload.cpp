// A received payload through the dispatch's decoder, its connection-test signal written back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "intern/signal/signal.h"

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = signal::DecodePayload(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p) return 0;
  auto again = signal::DecodePayload(signal::EncodeSignal(p->signal));
  if (!again || !(again->signal == p->signal)) std::abort();
  (void)signal::DecodeHubReady(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
