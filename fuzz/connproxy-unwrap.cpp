// The masking transform on received bytes: Unwrap never grows a datagram, and what Wrap frames
// Unwrap restores.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pkg/connproxy/transform.h"

using namespace lumarest::connproxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto t = NewXORTransform(kAgentMaxPad, kSharedMaskKey);
  std::vector<std::uint8_t> buf(data, data + size);
  auto r = t->Unwrap(buf.data(), buf.size());
  if (!r.ok() || *r > size) std::abort();

  // Round trip of a WireGuard-shaped message built from the input.
  if (size >= 4) {
    std::vector<std::uint8_t> msg(data, data + size);
    msg[0] = static_cast<std::uint8_t>(1 + data[0] % 4);
    msg[1] = msg[2] = msg[3] = 0;
    static const std::size_t sizes[] = {148, 92, 64, 32};
    std::size_t natural = sizes[msg[0] - 1];
    // Messages of their type's size are what WireGuard sends; others of type 4 are data.
    if (msg[0] != 4 && msg.size() != natural) msg.resize(natural, 0x5a);
    // A data message of size + p bytes whose byte at size is p is cut by design: skip those.
    if (msg[0] == 4 && msg.size() > 32 && msg[32] >= 2 && msg[32] <= 48 && msg.size() == 32u + msg[32]) return 0;
    std::vector<std::uint8_t> orig = msg;
    msg.resize(msg.size() + 64);
    auto w = t->Wrap(msg.data(), orig.size(), msg.size());
    if (!w.ok() || *w < orig.size() || *w > orig.size() + 48) std::abort();
    auto u = t->Unwrap(msg.data(), *w);
    if (!u.ok() || *u != orig.size() || std::memcmp(msg.data(), orig.data(), orig.size()) != 0) std::abort();
  }
  return 0;
}
