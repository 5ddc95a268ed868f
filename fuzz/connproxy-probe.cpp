// Probe packets, raw and behind a short header: type, nonce and the sender GUID.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pkg/connproxy/packet.h"

using namespace lumarest::connproxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> buf(data, data + size);
  std::span<const std::uint8_t> d(buf);
  std::span<const std::uint8_t> probe;
  if (IsProbe(d)) {
    probe = d.first(kProbeSize);
  } else if (IsQUICHeader(d) && IsProbeBehindHeader(d)) {
    probe = StripQUICHeader(d).first(kProbeSize);
  } else {
    return 0;
  }
  auto guid = ParseProbeGUID(probe);
  if (guid.size() > 36) std::abort();
  Nonce n = ParseProbeNonce(probe);
  if (std::memcmp(n.data(), probe.data() + 4, 16) != 0) std::abort();
  // What we would answer carries the same nonce and our own GUID.
  Bytes pong = MakeProbePacket(kProbePong, "11111111-2222-3333-4444-555555555555", n);
  if (ParseProbeNonce(pong) != n || pong.size() != kProbeSize) std::abort();
  return 0;
}
