#include "intern/discovery/net.h"

#include <gtest/gtest.h>

#include <thread>

#include "intern/discovery/parse.h"
#include "intern/platform/udp.h"

namespace lumarest::discovery {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

std::shared_ptr<platform::UdpSocket> Loopback() {
  auto s = platform::UdpSocket::Listen("127.0.0.1:0");
  EXPECT_TRUE(s.ok());
  return *s;
}

TEST(UdpExchange, TakesTheAnswerOfTheAskedHostOnly) {
  auto responder = Loopback();
  auto stranger = Loopback();
  std::jthread serve([&] {
    std::uint8_t buf[600];
    platform::UdpAddr from;
    auto n = responder->RecvFrom(buf, sizeof buf, from);
    if (!n.ok() || *n != 3) return;
    const std::uint8_t junk[] = {'j', 'u', 'n', 'k'};
    (void)stranger->SendTo(junk, sizeof junk, from);
    Bytes big(600, 0x5a);  // longer than an answer may be: cut
    (void)responder->SendTo(big.data(), big.size(), from);
  });
  const Bytes req = {1, 2, 3};
  auto got = UdpExchange("127.0.0.1", responder->LocalAddr().port, req, 5s, {});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, Bytes(512, 0x5a));
}

TEST(UdpExchange, SilenceTimesOutAndAStopEndsTheWait) {
  auto silent = Loopback();
  const Bytes req = {1};
  auto quiet = UdpExchange("127.0.0.1", silent->LocalAddr().port, req, 100ms, {});
  ASSERT_FALSE(quiet.ok());
  EXPECT_TRUE(quiet.error().Is(common::ErrorKind::kTimeout));

  std::stop_source stop;
  ASSERT_TRUE(silent->SetReadTimeout(20s).ok());
  std::jthread stopper([&] {
    std::uint8_t buf[8];
    platform::UdpAddr from;
    (void)silent->RecvFrom(buf, sizeof buf, from);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto stopped = UdpExchange("127.0.0.1", silent->LocalAddr().port, req, 60s, stop.get_token());
  EXPECT_FALSE(stopped.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(UdpExchange("printer.lan", 137, req, 100ms, {}).ok());
}

TEST(HostsFile, NamesOfTheFirstLineOfTheAddress) {
  const std::string text =
      "# The host's own table\r\n"
      "127.0.0.1\tlocalhost\r\n"
      "192.168.1.4 nas.lan nas   # backup box\r\n"
      "192.168.1.40\n"
      "192.168.1.40 printer.lan printer\n"
      "192.168.1.40 second.lan\n"
      "#192.168.1.41 commented.lan\n"
      "::1 localhost6\n";
  struct Case {
    const char* ip;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"192.168.1.40", {"printer.lan", "printer"}},
      {"192.168.1.4", {"nas.lan", "nas"}},
      {"127.0.0.1", {"localhost"}},
      {"192.168.1.41", {}},
      {"10.0.0.1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(HostsFileNames(text, *ParseIPv4(c.ip)), c.want) << c.ip;
  std::string many = "10.0.0.9";
  for (int i = 0; i < 40; ++i) many += " n" + std::to_string(i);
  EXPECT_EQ(HostsFileNames(many, *ParseIPv4("10.0.0.9")).size(), kMaxHostsFileNames);
  EXPECT_TRUE(HostsFileNames(std::string(kMaxHostsFileBytes + 1, ' ') + "\n10.0.0.9 x", *ParseIPv4("10.0.0.9")).empty());
}

}  // namespace
}  // namespace lumarest::discovery
