// Answers of the WireGuard device's control socket to "get=1" and "set=1".
#include <cstdint>
#include <string_view>

#include "intern/wireguard/uapi.h"

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)wireguard::ParseGetResponse(text);
  (void)wireguard::ParseGetResponse(text, false);
  (void)wireguard::ParseSetResponse(text);
  // Gathered from reads of sizes the input's first byte picks, whole and with the peers dropped.
  if (!text.empty()) {
    const std::size_t step = static_cast<unsigned char>(text[0]) % 64 + 1;
    wireguard::AnswerReader whole(false, 1 << 16), dropping(true, 1 << 16);
    for (std::size_t at = 1; at < text.size(); at += step) {
      auto bytes = text.substr(at, step);
      auto w = whole.Take(bytes), d = dropping.Take(bytes);
      if (!w || !d || *w || *d) break;
    }
    (void)wireguard::ParseGetResponse(dropping.Text(), false);
  }
  return 0;
}
