// Initial look-alikes as a receiver takes them apart: the carried probe, the carried WireGuard
// message (unmasked in place), and the sender's connection ID.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pkg/connproxy/packet.h"
#include "pkg/connproxy/transform.h"

using namespace lumarest::connproxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto t = NewXORTransform(kAgentMaxPad, kSharedMaskKey);
  // Small inputs are spread over a full-size Initial so that the fuzzer reaches the sections.
  std::vector<std::uint8_t> buf(data, data + size);
  if (size < kInitialSize && size > 0) {
    std::vector<std::uint8_t> full(kInitialSize + (data[0] & 7), 0);
    full[0] = 0xC0;
    full[4] = 1;
    for (std::size_t i = 0; i < size; ++i) full[(i * 97 + 5) % full.size()] ^= data[i];
    buf.swap(full);
  }
  std::span<std::uint8_t> d(buf);
  if (!IsQUICLongHeader(d) || !IsValidQUICInitial(d)) return 0;
  if (auto p = ExtractProbeFromInitial(d)) {
    auto g = ParseProbeGUID(*p);
    if (g.size() > 36) std::abort();
  }
  if (auto w = ExtractWGDataFromInitial(d)) {
    auto r = t->Unwrap(w->data(), w->size());
    if (!r.ok() || *r > w->size()) std::abort();
  }
  (void)InitialSourceCID(d);
  (void)ExtractGUIDFromPacket(d);
  return 0;
}
