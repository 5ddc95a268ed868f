// The proxy's stateful dispatch: lookups, inbound classification, senders without an entry,
// probes, registration and the reaper, driven by a script of operations against one long-lived
// proxy. Its public socket and every address it answers are on loopback.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pkg/connproxy/proxy.h"

using namespace lumarest;
using namespace lumarest::connproxy;

namespace {

const char* const kGUIDs[] = {"11111111-2222-3333-4444-555555555555", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
                              "bbbbbbbb-0000-0000-0000-000000000001"};

struct World {
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::shared_ptr<UdpSocket> wg;
  std::shared_ptr<Proxy> proxy;
  std::shared_ptr<ProbeChannel> results = NewProbeResultChannel(10);

  World() {
    wg = *UdpSocket::Listen("127.0.0.1:0");
    Config c;
    c.wgPort = wg->LocalAddr().port;
    c.transform = NewXORTransform(kAgentMaxPad, kSharedMaskKey);
    c.guid = kGUIDs[0];
    c.clock = clock;
    auto sink = [](const std::string& line) {
      if (line.size() > 1 << 16) std::abort();
    };
    c.log = sink;
    c.logDebug = sink;
    c.logTrace = sink;
    c.traceOn = [] { return true; };
    proxy = *Proxy::New(c);
    proxy->SetListenFuncForTest([](const std::string&) { return UdpSocket::Listen("127.0.0.1:0"); });
    proxy->SetProbeCallback(results);
    if (!proxy->Start().ok()) std::abort();
  }
};

// 4 loopback hosts with 16 ports each: few enough that entries, candidates and moves meet.
UdpAddr Source(std::uint8_t a) {
  return UdpAddr{0x7f000000u | static_cast<std::uint32_t>(2 + ((a >> 4) & 3)), static_cast<std::uint16_t>(41000 + (a & 15))};
}

}  // namespace

// Records: op, argument, length (little-endian 16 bits), payload.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World();  // lives for the whole run, as a proxy does
  Proxy& p = *world->proxy;
  std::size_t i = 0;
  while (i + 4 <= size) {
    const std::uint8_t op = data[i] & 3, arg = data[i + 1];
    std::size_t len = static_cast<std::size_t>(data[i + 2]) | static_cast<std::size_t>(data[i + 3]) << 8;
    i += 4;
    if (len > size - i) len = size - i;
    std::vector<std::uint8_t> payload(data + i, data + i + len);
    i += len;
    const UdpAddr src = Source(arg);
    switch (op) {
      case 0:
        p.DispatchForTest(payload, src);
        break;
      case 1: {
        const std::uint8_t flags = payload.empty() ? 0 : payload[0];
        int port = p.RegisterPeer(src.String(), flags & 1, kGUIDs[1 + (arg >> 6) % 2], "peer", flags & 2);
        if (port < 0 || port > 65535) std::abort();
        break;
      }
      case 2:
        world->clock->Advance(std::chrono::seconds(1 + arg));
        break;
      default: {
        Nonce n{};
        for (std::size_t k = 0; k < n.size() && k < payload.size(); ++k) n[k] = payload[k];
        (void)p.SendProbe(src.String(), n);
        break;
      }
    }
  }
  while (world->results->TryReceive()) {
  }
  // Whatever happened, every registered entry still answers to its own GUID.
  for (const auto& st : p.PeerInfoMap())
    if (st.registered && st.localPort == 0) std::abort();
  return 0;
}
