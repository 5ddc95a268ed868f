// Stream and media addresses a camera names: parsed, rewritten to the camera's host, and turned
// into a port and path that the path rules allow, or refused.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/lumarest-ui/app/camera/wire.h"

using namespace lumarest::app::camera;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto pp = StreamPortPath(text)) {
    if (!ValidStreamPath(pp->path) || pp->port < 0) std::abort();
  }
  const std::string moved = Rehost(text, "cam.lumarest");
  std::string_view trimmed = text;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!trimmed.empty() && space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && space(trimmed.back())) trimmed.remove_suffix(1);
  if (auto u = ParseUrl(trimmed); u.ok()) {
    (void)u->String();
    (void)u->Redacted();
    if (!u->host.empty() && moved.find("cam.lumarest") == std::string::npos) std::abort();
  }
  return 0;
}
