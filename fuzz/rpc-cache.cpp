// The pipe's text decoder with a cache of the values it read before. The input is two texts split
// at its first NUL byte (a byte no JSON text holds): the second, read with the cache that took the
// first, comes out as it does without a cache, as a map and as an answer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "intern/common/bounded-json.h"
#include "intern/rpcclient/codec.h"
#include "intern/rpcclient/frame.h"
#include "intern/rpcclient/register-types.h"

using namespace lumarest;

namespace {

struct Read {
  bool ok = false;
  std::string values;  // written back: reals aside (NaN equals nothing), equal values give equal texts
};

Read ReadText(std::string_view text, rpcclient::ReadCache* cache) {
  common::JsonReader reader(text, {.maxBytes = common::kMaxPipeFrameJson});
  rpcclient::Map m;
  Read r;
  r.ok = rpcclient::ReadMap(reader, m, cache) && reader.AtEnd() &&
         rpcclient::AppendMap(r.values, m, rpcclient::Secrets::kCarry).ok();
  return r;
}

Read Answer(std::string_view text, rpcclient::ReadCache* cache) {
  auto m = rpcclient::DecodeAnswer(text, 1, cache);
  Read r;
  if (!m) {
    r.values = m.error().Message();
    return r;
  }
  r.ok = rpcclient::AppendMap(r.values, *m, rpcclient::Secrets::kCarry).ok();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = (rpcclient::RegisterTypes(), true);
  (void)registered;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string_view first = input.substr(0, cut);
  const std::string_view second = cut == std::string_view::npos ? input : input.substr(cut + 1);

  rpcclient::ReadCache cache(1);
  (void)ReadText(first, &cache);
  (void)Answer(first, &cache);
  const Read cached = ReadText(second, &cache), plain = ReadText(second, nullptr);
  if (cached.ok != plain.ok || cached.values != plain.values) std::abort();
  const Read cachedAnswer = Answer(second, &cache), plainAnswer = Answer(second, nullptr);
  if (cachedAnswer.ok != plainAnswer.ok || cachedAnswer.values != plainAnswer.values) std::abort();
  return 0;
}
