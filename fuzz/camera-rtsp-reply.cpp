// A camera's answers to DESCRIBE, read through the 4096-byte line reader in pieces of the size the
// first byte picks: bounded lines and headers, and a login header from whatever it offers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/lumarest-ui/app/camera/wire.h"

using namespace lumarest::app::camera;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  RtspReader reader([&](char* out, std::size_t n) -> lumarest::common::Result<std::size_t> {
    const std::size_t k = std::min({n, piece, rest.size()});
    std::copy(rest.begin(), rest.begin() + static_cast<long>(k), out);
    rest.remove_prefix(k);
    return k;
  });
  for (int i = 0; i < 3; ++i) {
    auto a = ReadRtspAnswer(reader);
    if (!a.ok()) return 0;
    if (a->headers.size() > kMaxRtspHeaders || a->challenges.size() > kMaxRtspHeaders) std::abort();
    for (const auto& [k, v] : a->headers)
      if (k.size() + v.size() > kRtspBuffer) std::abort();
    const std::string auth = RtspAuthHeader(a->challenges, "admin", "secret", "DESCRIBE", "rtsp://cam:554/live");
    if (!auth.empty() && auth.rfind("Digest ", 0) != 0 && auth.rfind("Basic ", 0) != 0) std::abort();
  }
  return 0;
}
