// Every test the proxy applies to a datagram from the network, in the order it applies them.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pkg/connproxy/packet.h"

using namespace lumarest::connproxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> buf(data, data + size);
  std::span<std::uint8_t> d(buf);
  if (IsQUICLongHeader(d)) {
    if (IsValidQUICInitial(d)) {
      if (auto p = ExtractProbeFromInitial(d); p && p->size() != kProbeSize) std::abort();
      if (auto w = ExtractWGDataFromInitial(d)) {
        if (w->data() < buf.data() || w->data() + w->size() > buf.data() + buf.size()) std::abort();
      }
      (void)InitialSourceCID(d);
    }
  } else if (IsProbe(d)) {
    (void)ParseProbeGUID(d);
  } else if (IsQUICHeader(d)) {
    auto body = StripQUICHeader(d);
    if (body.size() + kShortHeaderSize != d.size()) std::abort();
    if (IsProbeBehindHeader(d)) (void)ParseProbeNonce(body);
  } else {
    (void)IsWireGuard(d);
  }
  auto guid = ExtractGUIDFromPacket(d);
  if (guid.size() > 36) std::abort();
  return 0;
}
