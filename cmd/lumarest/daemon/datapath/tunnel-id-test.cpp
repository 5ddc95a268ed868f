#include "cmd/lumarest/daemon/datapath/tunnel-id.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lumarest::daemon::datapath {
namespace {

using namespace std::chrono_literals;
using connproxy::Bytes;
using platform::UdpAddr;
using platform::UdpSocket;

constexpr const char* kSelf = "11111111-2222-3333-4444-555555555555";
constexpr const char* kPeer = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

std::shared_ptr<UdpSocket> Open(const std::string& host, int port = 0) {
  auto s = UdpSocket::Listen(host + ":" + std::to_string(port));
  if (!s.ok()) return nullptr;
  return *s;
}

std::optional<std::pair<Bytes, UdpAddr>> Recv(const std::shared_ptr<UdpSocket>& s, int ms = 2000) {
  (void)s->SetReadTimeout(std::chrono::milliseconds(ms));
  Bytes buf(256);
  UdpAddr from;
  auto n = s->RecvFrom(buf.data(), buf.size(), from);
  if (!n.ok()) return std::nullopt;
  buf.resize(*n);
  return std::make_pair(buf, from);
}

class TunnelIDTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTunnelIDCheckBindHostForTest("127.0.0.1"); }
  void TearDown() override {
    for (auto& s : servers_) {
      s->Stop();
      s->Wait();
    }
    SetTunnelIDCheckBindHostForTest("");
  }

  std::shared_ptr<TunnelIDServer> Server(const std::string& host, int port, const std::string& guid,
                                         std::shared_ptr<common::Clock> clock = nullptr, std::size_t slots = 8) {
    auto results = std::make_shared<ProbeResults>(slots);
    auto s = std::make_shared<TunnelIDServer>(
        port, guid,
        [this](const std::string& line) {
          std::lock_guard lock(mu_);
          lines_.push_back(line);
        },
        results, std::move(clock));
    s->SetListenHostForTest(host);
    results_[s.get()] = results;
    servers_.push_back(s);
    return s;
  }

  bool Logged(const std::string& part) {
    std::lock_guard lock(mu_);
    for (auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  std::map<TunnelIDServer*, std::shared_ptr<ProbeResults>> results_;
  std::vector<std::shared_ptr<TunnelIDServer>> servers_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(TunnelIDTest, PingGetsA52BytePongWithTheOwnGUIDAndAnOkayCompletesTheResponderResult) {
  auto server = Server("127.0.0.1", 0, kSelf);
  ASSERT_TRUE(server->Start().ok());
  EXPECT_TRUE(Logged("tunnel-id: listening on udp4 :" + std::to_string(server->Port())));
  auto client = Open("127.0.0.1");
  const UdpAddr to = UdpAddr::Loopback(static_cast<std::uint16_t>(server->Port()));
  const auto nonce = connproxy::GenerateNonce();
  auto ping = connproxy::MakeProbePacket(connproxy::kProbePing, kPeer, nonce);

  // The same ping twice is answered twice.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client->SendTo(ping.data(), ping.size(), to).ok());
    auto pong = Recv(client);
    ASSERT_TRUE(pong);
    ASSERT_EQ(pong->first.size(), 52u);
    EXPECT_EQ(pong->first[1], connproxy::kProbePong);
    EXPECT_EQ(connproxy::ParseProbeNonce(pong->first), nonce);
    EXPECT_EQ(connproxy::ParseProbeGUID(pong->first), kSelf);
  }

  auto okay = connproxy::MakeProbePacket(connproxy::kProbeOkay, kPeer, nonce);
  ASSERT_TRUE(client->SendTo(okay.data(), okay.size(), to).ok());
  auto r = results_[server.get()]->ReceiveUntil(*common::RealClock(), common::RealClock()->Now() + 2s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success);
  EXPECT_FALSE(r->Initiator);
  EXPECT_EQ(r->GUID, kPeer);
  EXPECT_EQ(r->Endpoint, client->LocalAddr().String());
  EXPECT_EQ(r->RTT, common::Duration(0));

  // Only one okay can match the ping; short datagrams are ignored. The reader takes datagrams in
  // order, so the pong of a later ping shows that the earlier ones were handled.
  ASSERT_TRUE(client->SendTo(okay.data(), okay.size(), to).ok());
  Bytes junk(51, 0);
  junk[1] = connproxy::kProbePing;
  ASSERT_TRUE(client->SendTo(junk.data(), junk.size(), to).ok());
  auto later = connproxy::MakeProbePacket(connproxy::kProbePing, kPeer, connproxy::GenerateNonce());
  ASSERT_TRUE(client->SendTo(later.data(), later.size(), to).ok());
  auto barrier = Recv(client);
  ASSERT_TRUE(barrier);
  EXPECT_EQ(connproxy::ParseProbeNonce(barrier->first), connproxy::ParseProbeNonce(later));
  EXPECT_EQ(results_[server.get()]->Size(), 0u);
}

TEST_F(TunnelIDTest, StartTwiceAndSendPingBeforeStartFail) {
  auto server = Server("127.0.0.1", 0, kSelf);
  auto st = server->SendPing("127.0.0.2");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message(), "tunnel-id: not started");
  ASSERT_TRUE(server->Start().ok());
  auto again = server->Start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.Message(), "tunnel-id: already started");
}

TEST_F(TunnelIDTest, ListenFailureNamesThePort) {
  auto holder = Open("127.0.0.1");
  const int port = holder->LocalAddr().port;
  auto server = Server("127.0.0.1", port, kSelf);
  auto st = server->Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message().rfind("tunnel-id: listen on :" + std::to_string(port) + ": ", 0), 0u) << st.Message();
}

TEST_F(TunnelIDTest, AsyncPingBetweenTwoServersGivesAnInitiatorResultOnOneSideAndAResponderOnTheOther) {
  auto a = Server("127.0.0.1", 0, kSelf);
  auto b = Server("127.0.0.1", 0, kPeer);
  ASSERT_TRUE(a->Start().ok());
  ASSERT_TRUE(b->Start().ok());
  a->SetPingPortForTest(b->Port());
  ASSERT_TRUE(a->SendPing("127.0.0.1").ok());
  EXPECT_TRUE(Logged("tunnel-id: async ping to 127.0.0.1 (nonce="));

  auto ra = results_[a.get()]->ReceiveUntil(*common::RealClock(), common::RealClock()->Now() + 3s);
  ASSERT_TRUE(ra);
  EXPECT_TRUE(ra->Initiator);
  EXPECT_TRUE(ra->Success);
  EXPECT_EQ(ra->GUID, kPeer);
  EXPECT_EQ(ra->Endpoint, "127.0.0.1:" + std::to_string(b->Port()));
  auto rb = results_[b.get()]->ReceiveUntil(*common::RealClock(), common::RealClock()->Now() + 3s);
  ASSERT_TRUE(rb);
  EXPECT_FALSE(rb->Initiator);
  EXPECT_EQ(rb->GUID, kSelf);
  EXPECT_EQ(rb->Nonce, ra->Nonce);
  EXPECT_EQ(a->PendingForTest(), 0u);
}

TEST_F(TunnelIDTest, FullResultChannelDropsWithALogLine) {
  auto server = Server("127.0.0.1", 0, kSelf, nullptr, 1);
  ASSERT_TRUE(server->Start().ok());
  auto client = Open("127.0.0.1");
  const UdpAddr to = UdpAddr::Loopback(static_cast<std::uint16_t>(server->Port()));
  for (int i = 0; i < 2; ++i) {
    const auto nonce = connproxy::GenerateNonce();
    auto ping = connproxy::MakeProbePacket(connproxy::kProbePing, kPeer, nonce);
    ASSERT_TRUE(client->SendTo(ping.data(), ping.size(), to).ok());
    ASSERT_TRUE(Recv(client));
    auto okay = connproxy::MakeProbePacket(connproxy::kProbeOkay, kPeer, nonce);
    ASSERT_TRUE(client->SendTo(okay.data(), okay.size(), to).ok());
  }
  for (int i = 0; i < 200 && !Logged("tunnel-id: result dropped (channel full)"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Logged("tunnel-id: result dropped (channel full)"));
  EXPECT_EQ(results_[server.get()]->Size(), 1u);
}

// A flood of pings fills the table only up to its cap; every ping is still answered.
TEST_F(TunnelIDTest, ReceivedPingsAreCappedButStillAnswered) {
  auto server = Server("127.0.0.1", 0, kSelf, nullptr, 8);
  server->SetMaxReceivedPingsForTest(2);
  ASSERT_TRUE(server->Start().ok());
  auto client = Open("127.0.0.1");
  const UdpAddr to = UdpAddr::Loopback(static_cast<std::uint16_t>(server->Port()));
  std::vector<connproxy::Nonce> nonces;
  for (int i = 0; i < 3; ++i) {
    nonces.push_back(connproxy::GenerateNonce());
    auto ping = connproxy::MakeProbePacket(connproxy::kProbePing, kPeer, nonces.back());
    ASSERT_TRUE(client->SendTo(ping.data(), ping.size(), to).ok());
    auto pong = Recv(client);
    ASSERT_TRUE(pong);
    EXPECT_EQ(connproxy::ParseProbeNonce(pong->first), nonces.back());
  }
  for (const auto& n : nonces) {
    auto okay = connproxy::MakeProbePacket(connproxy::kProbeOkay, kPeer, n);
    ASSERT_TRUE(client->SendTo(okay.data(), okay.size(), to).ok());
  }
  auto barrier = connproxy::MakeProbePacket(connproxy::kProbePing, kPeer, connproxy::GenerateNonce());
  ASSERT_TRUE(client->SendTo(barrier.data(), barrier.size(), to).ok());
  ASSERT_TRUE(Recv(client));
  EXPECT_EQ(results_[server.get()]->Size(), 2u);
}

// An asynchronous ping lives 120 s: the reaper pass after that mark forgets it.
TEST_F(TunnelIDTest, LatePongsCountUntilTheReaperPassAfter120Seconds) {
  auto clock = std::make_shared<common::ManualClock>();
  auto server = Server("127.0.0.1", 0, kSelf, clock);
  ASSERT_TRUE(server->Start().ok());
  ASSERT_TRUE(clock->WaitForSleepers(1));
  const int port = server->Port();
  auto peer = Open("127.0.0.1");
  ASSERT_TRUE(peer);
  server->SetPingPortForTest(peer->LocalAddr().port);
  auto advance = [&](int seconds) {
    for (int s = 0; s < seconds; s += 1) {
      clock->Advance(1s);
      ASSERT_TRUE(clock->WaitForSleepers(1));
    }
  };

  auto pingAndHold = [&] {
    EXPECT_TRUE(server->SendPing("127.0.0.1").ok());
    auto got = Recv(peer);
    EXPECT_TRUE(got);
    return got ? got->first : Bytes{};
  };
  auto answer = [&](const Bytes& ping) {
    auto pong = connproxy::MakeProbePacket(connproxy::kProbePong, kPeer, connproxy::ParseProbeNonce(ping));
    ASSERT_TRUE(peer->SendTo(pong.data(), pong.size(), UdpAddr::Loopback(static_cast<std::uint16_t>(port))).ok());
  };

  Bytes first = pingAndHold();
  advance(119);
  answer(first);
  auto okay = Recv(peer);
  ASSERT_TRUE(okay);
  EXPECT_EQ(okay->first[1], connproxy::kProbeOkay);
  auto r = results_[server.get()]->ReceiveUntil(*common::RealClock(), common::RealClock()->Now() + 2s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Initiator);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(r->RTT), 119s);

  Bytes second = pingAndHold();
  advance(151);  // passes at 120 (age exactly 120, kept) and 150 (gone)
  for (int i = 0; i < 200 && server->PendingForTest() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server->PendingForTest(), 0u);
  answer(second);
  // A ping after it: its pong, not an okay, is the next datagram back.
  auto ping = connproxy::MakeProbePacket(connproxy::kProbePing, kPeer, connproxy::GenerateNonce());
  ASSERT_TRUE(peer->SendTo(ping.data(), ping.size(), UdpAddr::Loopback(static_cast<std::uint16_t>(port))).ok());
  auto next = Recv(peer);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first[1], connproxy::kProbePong);
  EXPECT_EQ(results_[server.get()]->Size(), 0u);
}

TEST_F(TunnelIDTest, CheckReturnsTheRoundTripAndSendsAnOkay) {
  auto server = Server("127.0.0.1", 0, kPeer);
  ASSERT_TRUE(server->Start().ok());
  auto rtt = TunnelIDCheck("127.0.0.1", server->Port(), kSelf, kPeer, 2s);
  ASSERT_TRUE(rtt.ok()) << rtt.error().Message();
  EXPECT_LT(*rtt, 2s);
  auto r = results_[server.get()]->ReceiveUntil(*common::RealClock(), common::RealClock()->Now() + 2s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Initiator);
  EXPECT_EQ(r->GUID, kSelf);
}

TEST_F(TunnelIDTest, CheckAgainstAnotherGUIDFailsAtOnce) {
  auto server = Server("127.0.0.1", 0, kSelf);
  ASSERT_TRUE(server->Start().ok());
  const auto began = std::chrono::steady_clock::now();
  auto rtt = TunnelIDCheck("127.0.0.1", server->Port(), kPeer, kPeer, 5s);
  ASSERT_FALSE(rtt.ok());
  EXPECT_EQ(rtt.error().Message(), std::string("GUID mismatch: got ") + kSelf + ", want " + kPeer);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

// The tunnel-ID result reader and another writer change one peer at once: neither change is lost.
TEST(NoteTunnelContactTest, ConcurrentWriterOfTheSamePeerLosesNothing) {
  models::ResetPeerStateManagerForTest();
  auto& states = models::GetPeerStateManager();
  states.UpdatePeerState("n1", models::PeerState{.NodeID = "n1"});
  const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  std::jthread other([&] {
    for (int i = 1; i <= 2000; ++i)
      states.ModifyPeerState("n1", [i](models::PeerState& st, bool) { st.RelayHost = "relay-" + std::to_string(i); });
  });
  for (int i = 1; i <= 2000; ++i) NoteTunnelContact(states, "n1", base + std::chrono::seconds(i));
  other.join();
  auto [st, found] = states.GetPeerState("n1");
  ASSERT_TRUE(found);
  EXPECT_EQ(st.LastContact, base + std::chrono::seconds(2000));
  EXPECT_EQ(st.RelayHost, "relay-2000");
  NoteTunnelContact(states, "unknown", base);
  EXPECT_FALSE(states.GetPeerState("unknown").second) << "an unknown peer is not added";
  models::ResetPeerStateManagerForTest();
}

}  // namespace
}  // namespace lumarest::daemon::datapath
