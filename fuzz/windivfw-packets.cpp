// Arbitrary packets through the gateway's outbound, return and access paths, one stateful
// gateway per input so that a reply can meet the flow an earlier record made. Input: records of
// [control][length, 2 bytes][packet]; the control's low bits pick the path, the next two the
// modes, and bit 4 moves the clock past a clean-up.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "intern/logging/logging.h"
#include "intern/platform/packet-handle-memory.h"
#include "intern/windivfw/gateway.h"

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    // Trace on, into nothing: the trace lines' formatting is fuzzed too.
    logging::SetSinkForTest([](const std::string&) {});
    logging::UpdateSettings("trace", {"firewall"});
    return true;
  }();
  (void)quiet;
  auto clock = std::make_shared<common::ManualClock>();
  auto src = platform::MemoryPacketSource::Make();
  windivfw::Config c;
  c.PublicIP = "192.168.1.20";
  c.PrivateSubnet = "10.8.0.0/24";
  c.StartPort = 40000;
  c.EndPort = 40015;
  c.StartICMPID = 20000;
  c.EndICMPID = 20003;
  c.WGPort = 40003;
  c.AllowPing = true;
  c.Verbose = true;
  c.Mode = {true, true};
  c.ACLRules = {{"acl-10.8.0.7", "input", "10.8.0.7", "any", "any", 0, "allow"},
                {"acl-10.8.0.8", "input", "10.8.0.8", "any", "any", 0, "allow"},
                {"ssh", "input", "10.8.0.0/28", "any", "tcp", 22, "drop"},
                {"drop-all", "input", "any", "any", "any", 0, "reject"}};
  windivfw::Deps d;
  d.open = src->Opener();
  d.clock = clock;
  d.verbose = [](const std::string&) {};
  auto g = windivfw::Gateway::New(c, d);
  if (!g) std::abort();
  auto& gw = **g;
  gw.SetInterfacesForTest(5, 3, "10.8.0.5");
  gw.UpdateNetworkACL(std::vector<std::string>{"10.8.0.7"});
  auto vdev = std::make_shared<windivfw::VDevTable>();
  vdev->secureToTarget[0x0a080032] = 0xc0a80132;  // 10.8.0.50 -> 192.168.1.50
  vdev->targets.insert(0xc0a80132);
  gw.SetVDevTable(vdev);
  auto handle = src->Opener()({"true", platform::PacketLayer::kNetwork, 0});
  if (!handle) std::abort();

  std::size_t i = 0;
  std::vector<std::uint8_t> buf;
  while (i + 3 <= size) {
    const std::uint8_t control = data[i];
    const std::size_t len = std::min<std::size_t>(std::size_t(data[i + 1]) << 8 | data[i + 2], size - i - 3);
    buf.assign(data + i + 3, data + i + 3 + len);
    i += 3 + len;
    gw.SetMode(control & 0x04, control & 0x08);
    if (control & 0x10) {
      clock->Advance(std::chrono::seconds(61));
      gw.CleanupStaleEntries();
    }
    const auto loop = static_cast<windivfw::Gateway::Loop>((control & 0x03) % 3);
    auto addr = platform::PacketAddress();
    gw.HandlePacket(loop, buf, addr, **handle);
    for (const auto& s : src->TakeSent()) {
      // A packet goes out as it came (same length) or is a rejection built in its own buffer.
      if (s.packet.size() != len && s.packet.size() > 128) std::abort();
    }
  }
  (void)gw.GetNATStats();
  (void)gw.GetNATEntries();
  return 0;
}
