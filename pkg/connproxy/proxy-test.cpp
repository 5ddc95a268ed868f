#include "pkg/connproxy/proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "pkg/connproxy/test-util.h"

namespace lumarest::connproxy {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

class ProxyTest : public ProxyFixture {};

TEST_F(ProxyTest, PlainPeerPassesBothWaysUnchanged) {
  MakeProxy();
  auto peer = Open();
  int port = proxy->RegisterPeer(peer->LocalAddr().String(), false, kPeerGUID, "peer", false);
  ASSERT_GT(port, 0);
  const UdpAddr lo = UdpAddr::Loopback(static_cast<std::uint16_t>(port));

  for (const Bytes& m : {WGMessage(1, 148), WGMessage(2, 92), WGMessage(4, 32), WGMessage(4, 1400)}) {
    Send(wg, m, lo);
    auto out = Recv(peer);
    ASSERT_TRUE(out) << m.size();
    EXPECT_EQ(out->bytes, m);
    EXPECT_EQ(out->from.port, pub.port);

    Send(peer, m, pub);
    auto in = Recv(wg);
    ASSERT_TRUE(in) << m.size();
    EXPECT_EQ(in->bytes, m);
    EXPECT_EQ(in->from, lo) << "WireGuard sees the peer at its loopback endpoint";
  }

  // Too short to be anything: dropped both ways, without a log line for the inbound one.
  ASSERT_TRUE(WaitFor([&] { return HasLine("peerReader: "); }));
  auto before = CountLines("");
  Send(wg, Bytes{4, 0, 0}, lo);
  EXPECT_FALSE(Recv(peer, 200));
  Send(peer, Bytes{4, 0, 0}, pub);
  EXPECT_FALSE(Recv(wg, 200));
  EXPECT_EQ(CountLines(""), before);
  // Only WireGuard's own socket may send through an entry.
  auto stranger = Open();
  Send(stranger, WGMessage(4, 100), lo);
  EXPECT_FALSE(Recv(peer, 200));
}

TEST_F(ProxyTest, DebugLinesAreWrittenOnlyWhileWanted) {
  auto on = std::make_shared<std::atomic<bool>>(false);
  debugOn = [on] { return on->load(); };
  MakeProxy();
  auto debugLines = [&] {
    std::lock_guard lock(mu);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("D ", 0) == 0; });
  };
  auto a = Open();
  ASSERT_GT(proxy->RegisterPeer(a->LocalAddr().String(), false, "", "a", false), 0);
  EXPECT_EQ(debugLines(), 0);
  on->store(true);
  auto b = Open();
  ASSERT_GT(proxy->RegisterPeer(b->LocalAddr().String(), false, "", "b", false), 0);
  EXPECT_TRUE(HasLine("D NAT: registered " + b->LocalAddr().String()));
}

TEST_F(ProxyTest, CloakedPeerTrafficLooksLikeQUIC) {
  MakeProxy();
  auto peer = Open();
  auto mask = NewXORTransform(kAgentMaxPad, kSharedMaskKey);
  int port = proxy->RegisterPeer(peer->LocalAddr().String(), true, kPeerGUID, "peer", false);
  const UdpAddr lo = UdpAddr::Loopback(static_cast<std::uint16_t>(port));

  // Handshake: a 1200-byte Initial carrying the masked, padded initiation.
  Bytes init = WGMessage(1, 148);
  Send(wg, init, lo);
  auto hs = Recv(peer);
  ASSERT_TRUE(hs);
  ASSERT_EQ(hs->bytes.size(), 1200u);
  EXPECT_EQ(hs->bytes[0], 0xC0);
  ASSERT_TRUE(IsValidQUICInitial(hs->bytes));
  EXPECT_EQ(ExtractGUIDFromPacket(hs->bytes), kSelfGUID);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(hs->bytes.data() + 156), 32), StripDashes(kPeerGUID));
  EXPECT_EQ(std::count(hs->bytes.begin() + 6, hs->bytes.begin() + 14, 0), 8) << "no remote ID learnt yet";
  auto data = ExtractWGDataFromInitial(hs->bytes);
  ASSERT_TRUE(data);
  ASSERT_EQ(*mask->Unwrap(data->data(), data->size()), 148u);
  EXPECT_EQ(std::memcmp(data->data(), init.data(), 148), 0);

  // Data: 10-byte short header + masked message, nothing else.
  Bytes msg = WGMessage(4, 1000);
  Send(wg, msg, lo);
  auto d = Recv(peer);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->bytes.size(), 1010u);
  EXPECT_GE(d->bytes[0], 0x40);
  EXPECT_LE(d->bytes[0], 0x7F);
  ASSERT_EQ(*mask->Unwrap(d->bytes.data() + 10, 1000), 1000u);
  EXPECT_EQ(Bytes(d->bytes.begin() + 10, d->bytes.end()), msg);

  // Keepalive: short header + padded keepalive of 34 to 80 bytes.
  Send(wg, WGMessage(4, 32), lo);
  auto ka = Recv(peer);
  ASSERT_TRUE(ka);
  EXPECT_GE(ka->bytes.size(), 10u + 34u);
  EXPECT_LE(ka->bytes.size(), 10u + 80u);
  EXPECT_EQ(*mask->Unwrap(ka->bytes.data() + 10, ka->bytes.size() - 10), 32u);

  // Inbound: a masked message behind a short header reaches WireGuard unmasked.
  Bytes back = WGMessage(4, 700, 5);
  Bytes framed = back;
  framed.resize(back.size() + 64);
  framed.resize(*mask->Wrap(framed.data(), back.size(), framed.size()));
  Send(peer, PrependQUICHeader(framed, nullptr), pub);
  auto in = Recv(wg);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->bytes, back);

  // An Initial with a handshake response: delivered, the peer's connection ID is learnt, and an
  // identity Initial answers it.
  Bytes resp = WGMessage(2, 92);
  Bytes wrapped = resp;
  wrapped.resize(200);
  wrapped.resize(*mask->Wrap(wrapped.data(), 92, wrapped.size()));
  ConnID theirs = {9, 8, 7, 6, 5, 4, 3, 2};
  ConnID ours = {1, 1, 1, 1, 1, 1, 1, 1};
  Send(peer, MakeQUICInitialWithWGData(wrapped, kPeerGUID, kSelfGUID, &ours, &theirs), pub);
  auto inResp = Recv(wg);
  ASSERT_TRUE(inResp);
  EXPECT_EQ(inResp->bytes, resp);
  auto reply = Recv(peer);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->bytes.size(), 1200u);
  EXPECT_EQ(std::memcmp(reply->bytes.data() + 6, theirs.data(), 8), 0);
  EXPECT_EQ(ExtractGUIDFromPacket(reply->bytes), kSelfGUID);
  // From now on short headers carry the learnt ID.
  Send(wg, WGMessage(4, 200), lo);
  auto d2 = Recv(peer);
  ASSERT_TRUE(d2);
  EXPECT_EQ(std::memcmp(d2->bytes.data() + 1, theirs.data(), 8), 0);
  // A second Initial within 3 s gets no identity reply.
  Send(peer, MakeQUICInitialWithWGData(wrapped, kPeerGUID, kSelfGUID, &ours, &theirs), pub);
  ASSERT_TRUE(Recv(wg));
  EXPECT_FALSE(Recv(peer, 200));
  EXPECT_TRUE(WaitFor([&] { return HasLine("(QUIC Initial, rate-limited)"); }));
  // Plain WireGuard from a cloaked entry is accepted too; the flag stays.
  Send(peer, WGMessage(4, 64), pub);
  ASSERT_TRUE(Recv(wg));
  EXPECT_TRUE(proxy->PeerCloaked()[port]);
}

TEST_F(ProxyTest, InitialsThatAreNotOursAreDroppedSilently) {
  MakeProxy();
  auto peer = Open();
  int port = proxy->RegisterPeer(peer->LocalAddr().String(), true, kPeerGUID, "peer", false);
  ASSERT_GT(port, 0);
  Bytes ok = MakeQUICInitialWithGUID(kPeerGUID, "", nullptr, nullptr);
  Bytes shortOne(ok.begin(), ok.end() - 1);
  Bytes v2 = ok;
  v2[4] = 2;
  Send(peer, shortOne, pub);
  Send(peer, v2, pub);
  EXPECT_FALSE(Recv(peer, 200));
  EXPECT_FALSE(Recv(wg, 100));
  EXPECT_FALSE(HasLine("QUIC Initial"));
}

TEST_F(ProxyTest, UnknownPlainSenderGetsAutomaticEntry) {
  REQUIRE_DISTINCT_LOOPBACK_SOURCES();
  MakeProxy();
  auto stranger = Open("127.0.0.3");
  ASSERT_TRUE(stranger);
  Bytes init = WGMessage(1, 148);
  Send(stranger, init, pub);
  auto in = Recv(wg);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->bytes, init);
  auto infos = proxy->PeerInfoMap();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].endpoint, stranger->LocalAddr().String());
  EXPECT_FALSE(infos[0].registered);
  EXPECT_TRUE(infos[0].guid.empty());
  EXPECT_FALSE(infos[0].cloaked) << "plain WireGuard clears the cloak flag";
  EXPECT_EQ(infos[0].localPort, in->from.port);
  // WireGuard answers the automatic entry's loopback endpoint; it leaves plain.
  Bytes resp = WGMessage(2, 92);
  Send(wg, resp, in->from);
  auto out = Recv(stranger);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->bytes, resp);
}

TEST_F(ProxyTest, MaskedSenderStartsCloakedUntilPlainTraffic) {
  MakeProxy();
  auto mask = NewXORTransform(kAgentMaxPad, kSharedMaskKey);
  auto stranger = Open("127.0.0.3");
  Bytes init = WGMessage(1, 148);
  Bytes w = init;
  w.resize(200);
  w.resize(*mask->Wrap(w.data(), 148, w.size()));
  Send(stranger, w, pub);
  auto in = Recv(wg);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->bytes, init);
  EXPECT_TRUE(proxy->PeerCloaked()[in->from.port]);
  Send(stranger, WGMessage(4, 64), pub);
  ASSERT_TRUE(Recv(wg));
  EXPECT_FALSE(proxy->PeerCloaked()[in->from.port]);
}

TEST_F(ProxyTest, AutomaticEntryCeilingPerAddress) {
  REQUIRE_DISTINCT_LOOPBACK_SOURCES();
  MakeProxy();
  std::vector<std::shared_ptr<UdpSocket>> senders;
  for (int i = 0; i < 257; ++i) {
    auto s = Open("127.0.0.4");
    ASSERT_TRUE(s);
    senders.push_back(s);
    // New entries per source IP are rate-limited: keep within the rate on the manual clock.
    if (i % 8 == 7) clock->Advance(1s);
    Send(s, WGMessage(4, 64), pub);
    auto in = Recv(wg, i < 256 ? 1000 : 300);
    if (i < 256) {
      ASSERT_TRUE(in) << "entry " << i + 1;
    } else {
      EXPECT_FALSE(in) << "the 257th automatic entry for one address is refused";
    }
  }
  EXPECT_TRUE(WaitFor([&] {
    return HasLine("I NAT: auto-entry ceiling (256) for 127.0.0.4 reached, dropping " +
                   senders.back()->LocalAddr().String());
  }));
  EXPECT_EQ(proxy->PeerEndpoints().size(), 256u);
  // Another address is not affected.
  auto other = Open("127.0.0.5");
  Send(other, WGMessage(4, 64), pub);
  EXPECT_TRUE(Recv(wg));
}

TEST_F(ProxyTest, AutomaticEntriesAreRateLimitedPerSourceIP) {
  MakeProxy();
  std::vector<std::shared_ptr<UdpSocket>> senders;
  int created = 0;
  for (int i = 0; i < 40; ++i) {
    auto s = Open("127.0.0.6");
    senders.push_back(s);
    Send(s, WGMessage(4, 64), pub);
    if (Recv(wg, 400)) ++created;
  }
  EXPECT_EQ(created, 32) << "a burst of 32, then nothing without time passing";
  clock->Advance(1s);
  Send(senders.back(), WGMessage(4, 64), pub);
  EXPECT_TRUE(Recv(wg));
}

TEST_F(ProxyTest, TotalCeilingEvictsTheQuietestAutomaticEntry) {
  REQUIRE_DISTINCT_LOOPBACK_SOURCES();
  MakeProxy();
  proxy->SetMaxPeers(3);
  auto reg = Open("127.0.0.8");
  ASSERT_GT(proxy->RegisterPeer(reg->LocalAddr().String(), false, kPeerGUID, "r", false), 0);
  auto a = Open("127.0.0.9");
  auto b = Open("127.0.0.10");
  Send(a, WGMessage(4, 64), pub);
  ASSERT_TRUE(Recv(wg));
  clock->Advance(5s);
  Send(b, WGMessage(4, 64), pub);
  ASSERT_TRUE(Recv(wg));
  auto c = Open("127.0.0.11");
  Send(c, WGMessage(4, 64), pub);
  ASSERT_TRUE(Recv(wg));
  EXPECT_FALSE(proxy->HasPeer(a->LocalAddr().String())) << "quiet longest";
  EXPECT_TRUE(proxy->HasPeer(b->LocalAddr().String()));
  EXPECT_TRUE(proxy->HasPeer(c->LocalAddr().String()));
  EXPECT_TRUE(proxy->HasPeer(reg->LocalAddr().String()));
}

TEST_F(ProxyTest, IdleAutomaticEntryExpiresAfterTheRoundPast180s) {
  REQUIRE_DISTINCT_LOOPBACK_SOURCES();
  MakeProxy();
  auto stranger = Open("127.0.0.3");
  Send(stranger, WGMessage(4, 64), pub);
  ASSERT_TRUE(Recv(wg));
  auto reg = Open("127.0.0.7");
  proxy->RegisterPeer(reg->LocalAddr().String(), false, kPeerGUID, "r", false);
  const std::string key = stranger->LocalAddr().String();
  ReaperRound();  // 60 s
  ReaperRound();  // 120 s
  ReaperRound();  // 180 s: idle for exactly 180 s, kept
  EXPECT_TRUE(proxy->HasPeer(key));
  ReaperRound();  // 240 s
  EXPECT_FALSE(proxy->HasPeer(key));
  EXPECT_TRUE(HasLine("D NAT: expired " + key));
  EXPECT_TRUE(proxy->HasPeer(reg->LocalAddr().String())) << "registered entries never expire";
}

TEST_F(ProxyTest, DatagramFromNewPortDoesNotMoveEntryUntilHandshakeAnswered) {
  REQUIRE_DISTINCT_LOOPBACK_SOURCES();
  MakeProxy("");  // no probes: only WireGuard's answer can prove the new address
  auto peer = Open("127.0.0.12");
  auto spoof = Open("127.0.0.12");
  int port = proxy->RegisterPeer(peer->LocalAddr().String(), false, kPeerGUID, "p", false);
  const UdpAddr lo = UdpAddr::Loopback(static_cast<std::uint16_t>(port));

  // Delivered through the peer's entry (WireGuard judges it), but the entry stays.
  Bytes data = WGMessage(4, 120);
  Send(spoof, data, pub);
  auto in = Recv(wg);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->from, lo);
  Send(wg, WGMessage(4, 100), lo);
  EXPECT_TRUE(Recv(peer));
  EXPECT_FALSE(Recv(spoof, 200));
  EXPECT_EQ(proxy->GetEndpointByGUID(kPeerGUID), peer->LocalAddr().String());

  // An initiation from the new port, and WireGuard's response to some other initiation: stays.
  Bytes init = WGMessage(1, 148);
  const std::uint8_t idx[4] = {0x11, 0x22, 0x33, 0x44};
  std::memcpy(init.data() + 4, idx, 4);
  Send(spoof, init, pub);
  ASSERT_TRUE(Recv(wg));
  Bytes other = WGMessage(2, 92);
  Send(wg, other, lo);
  EXPECT_TRUE(Recv(peer));
  EXPECT_FALSE(Recv(spoof, 200));

  // WireGuard answers that initiation: the answer goes there and the entry follows.
  Bytes resp = WGMessage(2, 92);
  std::memcpy(resp.data() + 8, idx, 4);
  Send(wg, resp, lo);
  auto got = Recv(spoof);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, resp);
  EXPECT_TRUE(WaitFor([&] { return proxy->GetEndpointByGUID(kPeerGUID) == spoof->LocalAddr().String(); }));
  Send(wg, WGMessage(4, 100), lo);
  EXPECT_TRUE(Recv(spoof));
  EXPECT_TRUE(WaitFor([&] { return HasLine("NAT: address roam " + peer->LocalAddr().String()); }));
}

TEST_F(ProxyTest, IdentityMismatchIsNotDeliveredThroughTheEntry) {
  REQUIRE_DISTINCT_LOOPBACK_SOURCES();
  MakeProxy();
  auto peer = Open("127.0.0.13");
  proxy->RegisterPeer(peer->LocalAddr().String(), false, kPeerGUID, "p", false);
  Bytes ping = MakeProbePacket(kProbePing, "99999999-9999-9999-9999-999999999999", GenerateNonce());
  Send(peer, ping, pub);
  auto pong = Recv(peer);  // answered as a probe from an unknown sender
  ASSERT_TRUE(pong);
  EXPECT_TRUE(IsQUICHeader(pong->bytes));
  EXPECT_TRUE(WaitFor([&] { return HasLine("NAT: identity mismatch at " + peer->LocalAddr().String()); }));
  EXPECT_FALSE(Recv(wg, 100));
}

TEST_F(ProxyTest, RegistrationRefreshHintsAndObservation) {
  REQUIRE_DISTINCT_LOOPBACK_SOURCES();
  MakeProxy();
  auto peer = Open("127.0.0.14");
  const std::string ep = peer->LocalAddr().String();
  int p1 = proxy->RegisterPeer(ep, false, kPeerGUID, "p", false);
  int p2 = proxy->RegisterPeer(ep, true, kPeerGUID, "p", false);
  EXPECT_EQ(p1, p2);
  EXPECT_TRUE(proxy->PeerCloaked()[p1]);
  EXPECT_EQ(proxy->PeerEndpoints().size(), 1u);
  EXPECT_EQ(proxy->RegisterPeer("no-such-host.invalid:51820", false, "g2", "x", false), 0);
  EXPECT_TRUE(HasLine("I NAT: resolve no-such-host.invalid:51820: "));

  // Heard at its current address within 120 s: a registration elsewhere keeps the entry.
  Send(peer, WGMessage(4, 64), pub);
  ASSERT_TRUE(Recv(wg));
  clock->Advance(60s);
  auto elsewhere = Open("127.0.0.15");
  EXPECT_EQ(proxy->RegisterPeer(elsewhere->LocalAddr().String(), false, kPeerGUID, "p", false), p1);
  EXPECT_EQ(proxy->GetEndpointByGUID(kPeerGUID), ep);
  EXPECT_EQ(proxy->GetObservedEndpoint(kPeerGUID), ep);
  clock->Advance(61s);
  EXPECT_EQ(proxy->GetObservedEndpoint(kPeerGUID), "");
  EXPECT_EQ(proxy->RegisterPeer(elsewhere->LocalAddr().String(), false, kPeerGUID, "p", false), p1);
  EXPECT_EQ(proxy->GetEndpointByGUID(kPeerGUID), elsewhere->LocalAddr().String());

  // Saved hints bring the loopback port back in a new proxy; a busy hinted port is replaced.
  ProxyState st = proxy->SaveState("node", false);
  ASSERT_EQ(st.peers.size(), 1u);
  EXPECT_EQ(st.peers.begin()->second.localPort, p1);
  proxy->Stop();
  proxy.reset();
  MakeProxy();
  ProxyState bad = st;
  bad.version = 2;
  EXPECT_EQ(proxy->RestorePortHints(&bad, "node", false), 0);
  EXPECT_EQ(proxy->RestorePortHints(&st, "other", false), -1);
  EXPECT_EQ(proxy->RestorePortHints(&st, "node", true), -1);
  EXPECT_EQ(proxy->RestorePortHints(&st, "node", false), 1);
  EXPECT_EQ(proxy->RegisterPeer(ep, false, kPeerGUID, "p", false), p1);

  ProxyState busy;
  auto holder = Open("127.0.0.1");
  busy.peers["127.0.0.16:1"] = PeerEntry{false, holder->LocalAddr().port, "g3", "x"};
  EXPECT_EQ(proxy->RestorePortHints(&busy, "", false), 1);
  int p3 = proxy->RegisterPeer("127.0.0.16:1", false, "g3", "x", false);
  EXPECT_GT(p3, 0);
  EXPECT_NE(p3, holder->LocalAddr().port);
}

TEST_F(ProxyTest, ReconcileRemovesEntriesAbsentFiveTimesEvenAfterRoaming) {
  MakeProxy();
  auto peer = Open("127.0.0.17");
  auto moved = Open("127.0.0.18");
  const std::string key = peer->LocalAddr().String();
  int port = proxy->RegisterPeer(key, false, kPeerGUID, "p", false);
  EXPECT_EQ(proxy->RoamPeer(kPeerGUID, moved->LocalAddr().String()), port);
  EXPECT_EQ(proxy->GetEndpointByGUID(kPeerGUID), moved->LocalAddr().String());
  proxy->Reconcile({{key, 0}});
  for (int i = 0; i < 4; ++i) {
    proxy->Reconcile({});
    EXPECT_EQ(proxy->GetLocalPortByGUID(kPeerGUID), port) << "absent " << i + 1;
  }
  proxy->Reconcile({});
  EXPECT_EQ(proxy->GetLocalPortByGUID(kPeerGUID), 0);
  EXPECT_TRUE(proxy->PeerEndpoints().empty());
  EXPECT_TRUE(HasLine("reconcile: unregistered " + key + " (absent 5 cycles)"));
  // Registered again in between, the count starts over.
  proxy->RegisterPeer(key, false, kPeerGUID, "p", false);
  proxy->Reconcile({{key, 0}});
  for (int i = 0; i < 3; ++i) proxy->Reconcile({});
  proxy->Reconcile({{key, 0}});
  for (int i = 0; i < 4; ++i) proxy->Reconcile({});
  EXPECT_NE(proxy->GetLocalPortByGUID(kPeerGUID), 0);
}

TEST_F(ProxyTest, CorrelationAdoptsAutomaticEntryUnlessStatic) {
  MakeProxy();
  auto old = Open("127.0.0.19");
  auto fresh = Open("127.0.0.20");
  int oldPort = proxy->RegisterPeer(old->LocalAddr().String(), false, kPeerGUID, "p", true);
  proxy->UpdatePeerCandidates(kPeerGUID, {"10.0.0.1:51820"});
  Send(fresh, WGMessage(4, 64), pub);
  auto in = Recv(wg);
  ASSERT_TRUE(in);
  int autoPort = in->from.port;
  proxy->CorrelateAuto({PeerIdentity{"pk", kPeerGUID, "p", false, autoPort}});
  EXPECT_EQ(proxy->GetLocalPortByGUID(kPeerGUID), oldPort) << "static endpoint: unchanged";
  proxy->RegisterPeer(old->LocalAddr().String(), false, kPeerGUID, "p", false);
  proxy->CorrelateAuto({PeerIdentity{"pk", kPeerGUID, "p", false, autoPort}});
  EXPECT_EQ(proxy->GetLocalPortByGUID(kPeerGUID), autoPort);
  EXPECT_EQ(proxy->GetPeerCandidates(kPeerGUID).second, std::vector<std::string>{"10.0.0.1:51820"});
  EXPECT_EQ(proxy->GetPromotionStats().second, 1);
  EXPECT_FALSE(proxy->HasPeer(old->LocalAddr().String()));
  // The adopted entry carries the peer's traffic; the old loopback port is gone.
  Send(wg, WGMessage(4, 80), UdpAddr::Loopback(static_cast<std::uint16_t>(autoPort)));
  EXPECT_TRUE(Recv(fresh));
  Send(wg, WGMessage(4, 80), UdpAddr::Loopback(static_cast<std::uint16_t>(oldPort)));
  EXPECT_FALSE(Recv(old, 200));
}

TEST_F(ProxyTest, HandshakeStallCountsAndClears) {
  REQUIRE_DISTINCT_LOOPBACK_SOURCES();
  MakeProxy();
  auto peer = Open("127.0.0.21");
  int port = proxy->RegisterPeer(peer->LocalAddr().String(), false, kPeerGUID, "p", false);
  const UdpAddr lo = UdpAddr::Loopback(static_cast<std::uint16_t>(port));
  auto t0 = clock->Now();
  for (int i = 0; i < 3; ++i) {
    Send(wg, WGMessage(1, 148), lo);
    ASSERT_TRUE(Recv(peer));
    clock->Advance(5s);
  }
  auto [n, since] = proxy->HandshakeStall(kPeerGUID);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(since, t0);
  Send(peer, WGMessage(4, 64), pub);
  ASSERT_TRUE(Recv(wg));
  // The count is cleared right after the write to WireGuard.
  EXPECT_TRUE(WaitFor([&] { return proxy->HandshakeStall(kPeerGUID).first == 0; }));
  EXPECT_EQ(proxy->HandshakeStall("unknown").first, 0);
}

TEST_F(ProxyTest, QueriesReportEntries) {
  REQUIRE_DISTINCT_LOOPBACK_SOURCES();
  MakeProxy();
  auto peer = Open("127.0.0.22");
  int port = proxy->RegisterPeer(peer->LocalAddr().String(), true, kPeerGUID, "p", false);
  Send(peer, WGMessage(4, 64), pub);
  ASSERT_TRUE(Recv(wg));
  clock->Advance(61700ms);
  auto infos = proxy->PeerInfoMap();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].localPort, port);
  EXPECT_EQ(infos[0].lastSeen, "1m1s");
  EXPECT_EQ(infos[0].observed, peer->LocalAddr().String());
  EXPECT_EQ(infos[0].observedAge, "1m1s");
  EXPECT_TRUE(infos[0].registered);
  proxy->ClearObservedEndpoint(kPeerGUID);
  EXPECT_EQ(proxy->GetObservedEndpoint(kPeerGUID), "");
  EXPECT_EQ(proxy->PeerInfoMap()[0].observed, peer->LocalAddr().String());
  EXPECT_EQ(proxy->GetDiscoveredEndpoints()[kPeerGUID], peer->LocalAddr().String());
  EXPECT_EQ(proxy->GetLocalPortByRemoteEndpoint("127.0.0.22", peer->LocalAddr().port), port);
  EXPECT_EQ(proxy->RoamPeer("nobody", "1.2.3.4:5"), 0);
  EXPECT_EQ(DurationText(400ms), "0s");
  EXPECT_EQ(DurationText(std::chrono::hours(2) + 5s), "2h0m5s");
}

TEST_F(ProxyTest, RebindKeepsTheOldSocketWhenTheNewOneFails) {
  MakeProxy();
  auto peer = Open("127.0.0.23");
  int port = proxy->RegisterPeer(peer->LocalAddr().String(), false, kPeerGUID, "p", false);
  ASSERT_TRUE(proxy->RebindPublicSocket().ok());
  EXPECT_EQ(proxy->Addr()->port, pub.port);
  Send(peer, WGMessage(4, 64), pub);
  ASSERT_TRUE(Recv(wg)) << "the read loop follows the new socket";

  proxy->SetListenFuncForTest([](const std::string&) -> common::Result<std::shared_ptr<UdpSocket>> {
    return common::Error("no sockets today");
  });
  auto st = proxy->RebindPublicSocket();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.Message().find("rebind 0.0.0.0:" + std::to_string(pub.port) + ": no sockets today"), std::string::npos);
  Send(peer, WGMessage(4, 64), pub);
  EXPECT_TRUE(Recv(wg));
  Send(wg, WGMessage(4, 64), UdpAddr::Loopback(static_cast<std::uint16_t>(port)));
  EXPECT_TRUE(Recv(peer));
}

std::shared_ptr<UdpSocket> OpenInRange(int lo, int hi) {
  for (int p = lo; p <= hi; ++p)
    if (auto s = UdpSocket::Listen("127.0.0.1:" + std::to_string(p)); s.ok()) return *s;
  return nullptr;
}

TEST_F(ProxyTest, RebindPublicPortWantsAPortAbove49151) {
  MakeProxy();
  auto peer = Open("127.0.0.24");
  int port = proxy->RegisterPeer(peer->LocalAddr().String(), false, kPeerGUID, "p", false);
  Send(wg, WGMessage(1, 148), UdpAddr::Loopback(static_cast<std::uint16_t>(port)));
  ASSERT_TRUE(Recv(peer));
  ASSERT_EQ(proxy->HandshakeStall(kPeerGUID).first, 1);

  int calls = 0;
  proxy->SetListenFuncForTest([&](const std::string&) -> common::Result<std::shared_ptr<UdpSocket>> {
    ++calls;
    return OpenInRange(40000, 49151);
  });
  auto fail = proxy->RebindPublicPort();
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().Message(), "re-port: no port above 49151 in 5 tries");
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(proxy->HandshakeStall(kPeerGUID).first, 1);
  Send(peer, WGMessage(4, 64), pub);
  ASSERT_TRUE(Recv(wg)) << "old socket still in use";
  Send(wg, WGMessage(1, 148), UdpAddr::Loopback(static_cast<std::uint16_t>(port)));
  ASSERT_TRUE(Recv(peer));

  calls = 0;
  proxy->SetListenFuncForTest([&](const std::string&) -> common::Result<std::shared_ptr<UdpSocket>> {
    return ++calls == 1 ? OpenInRange(40000, 49151) : OpenInRange(49152, 65535);
  });
  auto ok = proxy->RebindPublicPort();
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_GE(*ok, 49152);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(proxy->HandshakeStall(kPeerGUID).first, 0);
  Send(peer, WGMessage(4, 64), UdpAddr::Loopback(static_cast<std::uint16_t>(*ok)));
  EXPECT_TRUE(Recv(wg)) << "read loop moved to the new port";
  Send(wg, WGMessage(4, 64), UdpAddr::Loopback(static_cast<std::uint16_t>(port)));
  auto out = Recv(peer);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->from.port, *ok);
}

TEST_F(ProxyTest, StopTwiceAndUpdateWGAddr) {
  MakeProxy();
  auto wg2 = Open();
  auto peer = Open("127.0.0.25");
  proxy->RegisterPeer(peer->LocalAddr().String(), false, kPeerGUID, "p", false);
  proxy->UpdateWGAddr(wg2->LocalAddr().port);
  Send(peer, WGMessage(4, 64), pub);
  EXPECT_TRUE(Recv(wg2));
  EXPECT_FALSE(Recv(wg, 100));
  proxy->Stop();
  proxy->Stop();
}

TEST_F(ProxyTest, PeriodicInitialsGoToCloakedEntriesOnly) {
  MakeProxy();
  auto cloaked = Open("127.0.0.26");
  auto plain = Open("127.0.0.27");
  proxy->RegisterPeer(cloaked->LocalAddr().String(), true, kPeerGUID, "c", false);
  proxy->RegisterPeer(plain->LocalAddr().String(), false, "bbbbbbbb-0000-0000-0000-000000000000", "p", false);
  auto before = proxy->TickerRoundsForTest();
  clock->Advance(119s);
  EXPECT_FALSE(Recv(cloaked, 100)) << "never before 120 s";
  EXPECT_EQ(proxy->TickerRoundsForTest(), before);
  clock->Advance(120s);  // 239 s: the first round falls in 120-239 s
  EXPECT_EQ(proxy->TickerRoundsForTest(), before + 1);
  auto got = Recv(cloaked);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes.size(), 1200u);
  EXPECT_EQ(ExtractGUIDFromPacket(got->bytes), kSelfGUID);
  EXPECT_FALSE(Recv(plain, 100));
  EXPECT_TRUE(HasLine("Proxy: periodic QUIC Initial to 1 peers: [c]"));
}

}  // namespace
}  // namespace lumarest::connproxy
