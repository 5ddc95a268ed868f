#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstring>
#include <string>
#include <vector>

#include "intern/platform/adapters.h"
#include "intern/platform/dns-cache.h"
#include "intern/platform/listening.h"
#include "intern/platform/tcp-probe.h"

namespace lumarest::platform {
namespace {

void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The port word as the kernel stores it: network order in the low 16 bits.
std::uint32_t PortWord(int port) { return static_cast<std::uint32_t>(((port & 0xff) << 8) | ((port >> 8) & 0xff)); }

std::vector<std::uint8_t> V4Table(std::uint32_t count, const std::vector<std::pair<std::uint32_t, std::pair<std::array<std::uint8_t, 4>, int>>>& rows) {
  std::vector<std::uint8_t> b;
  Put32(b, count);
  for (const auto& [state, ap] : rows) {
    Put32(b, state);
    for (auto x : ap.first) b.push_back(x);
    Put32(b, PortWord(ap.second));
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, 4242);
  }
  return b;
}

std::array<std::uint8_t, 16> Mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  std::array<std::uint8_t, 16> r{};
  r[10] = r[11] = 0xff;
  r[12] = a, r[13] = b, r[14] = c, r[15] = d;
  return r;
}

TEST(TcpTableTest, IPv4RowsKeepOnlyListenersInOrder) {
  auto buf = V4Table(3, {{2, {{127, 0, 0, 1}, 8080}}, {5, {{10, 0, 0, 1}, 443}}, {2, {{0, 0, 0, 0}, 53}}});
  auto got = ParseTcpTable(buf.data(), buf.size(), 2);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ip, Mapped(127, 0, 0, 1));
  EXPECT_EQ((*got)[0].port, 8080);
  EXPECT_FALSE((*got)[0].Wildcard());
  EXPECT_EQ((*got)[1].port, 53);
  EXPECT_TRUE((*got)[1].Wildcard());
}

TEST(TcpTableTest, IPv6Rows) {
  std::vector<std::uint8_t> b;
  Put32(b, 2);
  auto row = [&](std::array<std::uint8_t, 16> ip, int port, std::uint32_t state) {
    b.insert(b.end(), ip.begin(), ip.end());
    Put32(b, 0);
    Put32(b, PortWord(port));
    for (int i = 0; i < 16; ++i) b.push_back(0);
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, state);
    Put32(b, 7);
  };
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  row(one, 65535, 2);
  row({}, 22, 2);
  auto got = ParseTcpTable(b.data(), b.size(), 23);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ip, one);
  EXPECT_EQ((*got)[0].port, 65535);
  EXPECT_TRUE((*got)[1].Wildcard());
}

TEST(TcpTableTest, ShortAndEmptyBuffers) {
  struct Case {
    std::vector<std::uint8_t> buf;
    int family;
    std::string error;  // empty: an empty list
  };
  auto promised = V4Table(3, {{2, {{127, 0, 0, 1}, 1}}});
  std::vector<std::uint8_t> v6short;
  Put32(v6short, 1);
  v6short.resize(4 + 55);
  Case cases[] = {
      {{}, 2, ""},
      {{1, 0, 0}, 2, ""},
      {promised, 2, "tcp table: 3 rows in 24 bytes"},
      {v6short, 23, "tcp6 table: 1 rows in 55 bytes"},
      {V4Table(0, {}), 2, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseTcpTable(c.buf.data(), c.buf.size(), c.family);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_TRUE(got->empty());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(ProcNetTcpTest, ListenRowsOfBothTables) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 100 0 0 10 0\n"
      "   1: 0100007F:1F91 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 2 1 0 100 0 0 10 0\n"
      "   2: 00000000:0035 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 3 1 0 100 0 0 10 0\n";
  auto got = ParseProcNetTcp(v4, false);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ip, Mapped(127, 0, 0, 1));
  EXPECT_EQ((*got)[0].port, 8080);
  EXPECT_TRUE((*got)[1].Wildcard());
  EXPECT_EQ((*got)[1].port, 53);

  const std::string v6 =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 00000000000000000000000001000000:0016 00000000000000000000000000000000:0000 0A 0 0 0\n";
  auto got6 = ParseProcNetTcp(v6, true);
  ASSERT_TRUE(got6.ok()) << got6.error().Message();
  ASSERT_EQ(got6->size(), 1u);
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  EXPECT_EQ((*got6)[0].ip, one);
  EXPECT_EQ((*got6)[0].port, 22);

  EXPECT_FALSE(ParseProcNetTcp("hdr\n 0: 0100007F:XYZW 00000000:0000 0A\n", false).ok());
  EXPECT_FALSE(ParseProcNetTcp("hdr\n 0: 007F:0016 00000000:0000 0A\n", false).ok());
}

#ifdef _WIN32
using Sock = SOCKET;
void CloseSock(Sock s) { closesocket(s); }
#else
using Sock = int;
void CloseSock(Sock s) { ::close(s); }
#endif

// A loopback listener on a kernel-chosen port.
struct Listening {
  Sock s;
  int port = 0;
  Listening() {
#ifdef _WIN32
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
#endif
    s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s, 4);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listening() { CloseSock(s); }
};

TEST(HostTablesTest, OwnListenerIsListedAndReachable) {
  Listening l;
  ASSERT_GT(l.port, 0);
  auto list = ListeningTcp();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  bool found = false;
  for (const auto& x : *list) found = found || (x.port == l.port && x.ip == Mapped(127, 0, 0, 1));
  EXPECT_TRUE(found) << "port " << l.port;

  EXPECT_TRUE(TcpConnectProbe("127.0.0.1", static_cast<std::uint16_t>(l.port), std::chrono::seconds(2)).ok());
  EXPECT_EQ(TcpConnectProbe("not-an-ip", 1, std::chrono::seconds(1)).error().Kind(), common::ErrorKind::kInvalid);
}

TEST(HostTablesTest, ClosedPortIsRefused) {
  int port;
  {
    Listening l;
    port = l.port;
  }
  auto st = TcpConnectProbe("127.0.0.1", static_cast<std::uint16_t>(port), std::chrono::seconds(2));
  EXPECT_FALSE(st.ok());
}

TEST(HostTablesTest, AdaptersListLoopback) {
  auto list = Adapters();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  bool loop = false;
  for (const auto& a : *list)
    for (const auto& x : a.addresses)
      if (x.ip == std::vector<std::uint8_t>{127, 0, 0, 1}) loop = true;
  EXPECT_TRUE(loop);
  EXPECT_EQ(FormatMac(reinterpret_cast<const std::uint8_t*>("\xaa\x0b\xcc\xdd\xee\xff"), 6), "aa:0b:cc:dd:ee:ff");
  EXPECT_EQ(FormatMac(nullptr, 0), "");
}

#ifndef _WIN32
TEST(HostTablesTest, DnsFlushHasNothingToDoOnLinux) { EXPECT_TRUE(FlushDnsCache().ok()); }
#endif

}  // namespace
}  // namespace lumarest::platform
