#include "intern/platform/udp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace lumarest::platform {
namespace {

TEST(UdpAddrTest, ParseAndFormat) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"1.2.3.4:51820", true}, {"255.255.255.255:65535", true}, {"0.0.0.0:0", true},
               {"1.2.3:5", false},      {"1.2.3.4", false},              {"1.2.3.256:1", false},
               {"1.2.3.4:65536", false}, {"a.b.c.d:1", false},           {"1.2.3.4:1x", false},
               {"", false}};
  for (const auto& c : cases) {
    auto a = UdpAddr::Parse(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    if (a && c.ok) {
      EXPECT_EQ(a->String(), c.text);
      EXPECT_EQ(UdpAddr::Unpack(a->Pack()), *a);
    }
  }
  EXPECT_EQ(UdpAddr::Loopback(7).String(), "127.0.0.1:7");
}

TEST(UdpAddrTest, ResolveNumericAndLocalhost) {
  auto a = ResolveUdp4("10.0.0.1:99");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->String(), "10.0.0.1:99");
  auto l = ResolveUdp4("localhost:5");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ(l->String(), "127.0.0.1:5");
  EXPECT_FALSE(ResolveUdp4("no-port").ok());
}

TEST(UdpSocketTest, SendReceiveAndBatches) {
  auto a = UdpSocket::Listen("127.0.0.1:0");
  auto b = UdpSocket::Listen("127.0.0.1:0");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE((*a)->LocalAddr().port, 0);

  std::uint8_t out[3][16];
  UdpMessage send[3];
  for (int i = 0; i < 3; ++i) {
    out[i][0] = static_cast<std::uint8_t>(i);
    send[i] = UdpMessage{out[i], sizeof out[i], static_cast<std::size_t>(i + 1), (*b)->LocalAddr()};
  }
  auto sent = (*a)->SendBatch(send, 3);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, 3);

  std::vector<std::vector<std::uint8_t>> bufs(3, std::vector<std::uint8_t>(64));
  int got = 0;
  while (got < 3) {
    UdpMessage in[3];
    for (int i = 0; i < 3; ++i) in[i] = UdpMessage{bufs[i].data(), bufs[i].size(), 0, {}};
    auto r = (*b)->RecvBatch(in, 3 - got);
    ASSERT_TRUE(r.ok());
    for (int i = 0; i < *r; ++i, ++got) {
      // Order of arrival is the order of sending.
      EXPECT_EQ(in[i].len, static_cast<std::size_t>(got + 1));
      EXPECT_EQ(in[i].data[0], got);
      EXPECT_EQ(in[i].addr, (*a)->LocalAddr());
    }
  }
  auto rb = (*b)->RecvBufferSize();
  EXPECT_TRUE(rb.ok());
}

// A receive hands over what is already queued in one call, not one datagram per wake-up.
TEST(UdpSocketTest, ABatchReceiveTakesWhatIsQueued) {
  auto a = UdpSocket::Listen("127.0.0.1:0");
  auto b = UdpSocket::Listen("127.0.0.1:0");
  ASSERT_TRUE(a.ok() && b.ok());
  constexpr int kSent = 6;
  std::uint8_t out[kSent];
  UdpMessage send[kSent];
  for (int i = 0; i < kSent; ++i) {
    out[i] = static_cast<std::uint8_t>(i);
    send[i] = UdpMessage{&out[i], 1, 1, (*b)->LocalAddr()};
  }
  ASSERT_EQ(*(*a)->SendBatch(send, kSent), kSent);
  std::vector<std::vector<std::uint8_t>> bufs(8, std::vector<std::uint8_t>(64));
  int got = 0, calls = 0;
  ASSERT_TRUE((*b)->SetReadTimeout(std::chrono::seconds(5)).ok());
  while (got < kSent) {
    UdpMessage in[8];
    for (int i = 0; i < 8; ++i) in[i] = UdpMessage{bufs[i].data(), bufs[i].size(), 0, {}};
    auto r = (*b)->RecvBatch(in, 8);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ++calls;
    for (int i = 0; i < *r; ++i, ++got) EXPECT_EQ(in[i].data[0], got);
  }
  EXPECT_EQ(got, kSent);
  // Loopback datagrams are queued once the send returns; a second call allows for one late one.
  EXPECT_LE(calls, 2);
}

// Each receiver of a batch gets exactly the datagrams sent to it, in order, each with its own length
// and bytes: more than one system call's worth, sizes that change, an empty datagram, a large one, two
// destinations taking turns.
TEST(UdpSocketTest, ABatchKeepsEachDatagramsBytesLengthAndOrder) {
  UdpOptions big;
  big.recvBufferBytes = 4 << 20;
  auto a = UdpSocket::Listen("127.0.0.1:0");
  auto b = UdpSocket::Listen("127.0.0.1:0", big);
  auto c = UdpSocket::Listen("127.0.0.1:0", big);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  const UdpAddr toB = (*b)->LocalAddr(), toC = (*c)->LocalAddr();
  std::vector<std::pair<UdpAddr, std::size_t>> plan;
  auto add = [&](const UdpAddr& to, std::size_t len, int times = 1) {
    for (int i = 0; i < times; ++i) plan.emplace_back(to, len);
  };
  add(toB, 1400, 70);
  add(toB, 1400, 3);
  add(toB, 300);
  add(toB, 1400, 2);
  add(toB, 1450);
  add(toB, 0);
  add(toB, 1400, 2);
  for (int i = 0; i < 10; ++i) add(i % 2 ? toC : toB, 200);
  add(toC, 60000);
  add(toC, 1000, 40);
  add(toB, 1000, 5);

  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<UdpMessage> send;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    std::vector<std::uint8_t> d(plan[i].second);
    for (std::size_t j = 0; j < d.size(); ++j) d[j] = static_cast<std::uint8_t>(i * 7 + j);
    bytes.push_back(std::move(d));
  }
  for (std::size_t i = 0; i < plan.size(); ++i)
    send.push_back(UdpMessage{bytes[i].data(), bytes[i].size(), bytes[i].size(), plan[i].first});
  int sent = 0;
  while (sent < static_cast<int>(send.size())) {
    auto r = (*a)->SendBatch(send.data() + sent, static_cast<int>(send.size()) - sent);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    sent += *r;
  }

  for (auto [sock, to] : {std::pair{*b, toB}, std::pair{*c, toC}}) {
    SCOPED_TRACE(to.String());
    ASSERT_TRUE(sock->SetReadTimeout(std::chrono::seconds(5)).ok());
    std::vector<std::uint8_t> buf(65536);
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (plan[i].first != to) continue;
      UdpAddr from;
      auto r = sock->RecvFrom(buf.data(), buf.size(), from);
      ASSERT_TRUE(r.ok()) << "datagram " << i << ": " << r.error().Message();
      ASSERT_EQ(*r, bytes[i].size()) << "datagram " << i;
      EXPECT_TRUE(std::equal(bytes[i].begin(), bytes[i].end(), buf.begin())) << "datagram " << i;
      EXPECT_EQ(from, (*a)->LocalAddr());
    }
  }
}

TEST(UdpSocketTest, CloseWakesBlockedReaderWithClosedKind) {
  auto s = UdpSocket::Listen("127.0.0.1:0");
  ASSERT_TRUE(s.ok());
  auto sock = *s;
  common::ErrorKind kind = common::ErrorKind::kOther;
  std::thread reader([&] {
    std::uint8_t buf[32];
    UdpAddr from;
    auto r = sock->RecvFrom(buf, sizeof buf, from);
    if (!r.ok()) kind = r.error().Kind();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sock->Close();
  reader.join();
  EXPECT_EQ(kind, common::ErrorKind::kClosed);
  std::uint8_t b = 1;
  auto st = sock->SendTo(&b, 1, UdpAddr::Loopback(9));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(common::ErrorKind::kClosed));
  EXPECT_NE(st.Message().find(kClosedSocketText), std::string::npos);
}

TEST(UdpSocketTest, SharedAddressAllowsReplacementBeforeClose) {
  UdpOptions share;
  share.shareAddress = true;
  auto first = UdpSocket::Listen("127.0.0.1:0", share);
  ASSERT_TRUE(first.ok());
  std::string again = "127.0.0.1:" + std::to_string((*first)->LocalAddr().port);
  EXPECT_FALSE(UdpSocket::Listen(again).ok());
  auto second = UdpSocket::Listen(again, share);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ((*second)->LocalAddr(), (*first)->LocalAddr());
}

TEST(UdpSocketTest, ControlHookErrorFailsListen) {
  UdpOptions opt;
  int calls = 0;
  opt.control = [&](const std::string& net, const std::string& addr, std::intptr_t) -> common::Status {
    ++calls;
    EXPECT_EQ(net, "udp4");
    EXPECT_EQ(addr, "127.0.0.1:0");
    return common::Error("denied by hook");
  };
  auto s = UdpSocket::Listen("127.0.0.1:0", opt);
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("denied by hook"), std::string::npos);
}

// A reader that is inside a receive when the socket closes must end with kClosed; it must never go
// on reading from the socket that takes over the closed one's handle number.
TEST(UdpSocketTest, ClosedUnderAReaderNeverReachesTheSocketThatReusesItsHandle) {
  auto sender = *UdpSocket::Listen("127.0.0.1:0");
  for (int round = 0; round < 100; ++round) {
    auto a = *UdpSocket::Listen("127.0.0.1:0");
    std::atomic<int> received{0};
    common::ErrorKind kind = common::ErrorKind::kOther;
    std::thread reader([&] {
      std::uint8_t buf[64];
      UdpAddr from;
      for (;;) {
        auto r = a->RecvFrom(buf, sizeof buf, from);
        if (!r.ok()) {
          kind = r.error().Kind();
          return;
        }
        ++received;
      }
    });
    a->Close();
    auto b = *UdpSocket::Listen("127.0.0.1:0");
    std::uint8_t msg[4] = {1, 2, 3, static_cast<std::uint8_t>(round)};
    ASSERT_TRUE(sender->SendTo(msg, sizeof msg, b->LocalAddr()).ok());
    reader.join();
    ASSERT_EQ(kind, common::ErrorKind::kClosed) << "round " << round;
    ASSERT_EQ(received.load(), 0) << "round " << round;
    std::uint8_t buf[64];
    UdpAddr from;
    ASSERT_TRUE(b->SetReadTimeout(std::chrono::milliseconds(2000)).ok());
    auto got = b->RecvFrom(buf, sizeof buf, from);
    ASSERT_TRUE(got.ok()) << "round " << round << ": " << got.error().Message();
    EXPECT_EQ(buf[3], round);
  }
}

// The port is free again as soon as no call is inside the socket, whoever still holds the object.
TEST(UdpSocketTest, CloseReleasesThePortOnceTheLastReaderHasLeft) {
  for (bool withReader : {false, true}) {
    auto a = *UdpSocket::Listen("127.0.0.1:0");
    const std::string again = "127.0.0.1:" + std::to_string(a->LocalAddr().port);
    std::thread reader;
    if (withReader) {
      reader = std::thread([&] {
        std::uint8_t buf[8];
        UdpAddr from;
        while (a->RecvFrom(buf, sizeof buf, from).ok()) {
        }
      });
    }
    a->Close();
    if (reader.joinable()) reader.join();
    auto b = UdpSocket::Listen(again);
    EXPECT_TRUE(b.ok()) << (withReader ? "after its reader left: " : "no reader: ")
                        << (b.ok() ? "" : b.error().Message());
    EXPECT_FALSE(a->SendTo(reinterpret_cast<const std::uint8_t*>("x"), 1, UdpAddr::Loopback(9)).ok());
  }
}

}  // namespace
}  // namespace lumarest::platform

namespace lumarest::platform {
namespace {

TEST(UdpAddrTest, ReverseResolveLoopback) {
  auto name = ReverseResolve4(0x7f000001u);
  ASSERT_TRUE(name.ok()) << name.error().Message();
  EXPECT_FALSE(name->empty());
}

TEST(UdpSocketTest, MulticastInterfaceByAddress) {
  auto s = UdpSocket::Listen("127.0.0.1:0");
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE((*s)->SetMulticastInterface(0x7f000001u).ok());
  (*s)->Close();
  auto closed = (*s)->SetMulticastInterface(0x7f000001u);
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().Is(common::ErrorKind::kClosed));
}

}  // namespace
}  // namespace lumarest::platform
