// The many-target tunnel-ID check's pong matcher: datagrams from the pinged addresses and from
// strangers, made-up and well-formed pongs with known and unknown nonces. A target is answered at
// most once, and only from the address its ping went to.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "cmd/lumarest/daemon/datapath/tunnel-id-check.h"

using namespace lumarest;
using namespace lumarest::daemon::datapath;

namespace {
constexpr std::size_t kTargets = 8;

connproxy::Nonce NonceOf(std::size_t i) {
  connproxy::Nonce n;
  n.fill(static_cast<std::uint8_t>(0xa0 + i));
  return n;
}
platform::UdpAddr AddrOf(std::size_t i) { return platform::UdpAddr::Loopback(static_cast<std::uint16_t>(51810 + i)); }
std::string GUIDOf(std::size_t i) { return std::to_string(i) + "0000000-0000-4000-8000-000000000000"; }
}  // namespace

// Records: sender (a target's address, or a stranger), kind (raw bytes, or a pong of a target's
// nonce carrying some GUID), length, payload.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PongMatcher m;
  for (std::size_t i = 0; i < kTargets; ++i) m.Expect(i, AddrOf(i), NonceOf(i), GUIDOf(i));
  std::set<std::size_t> answered;
  std::size_t i = 0;
  while (i + 3 <= size) {
    const std::size_t sender = data[i] % (kTargets + 1);
    const std::uint8_t kind = data[i + 1];
    std::size_t len = data[i + 2];
    i += 3;
    if (len > size - i) len = size - i;
    const platform::UdpAddr from = sender < kTargets ? AddrOf(sender) : platform::UdpAddr{0x0a000001u, 51810};
    std::optional<PongMatcher::Pong> got;
    if (kind % 2 == 0) {
      got = m.Match(std::span<const std::uint8_t>(data + i, len), from);
    } else {
      const std::size_t whose = (kind / 2) % kTargets;
      const std::string guid = len % 2 ? GUIDOf(whose) : std::string(reinterpret_cast<const char*>(data + i), len);
      std::uint8_t pong[connproxy::kProbeSize];
      connproxy::FillProbePacket(pong, connproxy::kProbePong, guid, NonceOf(whose));
      got = m.Match(std::span<const std::uint8_t>(pong, sizeof pong), from);
      if (got && (got->index != whose || sender != whose)) std::abort();
    }
    if (got) {
      if (got->index >= kTargets || !answered.insert(got->index).second) std::abort();
      if (got->guidMatches != (got->guid == GUIDOf(got->index))) std::abort();
    }
    if (m.Open() != kTargets - answered.size()) std::abort();
    i += len;
  }
  return 0;
}
