// The tunnel-ID check against a peer that never answers. Linux only: it relies on receive
// time-outs running out, which Wine's sockets do not do for a blocked receive.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/lumarest/daemon/datapath/tunnel-id.h"

namespace lumarest::daemon::datapath {
namespace {

using namespace std::chrono_literals;
using connproxy::Bytes;
using platform::UdpAddr;
using platform::UdpSocket;

constexpr const char* kSelf = "11111111-2222-3333-4444-555555555555";
constexpr const char* kPeer = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

std::optional<Bytes> Recv(const std::shared_ptr<UdpSocket>& s, int ms) {
  (void)s->SetReadTimeout(std::chrono::milliseconds(ms));
  Bytes buf(256);
  UdpAddr from;
  auto n = s->RecvFrom(buf.data(), buf.size(), from);
  if (!n.ok()) return std::nullopt;
  buf.resize(*n);
  return buf;
}

class TunnelIDSilenceTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTunnelIDCheckBindHostForTest("127.0.0.1"); }
  void TearDown() override { SetTunnelIDCheckBindHostForTest(""); }
};

// A silent peer gets four pings, a quarter of the time-out apart, then the check gives up.
TEST_F(TunnelIDSilenceTest, CheckAgainstSilenceResendsFourTimesAndGivesUp) {
  auto silent = *UdpSocket::Listen("127.0.0.1:0");
  std::atomic<int> pings{0};
  std::vector<std::chrono::steady_clock::time_point> at;
  std::mutex atMu;
  std::jthread counter([&](std::stop_token st) {
    while (!st.stop_requested()) {
      auto got = Recv(silent, 50);
      if (got && got->size() == 52 && (*got)[1] == connproxy::kProbePing) {
        std::lock_guard lock(atMu);
        at.push_back(std::chrono::steady_clock::now());
        ++pings;
      }
    }
  });
  const auto began = std::chrono::steady_clock::now();
  // Rounds long enough that a loaded machine waking late still fits four of them in the time-out.
  auto rtt = TunnelIDCheck("127.0.0.1", silent->LocalAddr().port, kSelf, kPeer, 2s);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(rtt.ok());
  EXPECT_EQ(rtt.error().Message(), "no pong within 2s");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 3500ms);
  std::this_thread::sleep_for(100ms);
  counter.request_stop();
  counter.join();
  EXPECT_EQ(pings.load(), 4);
  std::lock_guard lock(atMu);
  ASSERT_EQ(at.size(), 4u);
  EXPECT_GE(at[3] - at[0], 1450ms);  // three gaps of 500 ms
}

}  // namespace
}  // namespace lumarest::daemon::datapath
