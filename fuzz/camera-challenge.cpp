// A camera's login offer: its parameters are bounded, and the answer is Digest, Basic or nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/lumarest-ui/app/camera/wire.h"

using namespace lumarest::app::camera;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (DigestParams(text).size() > 64) std::abort();
  const std::string auth = RtspAuthHeader({text}, "admin", "secret", "DESCRIBE", "rtsp://cam:554/live");
  if (!auth.empty() && auth.rfind("Digest ", 0) != 0 && auth.rfind("Basic ", 0) != 0) std::abort();
  // Offered beside Basic, Digest still wins.
  const std::string both = RtspAuthHeader({"Basic realm=\"x\"", text}, "admin", "secret", "DESCRIBE", "rtsp://cam:554/live");
  if (text.rfind("Digest ", 0) == 0 && both.rfind("Basic ", 0) == 0) std::abort();
  return 0;
}
