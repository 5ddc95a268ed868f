// Segmented sends the kernel refuses, in a network namespace of the test's own whose loopback
// device is set up to refuse them.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "intern/platform/udp.h"

namespace lumarest::platform {
namespace {

// Runs fn on a thread of its own in a new network namespace with loopback up at the given MTU. The
// namespace goes with the thread. Returns why it could not, or "".
std::string InOwnNetwork(int mtu, const std::function<void()>& fn) {
  std::string why;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ifr.ifr_mtu = mtu;
    if (::ioctl(fd, SIOCSIFMTU, &ifr) != 0) why = std::string("mtu: ") + std::strerror(errno);
    ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    if (why.empty() && ::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) why = std::string("up: ") + std::strerror(errno);
    ::close(fd);
    if (why.empty()) fn();
  });
  t.join();
  return why;
}

// Datagrams over the path's MTU cannot leave segmented; they go fragmented as before, each whole at
// the receiver, and later runs of a size that fits are still sent.
TEST(UdpSegmentTest, ARunOverThePathsMTUStillArrivesDatagramByDatagram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const std::string why = InOwnNetwork(1280, [] {
    UdpOptions big;
    big.recvBufferBytes = 4 << 20;
    auto a = UdpSocket::Listen("127.0.0.1:0");
    auto b = UdpSocket::Listen("127.0.0.1:0", big);
    ASSERT_TRUE(a.ok() && b.ok());
    std::vector<std::size_t> sizes;
    for (int round = 0; round < 2; ++round) {
      sizes.insert(sizes.end(), 10, 1400);  // over 1280: refused segmented
      sizes.insert(sizes.end(), 10, 1000);
    }
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<UdpMessage> send;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      bytes.emplace_back(sizes[i], static_cast<std::uint8_t>(i));
      bytes.back()[sizes[i] - 1] = 0xEE;
    }
    for (auto& d : bytes) send.push_back(UdpMessage{d.data(), d.size(), d.size(), (*b)->LocalAddr()});
    auto r = (*a)->SendBatch(send.data(), static_cast<int>(send.size()));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, static_cast<int>(send.size()));
    ASSERT_TRUE((*b)->SetReadTimeout(std::chrono::seconds(5)).ok());
    std::vector<std::uint8_t> buf(65536);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      UdpAddr from;
      auto got = (*b)->RecvFrom(buf.data(), buf.size(), from);
      ASSERT_TRUE(got.ok()) << "datagram " << i << ": " << got.error().Message();
      ASSERT_EQ(*got, sizes[i]) << "datagram " << i;
      EXPECT_EQ(buf[0], static_cast<std::uint8_t>(i));
      EXPECT_EQ(buf[sizes[i] - 1], 0xEE);
    }
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace lumarest::platform
