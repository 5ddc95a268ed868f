#include "intern/netwk/dns-client.h"

#include <gtest/gtest.h>

#include <thread>

#include "intern/platform/udp.h"

namespace lumarest::netwk {
namespace {

// A reply to query q with the given A records (names compressed to the question).
std::vector<std::uint8_t> Reply(const std::vector<std::uint8_t>& q, std::vector<std::array<std::uint8_t, 4>> as,
                                int rcode = 0) {
  std::vector<std::uint8_t> r = q;
  r[2] = 0x81;
  r[3] = static_cast<std::uint8_t>(0x80 | rcode);
  r[7] = static_cast<std::uint8_t>(as.size());
  for (const auto& a : as) {
    r.insert(r.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4});
    r.insert(r.end(), a.begin(), a.end());
  }
  return r;
}

TEST(DnsClient, EncodeDecode) {
  auto q = EncodeAQuery(0x1234, "hub.example.net.");
  ASSERT_TRUE(q.ok());
  const std::vector<std::uint8_t> wantName = {3, 'h', 'u', 'b', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'n', 'e', 't', 0};
  EXPECT_TRUE(std::equal(wantName.begin(), wantName.end(), q->begin() + 12));
  auto r = Reply(*q, {{192, 0, 2, 1}, {192, 0, 2, 2}});
  auto got = DecodeAResponse(0x1234, r.data(), r.size());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_FALSE(DecodeAResponse(0x9999, r.data(), r.size()).ok());
  auto nx = Reply(*q, {}, 3);
  EXPECT_TRUE(DecodeAResponse(0x1234, nx.data(), nx.size()).error().Is(common::ErrorKind::kNotExist));
  for (std::size_t cut = 0; cut < r.size(); ++cut) (void)DecodeAResponse(0x1234, r.data(), cut);  // no overrun
  EXPECT_FALSE(EncodeAQuery(1, "a..b").ok());
}

TEST(DnsClient, QueryAgainstLocalServer) {
  auto server = platform::UdpSocket::Listen("127.0.0.1:0");
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE((*server)->SetReadTimeout(std::chrono::milliseconds(3000)).ok());
  std::thread t([&] {
    std::uint8_t buf[512];
    platform::UdpAddr from;
    auto n = (*server)->RecvFrom(buf, sizeof buf, from);
    if (!n) return;
    std::vector<std::uint8_t> q(buf, buf + *n);
    auto r = Reply(q, {{198, 51, 100, 4}});
    (void)(*server)->SendTo(r.data(), r.size(), from);
  });
  auto got = QueryA((*server)->LocalAddr().String(), "cfg.example.net", std::chrono::milliseconds(2000));
  t.join();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{"198.51.100.4"}));

  auto timeout = QueryA((*server)->LocalAddr().String(), "cfg.example.net", std::chrono::milliseconds(50));
  ASSERT_FALSE(timeout.ok());
  EXPECT_TRUE(timeout.error().Is(common::ErrorKind::kTimeout));
  (*server)->Close();
}

}  // namespace
}  // namespace lumarest::netwk
