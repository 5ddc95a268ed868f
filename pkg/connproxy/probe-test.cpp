#include <gtest/gtest.h>

#include <cstring>

#include "pkg/connproxy/probe-waiters.h"
#include "pkg/connproxy/test-util.h"

namespace lumarest::connproxy {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

class ProbeTest : public ProxyFixture {
 protected:
  std::optional<ProbeResult> NextResult(int ms = 1000) {
    return results->ReceiveUntil(*common::RealClock(), common::RealClock()->Now() + std::chrono::milliseconds(ms));
  }
};

Bytes ShortHeaderProbe(std::uint8_t type, const std::string& guid, const Nonce& nonce) {
  return PrependQUICHeader(MakeProbePacket(type, guid, nonce), nullptr);
}

TEST_F(ProbeTest, UnansweredPingIsSentThreeTimesAndRTTCountsFromTheFirst) {
  REQUIRE_DISTINCT_LOOPBACK_SOURCES();
  MakeProxy();
  auto remote = Open("127.0.0.30");
  Nonce nonce = GenerateNonce();
  ASSERT_TRUE(proxy->SendProbe(remote->LocalAddr().String(), nonce).ok());
  auto first = Recv(remote);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->bytes.size(), 84u) << "raw ping to an address without a cloaked entry";
  EXPECT_EQ(first->bytes[0], 0);
  EXPECT_EQ(first->bytes[1], kProbePing);
  EXPECT_EQ(ParseProbeNonce(first->bytes), nonce);
  EXPECT_EQ(ParseProbeGUID(first->bytes), kSelfGUID);
  EXPECT_FALSE(Recv(remote, 100)) << "nothing before 1 s";
  clock->Advance(1s);
  auto second = Recv(remote);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes, first->bytes);
  clock->Advance(1s);
  auto third = Recv(remote);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->bytes, first->bytes);
  clock->Advance(1s);
  EXPECT_FALSE(Recv(remote, 200)) << "at most three sends";

  clock->Advance(500ms);
  Send(remote, ShortHeaderProbe(kProbePong, kPeerGUID, nonce), pub);
  auto okay = Recv(remote);
  ASSERT_TRUE(okay);
  ASSERT_EQ(okay->bytes.size(), 62u);
  EXPECT_TRUE(IsQUICHeader(okay->bytes));
  auto body = StripQUICHeader(okay->bytes);
  EXPECT_EQ(body[1], kProbeOkay);
  EXPECT_EQ(ParseProbeNonce(body), nonce);
  auto r = NextResult();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  EXPECT_TRUE(r->initiator);
  EXPECT_EQ(r->guid, kPeerGUID);
  EXPECT_EQ(r->endpoint, remote->LocalAddr().String());
  EXPECT_EQ(r->rtt, 3500ms);

  // A second pong for the same nonce, or one with a nonce never sent, gets no okay.
  Send(remote, ShortHeaderProbe(kProbePong, kPeerGUID, nonce), pub);
  Send(remote, ShortHeaderProbe(kProbePong, kPeerGUID, GenerateNonce()), pub);
  EXPECT_FALSE(Recv(remote, 200));
  EXPECT_FALSE(NextResult(100));
}

TEST_F(ProbeTest, PendingPingIsForgottenByTheProbeReaper) {
  MakeProxy();
  auto remote = Open("127.0.0.31");
  ASSERT_TRUE(proxy->SendProbe(remote->LocalAddr().String(), GenerateNonce()).ok());
  EXPECT_EQ(proxy->PendingProbesForTest(), 1u);
  clock->Advance(30s);
  EXPECT_TRUE(WaitFor([&] { return proxy->PendingProbesForTest() == 0; }));
}

TEST_F(ProbeTest, AnsweringPingsAndMatchingOkays) {
  MakeProxy();
  auto remote = Open("127.0.0.32");
  Nonce nonce = GenerateNonce();
  Send(remote, MakeRawProbe(MakeProbePacket(kProbePing, kPeerGUID, nonce), kSelfGUID), pub);
  auto pong = Recv(remote);
  ASSERT_TRUE(pong);
  ASSERT_TRUE(IsQUICHeader(pong->bytes));
  auto body = StripQUICHeader(pong->bytes);
  EXPECT_EQ(body[1], kProbePong);
  EXPECT_EQ(ParseProbeNonce(body), nonce);
  EXPECT_EQ(ParseProbeGUID(body), kSelfGUID);
  Send(remote, ShortHeaderProbe(kProbeOkay, kPeerGUID, nonce), pub);
  auto r = NextResult();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->initiator);
  EXPECT_EQ(r->rtt, common::Duration(0));
  EXPECT_EQ(r->guid, kPeerGUID);
  // An okay nobody asked for is dropped.
  Send(remote, ShortHeaderProbe(kProbeOkay, kPeerGUID, GenerateNonce()), pub);
  EXPECT_FALSE(NextResult(150));

  // A ping inside an Initial is answered inside an Initial; its okay still matches.
  Nonce n2 = GenerateNonce();
  Send(remote, MakeQUICInitialWithProbe(MakeProbePacket(kProbePing, kPeerGUID, n2)), pub);
  auto ip = Recv(remote);
  ASSERT_TRUE(ip);
  ASSERT_EQ(ip->bytes.size(), 1200u);
  auto inner = ExtractProbeFromInitial(ip->bytes);
  ASSERT_TRUE(inner);
  EXPECT_EQ((*inner)[1], kProbePong);
  EXPECT_EQ(ParseProbeNonce(*inner), n2);
  Send(remote, ShortHeaderProbe(kProbeOkay, kPeerGUID, n2), pub);
  EXPECT_TRUE(NextResult());
}

TEST_F(ProbeTest, ProxyWithoutGUIDIgnoresProbes) {
  MakeProxy("");
  auto remote = Open("127.0.0.33");
  Send(remote, MakeProbePacket(kProbePing, kPeerGUID, GenerateNonce()), pub);
  EXPECT_FALSE(Recv(remote, 200)) << "no pong";
  EXPECT_EQ(proxy->PendingProbesForTest(), 0u);
}

TEST_F(ProbeTest, ProbesToAnyAddressOfACloakedPeerAreCloaked) {
  MakeProxy();
  auto peer = Open("127.0.0.34");
  auto candidate = Open("127.0.0.35");
  proxy->RegisterPeer(peer->LocalAddr().String(), true, kPeerGUID, "p", false);
  proxy->UpdatePeerCandidates(kPeerGUID, {candidate->LocalAddr().String()});
  ASSERT_TRUE(proxy->SendProbe(candidate->LocalAddr().String(), GenerateNonce()).ok());
  auto a = Recv(candidate);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes.size(), 1200u);
  EXPECT_TRUE(ExtractProbeFromInitial(a->bytes));
  auto elsewhere = Open("127.0.0.36");
  ASSERT_TRUE(proxy->SendProbe(elsewhere->LocalAddr().String(), GenerateNonce(), kPeerGUID).ok());
  auto b = Recv(elsewhere);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bytes.size(), 1200u) << "the GUID's entry decides";
  EXPECT_FALSE(proxy->SendProbe("no-port", GenerateNonce()).ok());
}

TEST_F(ProbeTest, PingClaimingAGUIDIsCheckedOnceAfterWireGuardTrafficAndMovesNothing) {
  MakeProxy();
  auto peer = Open("127.0.0.37");
  auto other = Open("127.0.0.38");
  int port = proxy->RegisterPeer(peer->LocalAddr().String(), false, kPeerGUID, "p", false);
  const UdpAddr lo = UdpAddr::Loopback(static_cast<std::uint16_t>(port));

  // A ping alone is answered, and nothing else is sent there.
  Send(other, MakeProbePacket(kProbePing, kPeerGUID, GenerateNonce()), pub);
  auto pong = Recv(other);
  ASSERT_TRUE(pong);
  EXPECT_TRUE(IsQUICHeader(pong->bytes));
  EXPECT_FALSE(Recv(other, 150)) << "no check of an address that sent no WireGuard traffic";

  // WireGuard traffic from there reaches WireGuard through the entry, and the address gets one
  // check of our own, never resent.
  Send(other, WGMessage(4, 100), pub);
  auto in = Recv(wg);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->from, lo);
  auto check = Recv(other);
  ASSERT_TRUE(check);
  ASSERT_EQ(check->bytes.size(), 84u);
  EXPECT_EQ(check->bytes[1], kProbePing);
  clock->Advance(std::chrono::seconds(3));
  EXPECT_FALSE(Recv(other, 150)) << "checks are not resent";
  Send(other, WGMessage(4, 100), pub);
  ASSERT_TRUE(Recv(wg));
  EXPECT_FALSE(Recv(other, 150)) << "one check per entry per interval";

  // The right pong is answered, but proves nothing: the peer's traffic stays where it was.
  Send(other, ShortHeaderProbe(kProbePong, kPeerGUID, ParseProbeNonce(check->bytes)), pub);
  ASSERT_TRUE(Recv(other)) << "okay";
  EXPECT_FALSE(NextResult(100)) << "the proxy's own check delivers no result";
  EXPECT_EQ(proxy->GetEndpointByGUID(kPeerGUID), peer->LocalAddr().String());
  Send(wg, WGMessage(4, 100), lo);
  EXPECT_TRUE(Recv(peer));
  EXPECT_FALSE(Recv(other, 150));
}

TEST_F(ProbeTest, PongToOurProbeDoesNotAdoptAutomaticEntry) {
  MakeProxy();
  auto old = Open("127.0.0.39");
  auto fresh = Open("127.0.0.40");
  int oldPort = proxy->RegisterPeer(old->LocalAddr().String(), false, kPeerGUID, "p", false);
  Send(fresh, WGMessage(4, 64), pub);
  auto in = Recv(wg);
  ASSERT_TRUE(in);
  Nonce n = GenerateNonce();
  ASSERT_TRUE(proxy->SendProbe(fresh->LocalAddr().String(), n).ok());
  ASSERT_TRUE(Recv(fresh));
  Send(fresh, ShortHeaderProbe(kProbePong, kPeerGUID, n), pub);
  ASSERT_TRUE(Recv(fresh));  // okay
  auto r = NextResult();
  ASSERT_TRUE(r) << "the tester still learns the result";
  EXPECT_EQ(r->guid, kPeerGUID);
  // Only WireGuard moving its endpoint onto the automatic entry adopts it (correlation).
  EXPECT_EQ(proxy->GetLocalPortByGUID(kPeerGUID), oldPort);
  EXPECT_EQ(proxy->GetPromotionStats().first, 0);
  Send(wg, WGMessage(4, 90), UdpAddr::Loopback(static_cast<std::uint16_t>(oldPort)));
  EXPECT_TRUE(Recv(old));
}

}  // namespace
}  // namespace lumarest::connproxy
