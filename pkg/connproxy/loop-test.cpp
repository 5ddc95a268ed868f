// The loopback sockets of every peer on one loop thread: many peers at once, and registrations and
// removals while datagrams flow.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "pkg/connproxy/proxy.h"
#include "pkg/connproxy/test-util.h"

namespace lumarest::connproxy {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

class LoopTest : public ProxyFixture {
 protected:
  // A window of numbered datagrams at a time, each waited for at the far end, so that loss shows
  // as a missing or misplaced number (socket buffers never overflow).
  void Exchange(const std::shared_ptr<UdpSocket>& from, const std::shared_ptr<UdpSocket>& to, const UdpAddr& via,
                int rounds, std::atomic<bool>* failed) {
    constexpr int kWindow = 16;
    std::uint32_t seq = 0;
    for (int r = 0; r < rounds && !*failed; ++r) {
      for (int i = 0; i < kWindow; ++i) {
        Bytes m = WGMessage(4, 64);
        std::uint32_t n = seq + static_cast<std::uint32_t>(i);
        std::memcpy(m.data() + 8, &n, 4);
        if (!from->SendTo(m.data(), m.size(), via).ok()) *failed = true;
      }
      for (int i = 0; i < kWindow; ++i, ++seq) {
        auto d = Recv(to, 2000);
        std::uint32_t n = 0;
        if (d && d->bytes.size() >= 12) std::memcpy(&n, d->bytes.data() + 8, 4);
        if (!d || n != seq) {
          ADD_FAILURE() << "datagram " << seq << (d ? " out of order" : " lost");
          *failed = true;
          return;
        }
      }
    }
  }
};

#ifdef __linux__
int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}
#endif

TEST_F(LoopTest, ManyPeersBothWaysWithoutAThreadEach) {
  MakeProxy();
#ifdef __linux__
  const int before = Threads();
#endif
  constexpr int kPeers = 100;
  std::vector<std::shared_ptr<UdpSocket>> peers;
  std::vector<UdpAddr> los;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(Open());
    ASSERT_TRUE(peers.back());
    int port = proxy->RegisterPeer(peers.back()->LocalAddr().String(), false, "", "p" + std::to_string(i), false);
    ASSERT_GT(port, 0);
    los.push_back(UdpAddr::Loopback(static_cast<std::uint16_t>(port)));
  }
#ifdef __linux__
  EXPECT_LE(Threads(), before + 2) << "registrations start no threads";
#endif
  // Every socket at once: each datagram reaches its own peer.
  for (int i = 0; i < kPeers; ++i) Send(wg, WGMessage(4, 40, static_cast<std::uint8_t>(i)), los[static_cast<std::size_t>(i)]);
  for (int i = 0; i < kPeers; ++i) {
    auto d = Recv(peers[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(d) << "peer " << i;
    EXPECT_EQ(d->bytes, WGMessage(4, 40, static_cast<std::uint8_t>(i)));
    EXPECT_EQ(d->from.port, pub.port);
  }
  for (int i = 0; i < kPeers; ++i) {
    Send(peers[static_cast<std::size_t>(i)], WGMessage(4, 40, static_cast<std::uint8_t>(i)), pub);
    auto d = Recv(wg);
    ASSERT_TRUE(d) << "peer " << i;
    EXPECT_EQ(d->from, los[static_cast<std::size_t>(i)]);
  }
}

TEST_F(LoopTest, RegistrationsAndRemovalsDoNotDisturbTraffic) {
  MakeProxy();
  auto a = Open();
  int aPort = proxy->RegisterPeer(a->LocalAddr().String(), false, kPeerGUID, "a", false);
  ASSERT_GT(aPort, 0);
  const UdpAddr aLo = UdpAddr::Loopback(static_cast<std::uint16_t>(aPort));

  std::atomic<bool> failed{false};
  std::atomic<bool> done{false};
  // Registrations, removals and re-registrations, and WireGuard sending to the sockets as they
  // come and go.
  std::jthread churn([&] {
    auto blaster = wg;
    std::vector<std::shared_ptr<UdpSocket>> others;
    for (int round = 0; round < 4 && !failed; ++round) {
      std::vector<std::string> keys;
      for (int i = 0; i < 50; ++i) {
        others.push_back(Open());
        keys.push_back(others.back()->LocalAddr().String());
        int port = proxy->RegisterPeer(keys.back(), i % 2 == 0, "", "o", false);
        if (port <= 0) {
          ADD_FAILURE() << "registration " << i << " failed";
          failed = true;
          return;
        }
        const Bytes m = WGMessage(4, 64);
        for (int k = 0; k < 4; ++k)
          (void)blaster->SendTo(m.data(), m.size(), UdpAddr::Loopback(static_cast<std::uint16_t>(port)));
      }
      for (const auto& k : keys) proxy->UnregisterPeer(k);
    }
    done = true;
  });
  std::jthread outbound([&] { Exchange(wg, a, aLo, 150, &failed); });
  Exchange(a, wg, pub, 150, &failed);
  outbound.join();
  churn.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(failed);
  EXPECT_EQ(proxy->PeerEndpoints().size(), 1u) << "the removed peers are gone";
}

TEST_F(LoopTest, RemovedPeersSocketIsReleasedAndAReRegistrationRelays) {
  MakeProxy();
  auto b = Open();
  const std::string key = b->LocalAddr().String();
  std::atomic<int> target{0};
  // WireGuard keeps sending to whatever port the peer has now, across its removals.
  std::jthread sender([&](std::stop_token stop) {
    auto s = wg;
    const Bytes m = WGMessage(4, 64);
    while (!stop.stop_requested()) {
      if (int p = target.load()) (void)s->SendTo(m.data(), m.size(), UdpAddr::Loopback(static_cast<std::uint16_t>(p)));
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 30; ++i) {
    int port = proxy->RegisterPeer(key, false, kPeerGUID, "b", false);
    ASSERT_GT(port, 0);
    target = port;
    ASSERT_TRUE(Recv(b)) << "round " << i;
    proxy->UnregisterPeer(key);
    const std::string lo = "127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(WaitFor([&] {
      auto again = UdpSocket::Listen(lo);
      return again.ok();
    })) << "the port of a removed peer is free again";
  }
}

}  // namespace
}  // namespace lumarest::connproxy
