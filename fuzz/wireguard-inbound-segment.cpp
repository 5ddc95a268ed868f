// Packets of the uplink as the inbound bypass reads them: any bytes give the TCP fields of a whole
// IPv4 segment or nothing, and a segment taken in never leaves an entry without a connection attempt.
#include <cstdint>
#include <cstdlib>

#include "intern/wireguard/inbound-bypass.h"

using namespace lumarest::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto seg = ParseInboundSegment(data, size);
  if (!seg) return 0;
  if (size < 40) std::abort();
  InboundPolicy policy;
  policy.allowedPorts = {seg->dstPort};
  policy.listening = [](std::uint16_t) { return true; };
  bool routed = false;
  InboundBypass b(policy, std::make_shared<lumarest::common::ManualClock>(), [&](const std::string&) { routed = true; },
                  nullptr);
  b.OnSegment(*seg);
  b.RunOnce();
  if (routed && !(seg->syn && !seg->ack && !seg->rst)) std::abort();
  return 0;
}
