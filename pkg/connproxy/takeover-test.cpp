// A third host that knows a peer's GUID tries to take over the peer's traffic; only WireGuard's own
// answer to a handshake from a new address may move the peer's entry.
#include <gtest/gtest.h>

#include <cstring>

#include "pkg/connproxy/test-util.h"

namespace lumarest::connproxy {
namespace {

using namespace testutil;

enum class Kind { kStatic, kDynamic, kAutoAdoption };

struct Case {
  const char* name;
  Kind kind;
  bool sameIP;  // the intruder shares the peer's IP (another port behind the same NAT)
};

class TakeoverTest : public ProxyFixture, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    MakeProxy();
    peer = Open("127.0.0.50");
    ASSERT_TRUE(peer);
    port = proxy->RegisterPeer(peer->LocalAddr().String(), false, kPeerGUID, "p", GetParam().kind == Kind::kStatic);
    ASSERT_GT(port, 0);
    lo = UdpAddr::Loopback(static_cast<std::uint16_t>(port));
    other = Open(GetParam().sameIP ? "127.0.0.50" : "127.0.0.51");
    ASSERT_TRUE(other);
  }

  // Everything a stranger can do without the peer's key: WireGuard-looking traffic, pings naming
  // the GUID, pongs to every check the proxy sends, a handshake initiation WireGuard never answers.
  // Returns the number of checks the proxy sent.
  int Intrude() {
    int checks = 0;
    for (int round = 0; round < 3; ++round) {
      Send(other, MakeProbePacket(kProbePing, kPeerGUID, GenerateNonce()), pub);
      Send(other, WGMessage(4, 96, static_cast<std::uint8_t>(round)), pub);
      Bytes init = WGMessage(1, 148, static_cast<std::uint8_t>(round));
      std::memcpy(init.data() + 4, "\x01\x02\x03\x04", 4);
      Send(other, init, pub);
      while (auto d = Recv(other, 150)) {
        const Bytes& b = d->bytes;
        if (b.size() == 84 && b[0] == 0 && b[1] == kProbePing) {
          ++checks;
          Send(other, PrependQUICHeader(MakeProbePacket(kProbePong, kPeerGUID, ParseProbeNonce(b)), nullptr), pub);
        }
      }
      clock->Advance(std::chrono::seconds(6));  // past the per-entry check interval
    }
    while (Recv(wg, 50)) {
    }
    return checks;
  }

  // WireGuard's answer to the initiation with this sender index, sent from the entry at wgFrom.
  void AnswerHandshake(const std::uint8_t idx[4], const UdpAddr& wgFrom) {
    Bytes resp = WGMessage(2, 92);
    std::memcpy(resp.data() + 8, idx, 4);
    Send(wg, resp, wgFrom);
  }

  std::shared_ptr<UdpSocket> peer, other;
  int port = 0;
  UdpAddr lo;
};

TEST_P(TakeoverTest, StrangerWhoKnowsTheGUIDCannotRedirectThePeer) {
  const Case& c = GetParam();
  if (c.kind == Kind::kAutoAdoption) {
    // The stranger gets an automatic entry, and even our own probe of that address is answered
    // with the peer's GUID.
    Send(other, WGMessage(4, 96), pub);
    ASSERT_TRUE(Recv(wg));
    ASSERT_TRUE(proxy->SendProbe(other->LocalAddr().String(), GenerateNonce()).ok());
  }
  int checks = Intrude();
  EXPECT_LE(checks, 4) << "checks are rate-limited and never resent";
  if (c.kind == Kind::kAutoAdoption) {
    EXPECT_EQ(proxy->GetPromotionStats().first, 0);
  } else {
    EXPECT_GE(checks, 1) << "the stranger answered the proxy's checks";
  }
  EXPECT_EQ(proxy->GetEndpointByGUID(kPeerGUID), peer->LocalAddr().String());
  EXPECT_EQ(proxy->GetLocalPortByGUID(kPeerGUID), port);
  EXPECT_EQ(proxy->GetObservedEndpoint(kPeerGUID), "") << "never observed anywhere else";
  // WireGuard's traffic for the peer still goes to the peer, and none to the stranger.
  Send(wg, WGMessage(4, 100), lo);
  EXPECT_TRUE(Recv(peer));
  // WireGuard answers some other initiation: that answer goes to the peer as well.
  const std::uint8_t otherIdx[4] = {9, 9, 9, 9};
  AnswerHandshake(otherIdx, lo);
  EXPECT_TRUE(Recv(peer));
  EXPECT_FALSE(Recv(other, 200));
  EXPECT_FALSE(HasLine("roam " + peer->LocalAddr().String() + " -> " + other->LocalAddr().String() + " ("));
  EXPECT_FALSE(HasLine(" adopt "));
}

TEST_P(TakeoverTest, RealRoamIsProvenByWireGuardsHandshakeResponse) {
  REQUIRE_DISTINCT_LOOPBACK_SOURCES();
  const Case& c = GetParam();
  if (c.kind == Kind::kAutoAdoption) {
    // A roam through an automatic entry is WireGuard moving its endpoint there: correlation.
    Send(other, WGMessage(1, 148), pub);
    auto in = Recv(wg);
    ASSERT_TRUE(in);
    proxy->CorrelateAuto({PeerIdentity{"pk", kPeerGUID, "p", false, in->from.port}});
    EXPECT_EQ(proxy->GetLocalPortByGUID(kPeerGUID), in->from.port);
    return;
  }
  if (!c.sameIP) {
    // From another IP the peer names itself first, so its traffic finds the entry.
    Send(other, MakeProbePacket(kProbePing, kPeerGUID, GenerateNonce()), pub);
    ASSERT_TRUE(Recv(other));  // pong
  }
  const std::uint8_t idx[4] = {0x11, 0x22, 0x33, 0x44};
  Bytes init = WGMessage(1, 148);
  std::memcpy(init.data() + 4, idx, 4);
  Send(other, init, pub);
  auto in = Recv(wg);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->from, lo) << "the initiation reaches WireGuard through the peer's entry";
  while (Recv(other, 100)) {  // the proxy's check of the address
  }
  AnswerHandshake(idx, lo);
  auto got = Recv(other);
  ASSERT_TRUE(got) << "the response goes to the sender it answers";
  EXPECT_EQ(got->bytes[0], kWGResponse);
  if (c.kind == Kind::kStatic) {
    EXPECT_TRUE(WaitFor([&] { return proxy->GetObservedEndpoint(kPeerGUID) == other->LocalAddr().String(); }));
    EXPECT_EQ(proxy->GetEndpointByGUID(kPeerGUID), peer->LocalAddr().String()) << "a static entry keeps its key";
  } else {
    EXPECT_TRUE(WaitFor([&] { return proxy->GetEndpointByGUID(kPeerGUID) == other->LocalAddr().String(); }));
  }
  Send(wg, WGMessage(4, 100), lo);
  EXPECT_TRUE(Recv(other));
  EXPECT_FALSE(Recv(peer, 100));
}

INSTANTIATE_TEST_SUITE_P(Hosts, TakeoverTest,
                         ::testing::Values(Case{"StaticOtherIP", Kind::kStatic, false},
                                           Case{"StaticSameIP", Kind::kStatic, true},
                                           Case{"DynamicOtherIP", Kind::kDynamic, false},
                                           Case{"DynamicSameIP", Kind::kDynamic, true},
                                           Case{"AutoAdoptionOtherIP", Kind::kAutoAdoption, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumarest::connproxy
