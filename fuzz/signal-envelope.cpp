// A frame from the hub, read as the signal channel's envelope; what decodes must encode again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "intern/signal/client.h"

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = signal::DecodeEnvelope(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  auto again = signal::EncodeEnvelope(*m);
  if (!again) std::abort();
  auto back = signal::DecodeEnvelope(*again);
  // An envelope without a payload is written with a null one.
  auto want = *m;
  if (want.payload.empty()) want.payload = "null";
  if (!back || !(*back == want)) std::abort();
  return 0;
}
