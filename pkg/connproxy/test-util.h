#pragma once
// Loopback fixtures for the proxy's component tests: a stand-in WireGuard socket, stand-in remote
// peers on loopback addresses, and a proxy on a manual clock whose log lines are captured.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/connproxy/proxy.h"

namespace lumarest::connproxy::testutil {

inline constexpr const char* kSelfGUID = "11111111-2222-3333-4444-555555555555";
inline constexpr const char* kPeerGUID = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

inline std::shared_ptr<UdpSocket> Open(const std::string& ip = "127.0.0.1", int port = 0) {
  auto s = UdpSocket::Listen(ip + ":" + std::to_string(port));
  if (!s.ok()) return nullptr;
  (void)(*s)->SetReadTimeout(std::chrono::milliseconds(1000));
  return *s;
}

inline void Send(const std::shared_ptr<UdpSocket>& s, const Bytes& b, const UdpAddr& to) {
  ASSERT_TRUE(s->SendTo(b.data(), b.size(), to).ok());
}

struct Datagram {
  Bytes bytes;
  UdpAddr from;
};

inline std::optional<Datagram> Recv(const std::shared_ptr<UdpSocket>& s, int ms = 1000) {
  (void)s->SetReadTimeout(std::chrono::milliseconds(ms));
  Bytes buf(65536);
  UdpAddr from;
  auto r = s->RecvFrom(buf.data(), buf.size(), from);
  if (!r.ok()) return std::nullopt;
  buf.resize(*r);
  return Datagram{std::move(buf), from};
}

inline Bytes WGMessage(std::uint8_t type, std::size_t len, std::uint8_t fill = 0) {
  Bytes b(len);
  for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 7 + fill);
  b[0] = type;
  b[1] = b[2] = b[3] = 0;
  if (type == 4 && len > 32) b[32] = 0xEE;  // never a padding look-alike
  return b;
}

// Whether a datagram from a socket bound to another 127/8 address carries that address as its
// source. Linux does; Wine sends from 127.0.0.1 whatever the bound address, so tests that tell
// peers apart by their loopback address cannot run there.
inline bool DistinctLoopbackSources() {
  static const bool distinct = [] {
    auto to = Open();
    auto from = Open("127.0.0.2");
    if (!to || !from) return false;
    const std::uint8_t b[4] = {1, 2, 3, 4};
    if (!from->SendTo(b, sizeof b, to->LocalAddr()).ok()) return false;
    (void)to->SetReadTimeout(std::chrono::milliseconds(1000));
    std::uint8_t buf[8];
    UdpAddr src;
    return to->RecvFrom(buf, sizeof buf, src).ok() && src == from->LocalAddr();
  }();
  return distinct;
}
#define REQUIRE_DISTINCT_LOOPBACK_SOURCES() \
  if (!::lumarest::connproxy::testutil::DistinctLoopbackSources()) \
  GTEST_SKIP() << "this system sends every 127/8 datagram from 127.0.0.1"

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

class ProxyFixture : public ::testing::Test {
 protected:
  void MakeProxy(const std::string& guid = kSelfGUID) {
    wg = Open();
    ASSERT_TRUE(wg);
    Config c;
    c.listenPort = 0;
    c.wgPort = wg->LocalAddr().port;
    c.transform = NewXORTransform(kAgentMaxPad, kSharedMaskKey);
    c.guid = guid;
    c.clock = clock;
    c.log = Capture("I");
    c.logDebug = Capture("D");
    c.logTrace = Capture("T");
    c.debugOn = debugOn;
    auto p = Proxy::New(c);
    ASSERT_TRUE(p.ok());
    proxy = *p;
    results = NewProbeResultChannel(10);
    proxy->SetProbeCallback(results);
    ASSERT_TRUE(proxy->Start().ok());
    pub = UdpAddr::Loopback(proxy->Addr()->port);
  }

  void TearDown() override {
    if (proxy) proxy->Stop();
  }

  LogFunc Capture(std::string level) {
    return [this, level](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(level + " " + line);
    };
  }

  bool HasLine(const std::string& part) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  int CountLines(const std::string& part) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }

  // Moves the clock by one reaper interval; the round runs inside the advance.
  void ReaperRound() {
    auto before = proxy->ReaperRoundsForTest();
    clock->Advance(std::chrono::seconds(60));
    ASSERT_EQ(proxy->ReaperRoundsForTest(), before + 1);
  }

  std::function<bool()> debugOn;  // for MakeProxy; empty: debug lines always wanted
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::shared_ptr<UdpSocket> wg;
  std::shared_ptr<Proxy> proxy;
  std::shared_ptr<ProbeChannel> results;
  UdpAddr pub;
  std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace lumarest::connproxy::testutil
