// A camera's ONVIF answers through the text scanners: whatever they hold, the clock, the media
// address, the profiles and the stream address come out bounded, and a stream found is one the
// path rules allow.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/lumarest-ui/app/camera/wire.h"

using namespace lumarest::app::camera;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)OnvifParseUTC(text);
  const std::string media = OnvifMediaXAddr(text);
  if (media.size() > text.size() * 4) std::abort();  // an entity never grows past 4 bytes
  (void)Rehost(media, "cam.lumarest");
  const auto profiles = OnvifParseProfiles(text);
  if (profiles.size() > 1000) std::abort();
  for (const auto& p : profiles)
    if (p.token.empty() || p.name.empty() || p.width < 0 || p.height < 0) std::abort();
  const std::string uri = OnvifParseURI(text);
  if (auto pp = StreamPortPath(uri); pp && !ValidStreamPath(pp->path)) std::abort();
  return 0;
}
