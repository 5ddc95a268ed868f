#include "intern/netwk/dns-client.h"

#include <gtest/gtest.h>

#include <future>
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

// Reverse lookups: 192.168.1.40 is asked as 40.1.168.192.in-addr.arpa.
constexpr std::uint32_t kHost = 0xC0A80128;
constexpr std::uint16_t kId = 0x4242;

using Bytes = std::vector<std::uint8_t>;

void PutName(Bytes& b, std::initializer_list<std::string_view> labels) {
  for (auto l : labels) {
    b.push_back(static_cast<std::uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
}

// The query with the response bit, rcode and answer count set; records are appended by the case.
Bytes PTRHead(int answers, int rcode = 0) {
  Bytes b = EncodePTRQuery(kId, kHost);
  b[2] = 0x81;
  b[3] = static_cast<std::uint8_t>(0x80 | rcode);
  b[7] = static_cast<std::uint8_t>(answers);
  return b;
}

// A record header: owner (a pointer to offset ownerAt), type, class IN, TTL, data length.
void PutRecord(Bytes& b, std::uint8_t ownerAt, std::uint16_t type, std::size_t rdlen) {
  b.insert(b.end(), {0xC0, ownerAt, 0, static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0, 60, 0,
                     static_cast<std::uint8_t>(rdlen)});
}

Bytes PTRAnswer(std::initializer_list<std::string_view> target) {
  Bytes b = PTRHead(1);
  std::size_t n = 1;
  for (auto l : target) n += 1 + l.size();
  PutRecord(b, 12, 12, n);
  PutName(b, target);
  return b;
}

TEST(DnsClient, ReverseQueryIsThePTRQuestionOfTheReversedAddress) {
  EXPECT_EQ(ReverseName4(kHost), "40.1.168.192.in-addr.arpa");
  const Bytes q = EncodePTRQuery(0xBEEF, kHost);
  Bytes want = {0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  PutName(want, {"40", "1", "168", "192", "in-addr", "arpa"});
  want.insert(want.end(), {0, 12, 0, 1});
  EXPECT_EQ(q, want);
}

TEST(DnsClient, PTRAnswersAreReadWithinTheirBounds) {
  struct Case {
    const char* what;
    Bytes msg;
    std::vector<std::string> names;  // when decoded
    common::ErrorKind kind = common::ErrorKind::kOther;
    bool ok = true;
  };
  std::vector<Case> cases;
  cases.push_back({"one name", PTRAnswer({"printer", "lan"}), {"printer.lan"}});
  {
    Bytes b = PTRAnswer({"printer", "lan"});
    b[7] = 2;
    PutRecord(b, 12, 12, 2 + 6);
    // The second name: "alias" and a pointer to the first's "lan" (after the header and "printer").
    b.insert(b.end(), {5, 'a', 'l', 'i', 'a', 's', 0xC0, static_cast<std::uint8_t>(PTRHead(1).size() + 12 + 8)});
    cases.push_back({"two names, the second compressed", b, {"printer.lan", "alias.lan"}});
  }
  {
    // 40.1.168.192.in-addr.arpa CNAME 40.0-63.1.168.192.in-addr.arpa, which owns the PTR.
    Bytes b = PTRHead(2);
    const auto one = static_cast<std::uint8_t>(12 + 3);  // "1.168.192.in-addr.arpa" of the question
    PutRecord(b, 12, 5, 3 + 5 + 2);
    const auto alias = static_cast<std::uint8_t>(b.size());
    b.insert(b.end(), {2, '4', '0', 4, '0', '-', '6', '3', 0xC0, one});
    PutRecord(b, alias, 12, 9);
    PutName(b, {"cam", "lan"});
    cases.push_back({"alias of the reverse name", b, {"cam.lan"}});
  }
  cases.push_back({"no answers", PTRHead(0), {}});
  {
    Bytes b = PTRHead(1);
    PutRecord(b, 12, 1, 4);
    b.insert(b.end(), {192, 168, 1, 40});
    cases.push_back({"an A record only", b, {}});
  }
  cases.push_back({"name error", PTRHead(0, 3), {}, common::ErrorKind::kNotExist, false});
  cases.push_back({"server failure", PTRHead(0, 2), {}, common::ErrorKind::kOther, false});
  {
    Bytes b = PTRAnswer({"printer", "lan"});
    b[2] |= 0x02;
    cases.push_back({"truncated flag", b, {}, common::ErrorKind::kOther, false});
  }
  {
    Bytes b = PTRHead(1);
    PutRecord(b, 12, 12, 2);
    b.insert(b.end(), {0xC0, static_cast<std::uint8_t>(b.size())});
    cases.push_back({"pointer to itself", b, {}, common::ErrorKind::kInvalid, false});
  }
  {
    Bytes b = PTRHead(1);
    PutRecord(b, 12, 12, 2 + 4);
    const auto at = static_cast<std::uint8_t>(b.size());
    b.insert(b.end(), {0xC0, static_cast<std::uint8_t>(at + 2), 1, 'x', 0xC0, at});
    cases.push_back({"forward pointer, then a loop back", b, {}, common::ErrorKind::kInvalid, false});
  }
  {
    // A chain of aliases that returns to the reverse name.
    Bytes b = PTRHead(1);
    PutRecord(b, 12, 5, 2);
    b.insert(b.end(), {0xC0, 12});
    cases.push_back({"alias to itself", b, {}, common::ErrorKind::kInvalid, false});
  }
  {
    Bytes b = PTRAnswer({"printer", "lan"});
    b[1] ^= 1;
    cases.push_back({"another query's id", b, {}, common::ErrorKind::kInvalid, false});
  }
  {
    Bytes b = PTRAnswer({"printer", "lan"});
    b[13] = '1';  // 41.1.168.192.in-addr.arpa
    cases.push_back({"another question", b, {}, common::ErrorKind::kInvalid, false});
  }
  {
    Bytes b = PTRHead(1);
    std::string big(63, 'a');
    PutRecord(b, 12, 12, 0);
    const std::size_t start = b.size();
    for (int i = 0; i < 5; ++i) {
      b.push_back(63);
      b.insert(b.end(), big.begin(), big.end());
    }
    b.push_back(0);
    b[start - 2] = static_cast<std::uint8_t>((b.size() - start) >> 8);
    b[start - 1] = static_cast<std::uint8_t>(b.size() - start);
    cases.push_back({"a name over 255 bytes", b, {}, common::ErrorKind::kInvalid, false});
  }
  {
    Bytes b = PTRAnswer({"printer", "lan"});
    b.resize(kMaxDnsMessageBytes + 1);
    cases.push_back({"an oversized datagram", b, {}, common::ErrorKind::kInvalid, false});
  }
  for (const auto& c : cases) {
    auto got = DecodePTRResponse(kId, kHost, c.msg.data(), c.msg.size());
    ASSERT_EQ(got.ok(), c.ok) << c.what << (got.ok() ? "" : ": " + got.error().Message());
    if (c.ok)
      EXPECT_EQ(*got, c.names) << c.what;
    else
      EXPECT_TRUE(got.error().Is(c.kind)) << c.what << ": " << got.error().Message();
  }
  // A message cut anywhere is refused, never read past its end.
  const Bytes full = PTRAnswer({"printer", "lan"});
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    auto got = DecodePTRResponse(kId, kHost, full.data(), cut);
    EXPECT_FALSE(got.ok()) << cut;
  }
}

// A server on loopback that answers each query with reply(query), or stays silent when it gives
// nothing.
class TestServer {
 public:
  explicit TestServer(std::function<Bytes(const Bytes&)> reply) : reply_(std::move(reply)) {
    auto s = platform::UdpSocket::Listen("127.0.0.1:0");
    EXPECT_TRUE(s.ok());
    sock_ = *s;
    thread_ = std::thread([this] {
      std::uint8_t buf[512];
      for (;;) {
        platform::UdpAddr from;
        auto n = sock_->RecvFrom(buf, sizeof buf, from);
        if (!n) return;
        auto r = reply_(Bytes(buf, buf + *n));
        if (!r.empty()) (void)sock_->SendTo(r.data(), r.size(), from);
      }
    });
  }
  ~TestServer() {
    sock_->Close();
    thread_.join();
  }
  std::string Addr() const { return sock_->LocalAddr().String(); }

 private:
  std::function<Bytes(const Bytes&)> reply_;
  std::shared_ptr<platform::UdpSocket> sock_;
  std::thread thread_;
};

TEST(DnsClient, QueryPTRAsksTheServerAndKeepsItsDeadline) {
  TestServer named([](const Bytes& q) {
    Bytes r = q;
    r[2] = 0x81;
    r[3] = 0x80;
    r[7] = 1;
    PutRecord(r, 12, 12, 13);
    PutName(r, {"printer", "lan"});
    return r;
  });
  auto got = QueryPTR(named.Addr(), kHost, std::chrono::milliseconds(2000));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{"printer.lan"}));

  TestServer nx([](const Bytes& q) {
    Bytes r = q;
    r[2] = 0x81;
    r[3] = 0x83;
    return r;
  });
  auto none = QueryPTR(nx.Addr(), kHost, std::chrono::milliseconds(2000));
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(common::ErrorKind::kNotExist)) << none.error().Message();

  TestServer silent([](const Bytes&) { return Bytes{}; });
  auto late = QueryPTR(silent.Addr(), kHost, std::chrono::milliseconds(50));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(common::ErrorKind::kTimeout)) << late.error().Message();

  // A stop ends a query whose limit is far off.
  std::stop_source stop;
  auto stopped = std::async(std::launch::async,
                            [&] { return QueryPTR(silent.Addr(), kHost, std::chrono::minutes(5), stop.get_token()); });
  EXPECT_NE(stopped.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = stopped.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(common::ErrorKind::kTimeout));
}

}  // namespace
}  // namespace lumarest::netwk
