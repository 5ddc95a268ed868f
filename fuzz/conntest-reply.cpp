// A peer's answers: the reply to a connection-test request and the identity reply of "/".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "intern/apiserver/records.h"

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = apiserver::DecodeConnTestResponse(text, 64 * 1024)) {
    // What was read writes back and reads again the same.
    auto again = apiserver::DecodeConnTestResponse(apiserver::EncodeConnTestResponse(*r), 64 * 1024);
    if (!again || !(*again == *r)) std::abort();
  }
  const auto id = apiserver::ParseIdentityReply(text);
  if (id.word.size() > 64 || (!id.marked && !id.word.empty())) std::abort();
  return 0;
}
