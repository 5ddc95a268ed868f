// The sock_diag reader: crafted dumps for the parser and the read loop (every build), and the host's
// own listeners against /proc (Linux).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "intern/platform/listening.h"

namespace lumarest::platform {
namespace {
namespace listening_test {

using Bytes = std::vector<std::uint8_t>;
using Ip = std::array<std::uint8_t, 16>;

constexpr std::uint32_t kSeq = 0x2a01;
constexpr std::uint32_t kPort = 0x51f3;
// Linux's numbers, as the kernel's bytes carry them whatever the build.
constexpr std::uint16_t kNoop = 1, kErrorMsg = 2, kDoneMsg = 3, kDiagMsg = 20;
constexpr std::uint8_t kInet = 2, kInet6 = 10, kListen = 10, kEstablished = 1;

void Put(Bytes& b, const void* p, std::size_t n) {
  const std::size_t at = b.size();
  b.resize(at + n);
  std::memcpy(b.data() + at, p, n);
}

struct Msg {
  std::uint16_t type;
  Bytes body;
  std::uint32_t seq = kSeq;
  std::uint32_t pid = kPort;
  std::optional<std::uint32_t> len;  // a lying length; otherwise the true one
  bool pad = true;
};

// Messages as the kernel lays them out: host-order header, body, padding to four bytes.
Bytes Dump(const std::vector<Msg>& msgs) {
  Bytes b;
  for (const auto& m : msgs) {
    const std::uint32_t len = m.len.value_or(static_cast<std::uint32_t>(16 + m.body.size()));
    const std::uint16_t flags = 2;
    Put(b, &len, 4);
    Put(b, &m.type, 2);
    Put(b, &flags, 2);
    Put(b, &m.seq, 4);
    Put(b, &m.pid, 4);
    b.insert(b.end(), m.body.begin(), m.body.end());
    if (m.pad)
      while (b.size() % 4) b.push_back(0);
  }
  return b;
}

// An inet_diag_msg; extra stands for the attributes the kernel appends.
Bytes Socket(std::uint8_t family, Ip src, int port, std::uint8_t state = kListen, std::size_t extra = 0) {
  Bytes b(72 + extra, 0);
  b[0] = family;
  b[1] = state;
  b[4] = static_cast<std::uint8_t>(port >> 8);
  b[5] = static_cast<std::uint8_t>(port);
  std::memcpy(b.data() + 8, src.data(), 16);
  b[24] = 0x7f;  // a remote address that must not be taken for the local one
  for (std::size_t i = 72; i < b.size(); ++i) b[i] = 0xee;
  return b;
}
Bytes V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int port, std::uint8_t state = kListen,
         std::size_t extra = 0) {
  return Socket(kInet, Ip{a, b, c, d}, port, state, extra);
}
Bytes Code(std::int32_t code) {
  Bytes b;
  Put(b, &code, 4);
  return b;
}
Bytes ErrorBody(std::int32_t code) {
  Bytes b = Code(code);
  b.resize(4 + 16, 0);  // the request's header comes back after the code
  return b;
}

Ip Mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Ip{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}; }
Ip Loop6() {
  Ip r{};
  r[15] = 1;
  return r;
}
ListeningSocket At(Ip ip, int port) {
  ListeningSocket l;
  l.ip = ip;
  l.port = port;
  return l;
}

TEST(SockDiagParseTest, CraftedDumps) {
  Ip doc6{0x20, 0x01, 0x0d, 0xb8};
  doc6[15] = 7;
  struct Case {
    const char* name;
    Bytes dump;
    std::vector<ListeningSocket> want;
    bool done = false;
    std::string error;  // a part of the message; empty: no error
    int kernelError = 0;
  };
  const Case cases[] = {
      {"v4 listener", Dump({{kDiagMsg, V4(127, 0, 0, 1, 8080)}, {kDoneMsg, Code(0)}}), {At(Mapped(127, 0, 0, 1), 8080)}, true},
      {"v6 listener, end still to come", Dump({{kDiagMsg, Socket(kInet6, doc6, 65535)}}), {At(doc6, 65535)}},
      {"wildcards, two messages in one buffer", Dump({{kDiagMsg, V4(0, 0, 0, 0, 53)}, {kDiagMsg, Socket(kInet6, Ip{}, 22)}}),
       {At(Mapped(0, 0, 0, 0), 53), At(Ip{}, 22)}},
      {"end in the middle ends it",
       Dump({{kDiagMsg, V4(10, 1, 2, 3, 1)}, {kDoneMsg, Code(0)}, {kDiagMsg, V4(10, 1, 2, 3, 2)}}),
       {At(Mapped(10, 1, 2, 3), 1)}, true},
      // The next message starts at the padded length, not at the length itself.
      {"unaligned length, then another", Dump({{kDiagMsg, V4(1, 1, 1, 1, 1, kListen, 5)}, {kDiagMsg, V4(2, 2, 2, 2, 2)}}),
       {At(Mapped(1, 1, 1, 1), 1), At(Mapped(2, 2, 2, 2), 2)}},
      {"last message without its padding", Dump({{kDiagMsg, V4(3, 3, 3, 3, 3, kListen, 3), kSeq, kPort, {}, false}}),
       {At(Mapped(3, 3, 3, 3), 3)}},
      {"unknown types and other states skipped",
       Dump({{kNoop, {}}, {99, Bytes(7, 1)}, {kDiagMsg, V4(4, 4, 4, 4, 4, kEstablished)}, {kDiagMsg, Socket(1, Ip{}, 9)},
             {kDiagMsg, V4(5, 5, 5, 5, 5)}, {kDoneMsg, {}}}),
       {At(Mapped(5, 5, 5, 5), 5)}, true},
      {"empty read", {}, {}},
      {"kernel error", Dump({{kErrorMsg, ErrorBody(-2)}}), {}, false, "kernel error 2", 2},
      {"dump failed halfway", Dump({{kDiagMsg, V4(6, 6, 6, 6, 6)}, {kDoneMsg, Code(-4)}}), {}, false, "kernel error 4", 4},
      {"the most negative code", Dump({{kDoneMsg, Code(INT32_MIN)}}), {}, false, "kernel error 2147483647", 2147483647},
      {"acknowledgement", Dump({{kErrorMsg, ErrorBody(0)}}), {}, false, "acknowledgement"},
      {"error without its code", Dump({{kErrorMsg, Bytes(3, 0)}}), {}, false, "without its code"},
      {"length shorter than the header", Dump({{kDiagMsg, V4(7, 7, 7, 7, 7), kSeq, kPort, 15}}), {}, false,
       "length 15 shorter than its header"},
      {"length zero", Dump({{kDiagMsg, {}, kSeq, kPort, 0}}), {}, false, "length 0 shorter"},
      {"length past the end", Dump({{kDiagMsg, V4(7, 7, 7, 7, 7), kSeq, kPort, 16 + 72 + 4}}), {}, false,
       "length 92 past the end (88 bytes left)"},
      {"too short for a socket", Dump({{kDiagMsg, Bytes(71, 0)}}), {}, false, "socket message of 71 bytes"},
      {"wrong sequence", Dump({{kDiagMsg, V4(8, 8, 8, 8, 8)}, {kDoneMsg, Code(0), kSeq + 1}}), {}, false,
       "sequence 10754, expected 10753"},
      {"wrong port id", Dump({{kDiagMsg, V4(8, 8, 8, 8, 8), kSeq, 0}}), {}, false, "port id 0, expected 20979"},
      {"stray bytes after the last message", [] {
         Bytes b = Dump({{kDiagMsg, V4(9, 9, 9, 9, 9)}});
         b.resize(b.size() + 5, 0);
         return b;
       }(),
       {}, false, "5 bytes after the last message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int kernelError = -1;
    auto got = ParseSockDiagListeners(c.dump.data(), c.dump.size(), kSeq, kPort, &kernelError);
    EXPECT_EQ(kernelError, c.kernelError);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->sockets, c.want);
    EXPECT_EQ(got->done, c.done);
  }
  EXPECT_TRUE(ParseSockDiagListeners(nullptr, 0, kSeq, kPort).ok());
}

// Hands out the given reads in turn, then the last one again and again.
struct FakeReads {
  std::vector<Bytes> reads;
  std::size_t calls = 0;
  std::optional<std::size_t> claim;  // a datagram length beyond what was copied
  SockDiagRead Fn() {
    return [this](std::uint8_t* buf, std::size_t room) -> common::Result<std::size_t> {
      const Bytes& r = reads[std::min(calls, reads.size() - 1)];
      ++calls;
      if (r.size() == 1 && r[0] == 0xff) return common::Error("no reply", common::ErrorKind::kTimeout);
      const std::size_t n = std::min(room, r.size());
      if (n) std::memcpy(buf, r.data(), n);
      return claim.value_or(r.size());
    };
  }
};

TEST(SockDiagParseTest, DumpReadToItsEndWithinLimits) {
  const Bytes one = Dump({{kDiagMsg, V4(127, 0, 0, 1, 1)}});
  const Bytes two = Dump({{kDiagMsg, V4(127, 0, 0, 1, 2)}, {kDiagMsg, Socket(kInet6, Loop6(), 3)}});
  const Bytes done = Dump({{kDoneMsg, Code(0)}});
  const Bytes refused = Dump({{kErrorMsg, ErrorBody(-95)}});
  const Bytes timeout{0xff};
  const SockDiagLimits small{.maxBytes = 500, .maxReads = 5, .room = 256};
  struct Case {
    const char* name;
    std::vector<Bytes> reads;
    std::vector<ListeningSocket> want;
    std::string error;
    int firstReplyError = 0;
    std::size_t calls;
    std::optional<std::size_t> claim = {};
  };
  const Case cases[] = {
      {"three reads", {one, two, done}, {At(Mapped(127, 0, 0, 1), 1), At(Mapped(127, 0, 0, 1), 2), At(Loop6(), 3)}, "", 0, 3},
      {"never an end", {one}, {}, "without its end after 5 reads", 0, 5},
      {"larger than the limit", {two}, {}, "larger than 500 bytes", 0, 3},
      {"cut short", {one}, {}, "reply of 300 bytes cut to 256", 0, 1, 300},
      {"silent kernel", {one, timeout}, {}, "no reply", 0, 2},
      {"request refused", {refused}, {}, "kernel error 95", 95, 1},
      {"foreign reads first, then refused", {{}, {}, refused}, {}, "kernel error 95", 95, 3},
      {"error after a reply is a failure, not a refusal", {one, refused}, {}, "kernel error 95", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReads fake{c.reads, 0, c.claim};
    int first = -1;
    auto got = ReadSockDiagDump(fake.Fn(), kSeq, kPort, &first, small);
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(first, c.firstReplyError);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    }
  }
  // A time-out keeps its kind for the caller.
  FakeReads silent{{timeout}};
  auto t = ReadSockDiagDump(silent.Fn(), kSeq, kPort, nullptr, small);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().Is(common::ErrorKind::kTimeout));
}

#ifndef _WIN32
using Endpoints = std::set<std::pair<Ip, int>>;

Endpoints AsSet(const std::vector<ListeningSocket>& l) {
  Endpoints s;
  for (const auto& x : l) s.insert({x.ip, x.port});
  return s;
}

std::string FileText(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// What ParseProcNetTcp makes of the /proc tables right now.
Endpoints ProcNow() {
  auto v4 = ParseProcNetTcp(FileText("/proc/net/tcp"), false);
  auto v6 = ParseProcNetTcp(FileText("/proc/net/tcp6"), true);
  EXPECT_TRUE(v4.ok() && v6.ok());
  Endpoints s = v4.ok() ? AsSet(*v4) : Endpoints{};
  if (v6.ok()) s.merge(AsSet(*v6));
  return s;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A socket bound on loopback at a kernel-chosen port; false where the family has no loopback.
bool BindLoopback(Fd& s, int family, int& port) {
  s.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return false;
  sockaddr_storage a{};
  socklen_t len;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *v4;
  } else {
    int one = 1;
    ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    len = sizeof *v6;
  }
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return false;
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return true;
}

TEST(SockDiagLiveTest, FindsExactlyTheListenersProcShows) {
  Fd l4, l6, gone, client, server;
  int p4 = 0, p6 = 0, pGone = 0;
  ASSERT_TRUE(BindLoopback(l4, AF_INET, p4));
  ASSERT_EQ(::listen(l4.fd, 4), 0);
  const bool v6 = BindLoopback(l6, AF_INET6, p6) && ::listen(l6.fd, 4) == 0;
  // A connected pair whose listener is gone: two established sockets, neither of them listening.
  ASSERT_TRUE(BindLoopback(gone, AF_INET, pGone));
  ASSERT_EQ(::listen(gone.fd, 4), 0);
  client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(pGone));
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  server.fd = ::accept(gone.fd, nullptr, nullptr);
  ASSERT_GE(server.fd, 0);
  ::close(gone.fd);
  gone.fd = -1;
  sockaddr_in mine{};
  socklen_t mineLen = sizeof mine;
  ::getsockname(client.fd, reinterpret_cast<sockaddr*>(&mine), &mineLen);
  const int pClient = ntohs(mine.sin_port);

  const std::pair<Ip, int> want4{Mapped(127, 0, 0, 1), p4}, want6{Loop6(), p6};
  const std::pair<Ip, int> notGone{Mapped(127, 0, 0, 1), pGone}, notClient{Mapped(127, 0, 0, 1), pClient};

  auto check = [&](const char* name, auto list) {
    SCOPED_TRACE(name);
    // Other programs open and close listeners too: the same moment is one where /proc reads the same
    // before and after, and then the two agree.
    bool agreed = false;
    Endpoints got, proc;
    for (int attempt = 0; attempt < 50 && !agreed; ++attempt) {
      Endpoints before = ProcNow();
      auto l = list();
      ASSERT_TRUE(l.ok()) << l.error().Message();
      proc = ProcNow();
      got = AsSet(*l);
      agreed = before == proc && got == proc;
      // The IPv4 rows come first, then the IPv6 ones.
      auto at = [&](const std::pair<Ip, int>& e) {
        return std::find_if(l->begin(), l->end(), [&](const ListeningSocket& x) { return x.ip == e.first && x.port == e.second; }) -
               l->begin();
      };
      if (v6) {
        EXPECT_LT(at(want4), at(want6));
      }
    }
    EXPECT_TRUE(agreed) << got.size() << " listeners against /proc's " << proc.size();
    EXPECT_TRUE(got.count(want4));
    if (v6) {
      EXPECT_TRUE(got.count(want6));
    }
    EXPECT_FALSE(got.count(notGone));
    EXPECT_FALSE(got.count(notClient));
  };
  check("ListeningTcp", [] { return ListeningTcp(); });
  check("ProcListeningTcp", [] { return ProcListeningTcp(); });
  auto diag = SockDiagListeningTcp();
  if (!diag.ok() && diag.error().Is(common::ErrorKind::kNotExist))
    GTEST_SKIP() << "no sock_diag dump on this kernel: " << diag.error().Message();
  check("SockDiagListeningTcp", [] { return SockDiagListeningTcp(); });
}
#endif

}  // namespace listening_test
}  // namespace
}  // namespace lumarest::platform
