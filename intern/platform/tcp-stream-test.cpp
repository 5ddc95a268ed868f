#include "intern/platform/tcp-stream.h"

#include <gtest/gtest.h>

#include <thread>

namespace lumarest::platform {
namespace {

using namespace std::chrono_literals;

std::string ReadAll(TcpStream& s) {
  std::string out;
  char buf[7];  // small on purpose: several reads per exchange
  for (;;) {
    auto n = s.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(TcpStream, ExchangesBytesBothWaysUntilThePeerEnds) {
  auto l = ListenTcpLoopback();
  ASSERT_TRUE(l.ok()) << l.error().Message();
  std::thread peer([&] {
    auto c = (*l)->Accept(5s);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    char buf[5];
    std::string got;
    while (got.size() < 5) {
      auto n = (*c)->Read(buf, sizeof buf - got.size());
      ASSERT_TRUE(n.ok() && *n > 0);
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "hello");
    EXPECT_TRUE((*c)->WriteAll(std::string(100000, 'x') + "end").ok());
  });
  auto s = TcpConnect("127.0.0.1", (*l)->Port(), 5s);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  (*s)->SetDeadline(std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE((*s)->WriteAll("hello").ok());
  const std::string got = ReadAll(**s);
  peer.join();
  EXPECT_EQ(got.size(), 100003u);
  EXPECT_EQ(got.substr(got.size() - 3), "end");
}

TEST(TcpStream, ASilentPeerEndsAReadAtTheDeadline) {
  auto l = ListenTcpLoopback();
  ASSERT_TRUE(l.ok());
  auto s = TcpConnect("127.0.0.1", (*l)->Port(), 5s);
  ASSERT_TRUE(s.ok());
  auto held = (*l)->Accept(5s);  // accepted and never written to
  ASSERT_TRUE(held.ok());
  (*s)->SetDeadline(std::chrono::steady_clock::now() + 50ms);
  char c;
  auto n = (*s)->Read(&c, 1);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(common::ErrorKind::kTimeout)) << n.error().Message();
  // A deadline already passed fails at once, too.
  n = (*s)->Read(&c, 1);
  EXPECT_TRUE(!n.ok() && n.error().Is(common::ErrorKind::kTimeout));
}

TEST(TcpStream, ConnectFailures) {
  std::uint16_t closed;
  {
    auto l = ListenTcpLoopback();
    ASSERT_TRUE(l.ok());
    closed = (*l)->Port();
  }
  auto s = TcpConnect("127.0.0.1", closed, 5s);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("dial tcp4 127.0.0.1:"), std::string::npos) << s.error().Message();
  s = TcpConnect("camera.example", 554, 5s);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(common::ErrorKind::kInvalid));
}

}  // namespace
}  // namespace lumarest::platform
