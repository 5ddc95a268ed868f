// The packet filter language: a filter text, a NUL byte, then a packet to match it against.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <string_view>

#include "intern/platform/packet-handle.h"

using namespace lumarest::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  const std::size_t textLen = end ? std::size_t(end - data) : size;
  std::string_view text(reinterpret_cast<const char*>(data), textLen);
  auto f = PacketFilter::Compile(text);
  if (!f) {
    if (f.error().Kind() != lumarest::common::ErrorKind::kInvalid) std::abort();
    return 0;
  }
  std::span<const std::uint8_t> packet(data + std::min(size, textLen + 1), size - std::min(size, textLen + 1));
  PacketFilter::Context ctx{(size & 1) != 0, [](std::uint32_t a) { return (a & 0xff) == 5; }};
  const bool a = f->Matches(packet, ctx);
  if (f->Matches(packet, ctx) != a) std::abort();  // no hidden state
  // Checksums of arbitrary bytes: computed in a copy, and then they hold.
  std::vector<std::uint8_t> copy(packet.begin(), packet.end());
  CalcChecksumsPortable(copy);
  if (copy.size() >= 20 && (copy[0] >> 4) == 4 && (copy[0] & 0x0f) >= 5 && std::size_t(copy[0] & 0x0f) * 4 <= copy.size() &&
      !ChecksumsValid(copy)) {
    // Only a transport header too short to hold its checksum may stay invalid.
    const std::size_t ihl = std::size_t(copy[0] & 0x0f) * 4;
    const std::size_t total = (std::size_t(copy[2]) << 8 | copy[3]);
    const std::size_t whole = total >= ihl && total <= copy.size() ? total : copy.size();
    const bool fragment = ((copy[6] & 0x3f) | copy[7]) != 0;
    const std::size_t seg = whole > ihl ? whole - ihl : 0;
    const bool roomy = (copy[9] == 6 && seg >= 20) || (copy[9] == 17 && seg >= 8) || (copy[9] == 1 && seg >= 4) ||
                       (copy[9] != 6 && copy[9] != 17 && copy[9] != 1);
    if (fragment || roomy) std::abort();
  }
  return 0;
}
