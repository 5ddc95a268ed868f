// The pipe's text decoder against the tree it stands in for: what the text reader takes, the
// tree takes too, with the same values, also under a cap on values (small here, so that short
// inputs reach it); a request or an answer body is read either way without a crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "intern/common/bounded-json.h"
#include "intern/rpcclient/codec.h"
#include "intern/rpcclient/frame.h"
#include "intern/rpcclient/register-types.h"

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = (rpcclient::RegisterTypes(), true);
  (void)registered;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  common::JsonReader reader(text, {.maxBytes = common::kMaxPipeFrameJson});
  rpcclient::Map fast;
  if (rpcclient::ReadMap(reader, fast) && reader.AtEnd()) {
    auto tree = common::ParseJson(text, {.maxBytes = common::kMaxPipeFrameJson});
    if (!tree) std::abort();
    auto slow = rpcclient::DecodeMap(*tree);
    if (!slow) std::abort();
    // Reals aside (NaN equals nothing), the same values: compare them as written back.
    std::string a, b;
    if (!rpcclient::AppendMap(a, fast, rpcclient::Secrets::kCarry).ok() ||
        !rpcclient::AppendMap(b, *slow, rpcclient::Secrets::kCarry).ok() || a != b)
      std::abort();
  }
  constexpr common::JsonLimits kCapped{.maxBytes = common::kMaxPipeFrameJson, .maxValues = 64};
  common::JsonReader capped(text, kCapped);
  rpcclient::Map few;
  if (rpcclient::ReadMap(capped, few) && capped.AtEnd() && !common::CheckJsonBounds(text, kCapped).ok()) std::abort();
  std::optional<rpcclient::RefusedFrame> refused;
  (void)rpcclient::DecodeRequest(text, &refused);
  (void)rpcclient::DecodeAnswer(text, 1);
  return 0;
}
