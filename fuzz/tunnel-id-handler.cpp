// The tunnel-ID responder's packet handler with its tables kept from input to input: pings, pongs
// and okays from a handful of loopback senders, its own pings, and the reaper.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "cmd/lumarest/daemon/datapath/tunnel-id.h"

using namespace lumarest;
using namespace lumarest::daemon::datapath;

namespace {

struct World {
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::shared_ptr<ProbeResults> results = std::make_shared<ProbeResults>(kProbeResultCapacity);
  std::shared_ptr<platform::UdpSocket> peer = *platform::UdpSocket::Listen("127.0.0.1:0");
  std::unique_ptr<TunnelIDServer> server;

  World() {
    server = std::make_unique<TunnelIDServer>(0, "11111111-2222-3333-4444-555555555555",
                                              [](const std::string& line) {
                                                if (line.size() > 4096) std::abort();
                                              },
                                              results, clock);
    server->SetListenHostForTest("127.0.0.1");
    server->SetPingPortForTest(peer->LocalAddr().port);
    server->SetMaxReceivedPingsForTest(64);
    if (!server->Start().ok()) std::abort();
  }
};

}  // namespace

// Records: op, argument, length, payload (as in the proxy's dispatch target).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World();
  std::size_t i = 0;
  while (i + 3 <= size) {
    const std::uint8_t op = data[i] % 3, arg = data[i + 1];
    std::size_t len = data[i + 2];
    i += 3;
    if (len > size - i) len = size - i;
    const platform::UdpAddr from{0x7f000001u, static_cast<std::uint16_t>(42000 + (arg & 7))};
    switch (op) {
      case 0:
        world->server->HandlePacketForTest(data + i, len, from);
        break;
      case 1:
        (void)world->server->SendPing("127.0.0.1");
        break;
      default:
        world->clock->Advance(std::chrono::seconds(1 + arg));
        break;
    }
    i += len;
  }
  while (auto r = world->results->TryReceive()) {
    if (r->Nonce.size() != 16 || r->GUID.size() > 36) std::abort();
  }
  if (world->server->PendingForTest() > 4096) std::abort();
  return 0;
}
