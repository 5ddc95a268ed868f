#include "intern/dnsrelay/dnsrelay.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "intern/logging/logging.h"

namespace lumarest::dnsrelay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

unsigned short FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket u(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), a.local_endpoint().port()));
  return a.local_endpoint().port();
}

// An upstream resolver stand-in on loopback: answers "A:" + the query over UDP and echoes TCP
// bytes prefixed with "A:".
class Upstream {
 public:
  Upstream() : udp_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
               tcp_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), udp_.local_endpoint().port())) {
    Receive();
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Upstream() {
    io_.stop();
    thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(udp_.local_endpoint().port()); }
  std::atomic<int> queries{0};

 private:
  void Receive() {
    udp_.async_receive_from(asio::buffer(buf_), from_, [this](auto ec, std::size_t n) {
      if (ec) return;
      ++queries;
      auto reply = std::make_shared<std::string>("A:" + std::string(buf_.data(), n));
      udp_.async_send_to(asio::buffer(*reply), from_, [reply](auto, auto) {});
      Receive();
    });
  }
  void Accept() {
    tcp_.async_accept([this](auto ec, tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      auto buf = std::make_shared<std::array<char, 512>>();
      sock->async_read_some(asio::buffer(*buf), [sock, buf](auto e, std::size_t n) {
        if (e) return;
        auto reply = std::make_shared<std::string>("A:" + std::string(buf->data(), n));
        asio::async_write(*sock, asio::buffer(*reply), [sock, reply](auto, auto) {
          boost::system::error_code ignored;
          sock->close(ignored);
        });
      });
      Accept();
    });
  }
  asio::io_context io_;
  udp::socket udp_;
  tcp::acceptor tcp_;
  std::array<char, 512> buf_{};
  udp::endpoint from_;
  std::thread thread_;
};

// One UDP query to the relay; empty when no answer comes within the wait.
std::string AskUdp(unsigned short port, const std::string& q, std::chrono::milliseconds wait = 2000ms) {
  asio::io_context io;
  udp::socket s(io, udp::v4());
  s.send_to(asio::buffer(q), udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::array<char, 512> buf{};
  std::string out;
  s.async_receive(asio::buffer(buf), [&](auto ec, std::size_t n) {
    if (!ec) out.assign(buf.data(), n);
  });
  io.run_for(wait);
  return out;
}

std::string AskTcp(unsigned short port, const std::string& q) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return "connect: " + ec.message();
  asio::write(s, asio::buffer(q), ec);
  std::string out;
  std::array<char, 512> buf{};
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf.data(), n);
  }
  return out;
}

class DnsRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetSinkForTest([this](const std::string& l) {
      std::lock_guard lock(mu_);
      lines_.push_back(l);
    });
    port_ = FreePort();
    Options o;
    o.port = port_;
    o.upstreamTimeout = 300ms;
    o.Upstreams = [this] { return upstreams_; };
    o.Allowed = [this](const std::string& ip) { return ip == allowed_; };
    SetOptions(o);
  }
  void TearDown() override {
    Ensure("", false);
    SetOptions({});
    logging::ResetForTest();
  }
  int Count(const std::string& text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
  unsigned short port_ = 0;
  std::vector<std::string> upstreams_;
  std::string allowed_ = "127.0.0.1";
};

TEST_F(DnsRelayTest, ForwardsUdpAndTcpForClientsOnly) {
  Upstream up;
  unsigned short dead = FreePort();  // nothing answers there: the next server is asked
  upstreams_ = {"127.0.0.1:" + std::to_string(dead), up.Addr()};
  Ensure("", false);
  EXPECT_FALSE(Running());
  EXPECT_EQ(Count("DNS relay"), 0);

  Ensure("127.0.0.1", true);
  ASSERT_TRUE(Running());
  const std::string listen = "127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(Count("[I] dns - DNS relay for all-traffic clients on " + listen), 1);
  EXPECT_EQ(AskUdp(port_, "q1"), "A:q1");
  EXPECT_EQ(AskUdp(port_, "q1b"), "A:q1b");
  EXPECT_EQ(AskTcp(port_, "q2"), "A:q2");

  // Not an all-traffic client: no answer, and the upstream is not asked.
  allowed_ = "100.64.0.9";
  Ensure("127.0.0.1", false);
  Ensure("127.0.0.1", true);
  const int asked = up.queries.load();
  EXPECT_EQ(AskUdp(port_, "q3", 700ms), "");
  EXPECT_EQ(AskTcp(port_, "q4"), "");
  EXPECT_EQ(up.queries.load(), asked);
}

TEST_F(DnsRelayTest, StartsOncePerAddressAndWarnsOncePerListenFailure) {
  Ensure("127.0.0.1", true);
  Ensure("127.0.0.1", true);
  EXPECT_EQ(Count("DNS relay for all-traffic clients on"), 1);
  Ensure("127.0.0.2", true);
  EXPECT_EQ(Count("DNS relay stopped"), 1);
  EXPECT_EQ(Count("DNS relay for all-traffic clients on 127.0.0.2:"), 1);
  Ensure("", true);
  EXPECT_FALSE(Running());

  // The port held by someone else: one warning, repeats silent.
  asio::io_context io;
  udp::socket holder(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  for (int i = 0; i < 3; ++i) Ensure("127.0.0.1", true);
  EXPECT_FALSE(Running());
  EXPECT_EQ(Count("[W] dns - DNS relay cannot listen on 127.0.0.1:" + std::to_string(port_) + ": "), 1);
  EXPECT_EQ(Count("(all-traffic clients use public resolvers)"), 1);
  // An IPv6 address is bracketed and refused: IPv4 sockets only.
  Ensure("::1", true);
  Ensure("::1", true);
  EXPECT_EQ(Count("DNS relay cannot listen on [::1]:" + std::to_string(port_) + ": listen udp4 [::1]:"), 1);
}

TEST(DnsRelayUpstreamsTest, ResolvConfThenFallbacks) {
  EXPECT_EQ(UpstreamsFrom("# comment\nnameserver 10.0.0.53\nnameserver fd00::53 \nsearch x\nnameserver\n"),
            (std::vector<std::string>{"10.0.0.53:53", "[fd00::53]:53", "1.1.1.1:53", "9.9.9.9:53"}));
  EXPECT_EQ(UpstreamsFrom(""), (std::vector<std::string>{"1.1.1.1:53", "9.9.9.9:53"}));
}

}  // namespace
}  // namespace lumarest::dnsrelay
