// The latency the proxy adds, alone on loopback: one datagram from a stand-in WireGuard socket to
// its peer's loopback port, through the proxy to a stand-in peer, and the peer's answer back
// through the proxy's public socket: two proxy crossings per round trip. The direct variant sends
// the same two datagrams socket to socket, without the proxy; the relay variant puts a bare relay in
// the proxy's place (a thread per direction, blocking receive, send), the floor a wake-up costs on
// this machine. Args: path (0 direct, 1 proxy, 2 bare relay), cloaked (0/1).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pkg/connproxy/proxy.h"

namespace lumarest::connproxy {
namespace {

std::shared_ptr<UdpSocket> OpenLoopback() {
  auto s = UdpSocket::Listen("127.0.0.1:0");
  if (!s.ok()) return nullptr;
  (void)(*s)->SetReadTimeout(std::chrono::milliseconds(500));
  return *s;
}

// Forwards every datagram that reaches in to to, until stop.
std::jthread Relay(std::shared_ptr<UdpSocket> in, UdpAddr to, std::atomic<bool>& stop) {
  return std::jthread([in, to, &stop] {
    std::vector<std::uint8_t> b(2048);
    UdpAddr from;
    while (!stop) {
      auto n = in->RecvFrom(b.data(), b.size(), from);
      if (n.ok()) (void)in->SendTo(b.data(), *n, to);
    }
  });
}

void BM_ProxyRoundTrip(benchmark::State& state) {
  const bool viaProxy = state.range(0) == 1;
  const bool viaRelay = state.range(0) == 2;
  const bool cloaked = state.range(1) != 0;
  auto wg = OpenLoopback();
  auto peer = OpenLoopback();
  std::shared_ptr<Proxy> proxy;
  UdpAddr toPeer = peer->LocalAddr(), toWG = wg->LocalAddr();
  auto transform = NewXORTransform(kAgentMaxPad, kSharedMaskKey);
  if (viaProxy) {
    Config c;
    c.wgPort = wg->LocalAddr().port;
    c.transform = transform;
    c.guid = "11111111-2222-3333-4444-555555555555";
    proxy = *Proxy::New(c);
    if (!proxy->Start().ok()) {
      state.SkipWithError("proxy did not start");
      return;
    }
    int port = proxy->RegisterPeer(peer->LocalAddr().String(), cloaked, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "p",
                                   false);
    toPeer = UdpAddr::Loopback(static_cast<std::uint16_t>(port));
    toWG = UdpAddr::Loopback(proxy->Addr()->port);
  }
  std::atomic<bool> stopRelay{false};
  std::vector<std::jthread> relays;
  std::shared_ptr<UdpSocket> outward, inward;
  if (viaRelay) {
    outward = OpenLoopback();
    inward = OpenLoopback();
    (void)outward->SetReadTimeout(std::chrono::milliseconds(50));
    (void)inward->SetReadTimeout(std::chrono::milliseconds(50));
    relays.push_back(Relay(outward, peer->LocalAddr(), stopRelay));
    relays.push_back(Relay(inward, wg->LocalAddr(), stopRelay));
    toPeer = outward->LocalAddr();
  }

  // A 128-byte data message, the size of an overlay ping; the peer answers in the framing its own
  // proxy would use.
  constexpr std::size_t kSize = 128;
  std::vector<std::uint8_t> data(kSize + 64, 0x5a);
  data[0] = 4;
  data[1] = data[2] = data[3] = 0;
  std::vector<std::uint8_t> answer(kSize + 10 + 64);
  std::size_t answerLen = kSize;
  std::copy(data.begin(), data.begin() + kSize, answer.begin());
  if (viaProxy && cloaked) {
    std::copy(data.begin(), data.begin() + kSize, answer.begin() + 10);
    answerLen = *transform->Wrap(answer.data() + 10, kSize, kSize + 64) + 10;
    FillQUICHeader(answer.data(), nullptr);
  }
  std::vector<std::uint8_t> buf(2048);
  UdpAddr from;
  std::int64_t lost = 0;
  for (auto _ : state) {
    if (!wg->SendTo(data.data(), kSize, toPeer).ok() || !peer->RecvFrom(buf.data(), buf.size(), from).ok() ||
        !peer->SendTo(answer.data(), answerLen, viaProxy ? toWG : viaRelay ? inward->LocalAddr() : wg->LocalAddr()).ok() ||
        !wg->RecvFrom(buf.data(), buf.size(), from).ok()) {
      ++lost;
    }
  }
  state.counters["lost"] = static_cast<double>(lost);
  if (proxy) proxy->Stop();
  stopRelay = true;
  relays.clear();
}

BENCHMARK(BM_ProxyRoundTrip)
    ->ArgNames({"proxy", "cloaked"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->UseRealTime();

}  // namespace
}  // namespace lumarest::connproxy
