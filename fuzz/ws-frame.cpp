// Frames as a connection reads them: the first byte picks the role and how the rest is cut
// into reads; every event must respect the read limit.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "intern/netwk/ws-frame.h"

using namespace lumarest::netwk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool server = data[0] & 1;
  const std::size_t chunk = 1 + (data[0] >> 1);
  constexpr std::size_t kLimit = 4096;
  WsReceiver r(server, kLimit);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!rest.empty()) {
    const auto n = std::min(chunk, rest.size());
    r.Feed(rest.substr(0, n));
    rest.remove_prefix(n);
    while (true) {
      auto step = r.Next();
      if (step.error) {
        if (step.error->closeCode != kWsCloseProtocol && step.error->closeCode != kWsCloseTooBig &&
            step.error->closeCode != kWsCloseBadData)
          std::abort();
        return 0;
      }
      if (!step.event) break;
      const auto& e = *step.event;
      if (e.message.data.size() > kLimit || e.payload.size() > 125) std::abort();
      if (e.kind == WsReceiver::Event::kMessage && e.message.type == WsMessageType::kText && !IsValidUtf8(e.message.data))
        std::abort();
    }
    // Never more buffered than one frame's header and payload past the limit.
    if (r.Buffered() > 2 * kLimit + 14 + chunk) std::abort();
  }
  return 0;
}
