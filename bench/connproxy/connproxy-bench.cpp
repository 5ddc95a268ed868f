// Datagrams per second through the proxy alone, on loopback: a stand-in WireGuard socket and a
// stand-in peer on either side, bursts of datagrams sent with one batch call and counted at the
// far end. Args: datagram size, cloaked (0/1), direction (0: peer -> WireGuard, 1: WireGuard -> peer).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pkg/connproxy/proxy.h"

namespace lumarest::connproxy {
namespace {

constexpr int kBurst = 32;

std::shared_ptr<UdpSocket> Open() {
  platform::UdpOptions opt;
  opt.recvBufferBytes = 8 << 20;
  opt.sendBufferBytes = 8 << 20;
  auto s = UdpSocket::Listen("127.0.0.1:0", opt);
  if (!s.ok()) return nullptr;
  (void)(*s)->SetReadTimeout(std::chrono::milliseconds(200));
  return *s;
}

// Each iteration sends a burst with batch calls and counts what arrives at the far end; a receive
// time-out means the rest were dropped.
void Blast(benchmark::State& state, UdpSocket& sender, UdpSocket& receiver, const std::uint8_t* bytes,
           std::size_t len, const UdpAddr& to, std::size_t size) {
  platform::UdpMessage out[kBurst];
  for (auto& m : out) m = platform::UdpMessage{const_cast<std::uint8_t*>(bytes), len, len, to};
  std::vector<std::vector<std::uint8_t>> bufs(kBurst, std::vector<std::uint8_t>(2048));
  platform::UdpMessage in[kBurst];
  std::int64_t received = 0, lost = 0;
  for (auto _ : state) {
    int sent = 0;
    while (sent < kBurst) {
      auto r = sender.SendBatch(out + sent, kBurst - sent);
      if (!r.ok()) break;
      sent += *r;
    }
    int got = 0;
    while (got < sent) {
      for (int i = 0; i < kBurst; ++i) in[i] = platform::UdpMessage{bufs[static_cast<std::size_t>(i)].data(), 2048, 0, {}};
      auto r = receiver.RecvBatch(in, sent - got);
      if (!r.ok()) break;
      got += *r;
    }
    received += got;
    lost += sent - got;
  }
  state.SetItemsProcessed(received);
  state.SetBytesProcessed(received * static_cast<std::int64_t>(size));
  state.counters["lost"] = static_cast<double>(lost);
}

void BM_ProxyDatagrams(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const bool cloaked = state.range(1) != 0;
  const bool outbound = state.range(2) != 0;
  auto wg = Open();
  auto peer = Open();
  Config c;
  c.wgPort = wg->LocalAddr().port;
  c.transform = NewXORTransform(kAgentMaxPad, kSharedMaskKey);
  c.guid = "11111111-2222-3333-4444-555555555555";
  auto proxy = *Proxy::New(c);
  if (!proxy->Start().ok()) {
    state.SkipWithError("proxy did not start");
    return;
  }
  int port = proxy->RegisterPeer(peer->LocalAddr().String(), cloaked, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "p", false);
  const UdpAddr pub = UdpAddr::Loopback(proxy->Addr()->port);
  const UdpAddr lo = UdpAddr::Loopback(static_cast<std::uint16_t>(port));

  // What each side sends: WireGuard sends plain data; a cloaked peer sends it masked behind a
  // short header, as the proxy at its end would.
  std::vector<std::uint8_t> payload(size + 64, 0x5a);
  payload[0] = 4;
  payload[1] = payload[2] = payload[3] = 0;
  payload[32] = 0xEE;
  std::vector<std::uint8_t> wire = payload;
  std::size_t wireLen = size;
  if (cloaked && !outbound) {
    std::vector<std::uint8_t> framed(size + 10 + 64);
    std::copy(payload.begin(), payload.begin() + static_cast<long>(size), framed.begin() + 10);
    wireLen = *c.transform->Wrap(framed.data() + 10, size, size + 64);
    FillQUICHeader(framed.data(), nullptr);
    wireLen += 10;
    wire = framed;
  }
  auto sender = outbound ? wg : peer;
  auto receiver = outbound ? peer : wg;
  const UdpAddr to = outbound ? lo : pub;
  const std::vector<std::uint8_t>& bytes = outbound ? payload : wire;
  const std::size_t len = outbound ? size : wireLen;

  Blast(state, *sender, *receiver, bytes.data(), len, to, size);
  proxy->Stop();
}

BENCHMARK(BM_ProxyDatagrams)
    ->ArgNames({"size", "cloaked", "outbound"})
    ->ArgsProduct({{64, 1400}, {0, 1}, {0, 1}})
    ->UseRealTime();

// The floor the proxy is measured against, in the same run: a bare relay of one thread that receives a
// batch and sends it on with one call each, doing nothing else. Args: datagram size.
void BM_BareRelay(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  auto dst = Open();
  auto src = Open();
  auto relay = Open();
  const UdpAddr to = UdpAddr::Loopback(dst->LocalAddr().port);
  const UdpAddr via = UdpAddr::Loopback(relay->LocalAddr().port);
  std::jthread relayer([&](std::stop_token st) {
    std::vector<std::vector<std::uint8_t>> bufs(kBurst, std::vector<std::uint8_t>(2048));
    platform::UdpMessage in[kBurst];
    while (!st.stop_requested()) {
      for (int i = 0; i < kBurst; ++i) in[i] = platform::UdpMessage{bufs[static_cast<std::size_t>(i)].data(), 2048, 0, {}};
      auto r = relay->RecvBatch(in, kBurst);
      if (!r.ok()) continue;
      for (int i = 0; i < *r; ++i) in[i].addr = to;
      (void)relay->SendBatch(in, *r);
    }
  });
  std::vector<std::uint8_t> payload(size, 0x5a);
  Blast(state, *src, *dst, payload.data(), size, via, size);
  relayer.request_stop();
}

BENCHMARK(BM_BareRelay)->ArgNames({"size"})->Arg(64)->Arg(1400)->UseRealTime();

// The longest pause in inbound delivery while registrations go on beside the traffic, against the
// same flow with none. A peer streams 64-byte datagrams (a window of 8 at a time, each window
// waited for at WireGuard's socket); the gap is the longest time between two arrivals. Args:
// registrations made during the run (0: the baseline).
void BM_InboundGapWhileRegistering(benchmark::State& state) {
  const int registrations = static_cast<int>(state.range(0));
  auto wg = Open();
  auto peer = Open();
  Config c;
  c.wgPort = wg->LocalAddr().port;
  c.transform = NewXORTransform(kAgentMaxPad, kSharedMaskKey);
  c.guid = "11111111-2222-3333-4444-555555555555";
  auto proxy = *Proxy::New(c);
  if (!proxy->Start().ok()) {
    state.SkipWithError("proxy did not start");
    return;
  }
  (void)proxy->RegisterPeer(peer->LocalAddr().String(), false, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "p", false);
  const UdpAddr pub = UdpAddr::Loopback(proxy->Addr()->port);
  std::vector<std::uint8_t> payload(64, 0x5a);
  payload[0] = 4;
  payload[1] = payload[2] = payload[3] = 0;
  payload[32] = 0xEE;
  std::vector<std::shared_ptr<UdpSocket>> others;
  for (int i = 0; i < registrations; ++i) others.push_back(Open());
  double maxGapUs = 0;
  std::vector<double> gaps;
  std::int64_t windows = 0, sendErrors = 0, lost = 0;
  for (auto _ : state) {
    std::atomic<bool> registering{true};
    std::jthread reg([&] {
      for (int i = 0; i < registrations; ++i)
        (void)proxy->RegisterPeer(others[static_cast<std::size_t>(i)]->LocalAddr().String(), i % 2 == 0, "",
                                  "o" + std::to_string(i), false);
      registering = false;
    });
    const auto minEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    constexpr int kWindow = 8;
    platform::UdpMessage out[kWindow];
    for (auto& m : out) m = platform::UdpMessage{payload.data(), payload.size(), payload.size(), pub};
    std::vector<std::vector<std::uint8_t>> bufs(kWindow, std::vector<std::uint8_t>(2048));
    platform::UdpMessage in[kWindow];
    auto last = std::chrono::steady_clock::now();
    while (registering || std::chrono::steady_clock::now() < minEnd) {
      if (!peer->SendBatch(out, kWindow).ok()) {
        ++sendErrors;
        continue;
      }
      ++windows;
      int got = 0;
      while (got < kWindow) {
        for (int i = 0; i < kWindow; ++i) in[i] = platform::UdpMessage{bufs[static_cast<std::size_t>(i)].data(), 2048, 0, {}};
        auto r = wg->RecvBatch(in, kWindow - got);
        if (!r.ok()) {  // a lost datagram: the time-out shows as a gap
          lost += kWindow - got;
          break;
        }
        auto now = std::chrono::steady_clock::now();
        gaps.push_back(std::chrono::duration<double, std::micro>(now - last).count());
        last = now;
        got += *r;
      }
    }
    reg.join();
    for (double g : gaps) maxGapUs = std::max(maxGapUs, g);
    for (const auto& o : others) proxy->UnregisterPeer(o->LocalAddr().String());
  }
  std::sort(gaps.begin(), gaps.end());
  state.counters["max_gap_us"] = maxGapUs;
  state.counters["p999_gap_us"] = gaps.empty() ? 0 : gaps[gaps.size() * 999 / 1000];
  state.counters["windows"] = static_cast<double>(windows);
  state.counters["send_errors"] = static_cast<double>(sendErrors);
  state.counters["lost"] = static_cast<double>(lost);
  proxy->Stop();
}

BENCHMARK(BM_InboundGapWhileRegistering)->ArgNames({"registrations"})->Arg(0)->Arg(200)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace lumarest::connproxy
