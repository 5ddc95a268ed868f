// launch-apps.json as another program may have left it: what the reader takes is a map of texts
// that the writer writes back and the reader reads again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/lumarest-ui/app/launch/launch-apps.h"

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto apps = app::launch::DecodeLaunchApps(text);
  if (!apps) return 0;
  auto again = app::launch::DecodeLaunchApps(app::launch::EncodeLaunchApps(*apps));
  if (!again || *again != *apps) std::abort();
  return 0;
}
