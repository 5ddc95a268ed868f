// The gateway's per-packet costs on one core: lookup and rewrite both ways with 1 to 18,304 flows
// (both port spaces of the default range full), flows to virtual devices, new flows with the
// range 99 % full and exhausted, the access rules at 10 to 1,000 rules, and the clean-up's pause
// over full tables.
// Handles are a sink that counts. Packets arrive marked with right checksums, as the Windows driver
// marks them, so the rewrites keep them right without a full computation.
#include <benchmark/benchmark.h>

#include <cstring>

#include "intern/platform/packet-handle-testing.h"
#include "intern/windivfw/gateway.h"

namespace lumarest::windivfw {
namespace {

using namespace platform::testing;

// An address record as the driver gives it: checksums marked right (unless the packet is one whose
// checksums were left to the network card).
platform::PacketAddress Received(platform::PacketLayer layer, bool marked = true) {
  auto a = Addr(layer);
  a.SetChecksumsValid(marked, marked, marked);
  return a;
}

class SinkHandle : public platform::PacketHandle {
 public:
  common::Result<std::size_t> Recv(std::span<std::uint8_t>, platform::PacketAddress&) override {
    return common::Error("sink", common::ErrorKind::kClosed);
  }
  common::Status Send(std::span<const std::uint8_t>, const platform::PacketAddress&) override {
    ++sent;
    return common::Ok();
  }
  void CalcChecksums(std::span<std::uint8_t> p, platform::PacketAddress&) override { platform::CalcChecksumsPortable(p); }
  void Shutdown() override {}
  void Cancel() override {}
  void Close() override {}
  std::int64_t sent = 0;
};

constexpr std::uint32_t kPublic = 0xc0a80114;  // 192.168.1.20
constexpr std::uint32_t kServer = 0x5db8d822;  // 93.184.216.34

struct Fixture {
  // The real clock: reading it is part of every packet's cost.
  std::shared_ptr<common::Clock> clock = common::RealClock();
  std::unique_ptr<Gateway> gw;
  SinkHandle sink;
  Fixture(std::vector<ACLRule> rules = {}) {
    Config c;
    c.PublicIP = "192.168.1.20";
    c.PrivateSubnet = "10.8.0.0/16";
    c.Mode = {true, true};
    c.ACLRules = std::move(rules);
    Deps d;
    d.open = [](const platform::PacketOpenRequest&) -> common::Result<std::unique_ptr<platform::PacketHandle>> {
      return common::Error("unused");
    };
    d.clock = clock;
    gw = std::move(Gateway::New(c, d).value());
    gw->SetInterfacesForTest(5, 3, "10.8.0.1");
  }
  void Out(std::vector<std::uint8_t>& p) {
    auto a = Received(platform::PacketLayer::kNetworkForward);
    gw->HandlePacket(Gateway::Loop::kOutbound, p, a, sink);
  }
};

// Inner sources spread over the overlay, 64 flows each (under the per-source cap).
std::uint32_t Inner(int i) { return 0x0a080000u + 2 + std::uint32_t(i / 64); }
std::uint16_t InnerPort(int i) { return static_cast<std::uint16_t>(10000 + i % 64); }

std::vector<std::vector<std::uint8_t>> MakeFlows(Fixture& f, int n) {
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < n; ++i) {
    auto p = i % 2 ? Udp(Inner(i), InnerPort(i), kServer, 443, 12) : Tcp(Inner(i), InnerPort(i), kServer, 443, 0x10);
    auto copy = p;
    f.Out(copy);
    out.push_back(std::move(p));
  }
  return out;
}

void OutboundLookupRewrite(benchmark::State& state, bool marked) {
  Fixture f;
  auto flows = MakeFlows(f, int(state.range(0)));
  std::vector<std::uint8_t> buf(65535);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& p = flows[i++ % flows.size()];
    std::memcpy(buf.data(), p.data(), p.size());
    auto a = Received(platform::PacketLayer::kNetworkForward, marked);
    f.gw->HandlePacket(Gateway::Loop::kOutbound, std::span(buf.data(), p.size()), a, f.sink);
  }
  state.SetItemsProcessed(f.sink.sent);
}
void BM_OutboundLookupRewrite(benchmark::State& state) { OutboundLookupRewrite(state, true); }
BENCHMARK(BM_OutboundLookupRewrite)->Arg(1)->Arg(5000)->Arg(18304);
// Checksums left to the network card: computed in full for every packet.
void BM_OutboundLookupRewriteUnmarked(benchmark::State& state) { OutboundLookupRewrite(state, false); }
BENCHMARK(BM_OutboundLookupRewriteUnmarked)->Arg(1)->Arg(18304);

// Flows to virtual devices: the table lookup and the destination rewrite before the source NAT,
// with 1 to 250 devices published.
void BM_VDevDNATLookupRewrite(benchmark::State& state) {
  Fixture f;
  const int devices = int(state.range(0));
  std::vector<VDevEntry> table;
  for (int d = 0; d < devices; ++d)
    table.push_back({"10.8.1." + std::to_string(d + 1), "192.168.1." + std::to_string(d + 2)});
  f.gw->UpdateVDev(table);
  std::vector<std::vector<std::uint8_t>> flows;
  for (int i = 0; i < 5000; ++i) {
    auto p = Tcp(Inner(i), InnerPort(i), 0x0a080100u + std::uint32_t(1 + i % devices), 80, 0x10);
    auto copy = p;
    f.Out(copy);
    flows.push_back(std::move(p));
  }
  std::vector<std::uint8_t> buf(65535);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& p = flows[i++ % flows.size()];
    std::memcpy(buf.data(), p.data(), p.size());
    auto a = Received(platform::PacketLayer::kNetworkForward);
    f.gw->HandlePacket(Gateway::Loop::kOutbound, std::span(buf.data(), p.size()), a, f.sink);
  }
  state.SetItemsProcessed(f.sink.sent);
}
BENCHMARK(BM_VDevDNATLookupRewrite)->Arg(1)->Arg(250);

void BM_ReturnLookupRewrite(benchmark::State& state) {
  Fixture f;
  const int n = int(state.range(0));
  MakeFlows(f, n);
  std::vector<std::vector<std::uint8_t>> replies;
  for (const auto& e : f.gw->GetNATEntries().tcpUdp)
    replies.push_back(e.protocol == "TCP" ? Tcp(kServer, 443, kPublic, e.natPort, 0x10) : Udp(kServer, 443, kPublic, e.natPort, 12));
  std::vector<std::uint8_t> buf(65535);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& p = replies[i++ % replies.size()];
    std::memcpy(buf.data(), p.data(), p.size());
    auto a = Received(platform::PacketLayer::kNetwork);
    f.gw->HandlePacket(Gateway::Loop::kReturn, std::span(buf.data(), p.size()), a, f.sink);
  }
  state.SetItemsProcessed(f.sink.sent);
}
BENCHMARK(BM_ReturnLookupRewrite)->Arg(1)->Arg(5000)->Arg(18304);

// The anchor the per-packet figures are read against: the flow table's own lookup of an existing
// flow (the outbound path's), with nothing else of a packet's handling.
void BM_FlowTableLookup(benchmark::State& state) {
  ConnTrack ct(40000, 49151, 20000, 29999);
  const auto now = std::chrono::system_clock::now();
  const int n = int(state.range(0));
  for (int i = 0; i < n; ++i) ct.AllocatePort(i % 2 ? 17 : 6, Inner(i), InnerPort(i), 0, kServer, now);
  int i = 0;
  for (auto _ : state) {
    const int k = i++ % n;
    benchmark::DoNotOptimize(ct.AllocatePort(k % 2 ? 17 : 6, Inner(k), InnerPort(k), 0, kServer, now));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlowTableLookup)->Arg(1)->Arg(18304);

// New flows while the range stays 99 % full: the flows made in the loop are cleaned away
// (outside the timing) before the range fills up.
void BM_NewFlowNearlyFull(benchmark::State& state) {
  ConnTrack ct(40000, 49151, 20000, 29999);
  const common::TimePoint fresh = std::chrono::system_clock::now() + std::chrono::hours(1000);
  const common::TimePoint old = fresh - std::chrono::hours(10);
  const int range = 49151 - 40000 + 1;
  const int keep = range * 99 / 100;
  for (int i = 0; i < keep; ++i) ct.AllocatePort(17, Inner(i), InnerPort(i), 0, 0, fresh);
  int made = 0, next = 0;
  for (auto _ : state) {
    if (made == range - keep) {
      state.PauseTiming();
      ct.Cleanup(fresh);
      made = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(ct.AllocatePort(17, 0x0a090000u + std::uint32_t(next / 64), InnerPort(next), 0, 0, old));
    ++next;
    ++made;
  }
}
BENCHMARK(BM_NewFlowNearlyFull);

void BM_NewFlowExhausted(benchmark::State& state) {
  ConnTrack ct(40000, 49151, 20000, 29999);
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 49151 - 40000 + 1; ++i) ct.AllocatePort(6, Inner(i), InnerPort(i), 0, 0, now);
  int next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ct.AllocatePort(6, 0x0a090000u + std::uint32_t(next / 64), InnerPort(next), 0, 0, now));
    ++next;
  }
}
BENCHMARK(BM_NewFlowExhausted);

// The access path with "acl-<addr>" rules and a closing "drop-all": the packet comes from the
// last allowed address, the worst case of a linear walk.
void BM_AccessRules(benchmark::State& state) {
  std::vector<ACLRule> rules;
  const int n = int(state.range(0));
  for (int i = 0; i < n - 1; ++i) {
    const std::string ip = FormatIPv4(0x0a080100u + std::uint32_t(i));
    rules.push_back({"acl-" + ip, "input", ip, "any", "any", 0, "allow"});
  }
  rules.push_back({"drop-all", "input", "any", "any", "any", 0, "drop"});
  Fixture f(rules);
  auto p = Tcp(0x0a080100u + std::uint32_t(n - 2), 5000, 0x0a080001u, 445, 0x10);
  std::vector<std::uint8_t> buf(p);
  for (auto _ : state) {
    std::memcpy(buf.data(), p.data(), p.size());
    auto a = Addr(platform::PacketLayer::kNetwork);
    f.gw->HandlePacket(Gateway::Loop::kAccess, buf, a, f.sink);
  }
  state.SetItemsProcessed(f.sink.sent);
}
BENCHMARK(BM_AccessRules)->Arg(10)->Arg(100)->Arg(1000);

// The clean-up's pause with both port spaces full and nothing to remove.
void BM_CleanupFullTables(benchmark::State& state) {
  ConnTrack ct(40000, 49151, 20000, 29999);
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 2 * (49151 - 40000 + 1); ++i) ct.AllocatePort(i % 2 ? 17 : 6, Inner(i), InnerPort(i), 0, 0, now);
  for (auto _ : state) ct.Cleanup(now);
  state.counters["entries"] = double(ct.Stats().total);
}
BENCHMARK(BM_CleanupFullTables)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lumarest::windivfw
