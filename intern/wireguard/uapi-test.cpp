#include "intern/wireguard/uapi.h"

#include <gtest/gtest.h>

namespace lumarest::wireguard {
namespace {

Key Fill(std::uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

TEST(UapiTest, SetRequestSendsOnlyTrueFlagsAndUpdateOnlyRightAfterTheKey) {
  DeviceChange c;
  c.PrivateKey = Fill(0x11);
  c.ListenPort = 51820;
  PeerChange a;
  a.PublicKey = Fill(0xab);
  a.UpdateOnly = true;
  a.Endpoint = UdpEndpoint::Parse("10.0.0.2:51820");
  a.PersistentKeepalive = std::chrono::seconds(0);
  a.ReplaceAllowedIPs = true;
  a.AllowedIPs = ParseIPList("10.64.0.5,10.64.0.0/18");
  PeerChange b;
  b.PublicKey = Fill(0x01);
  b.Remove = true;
  PeerChange plain;
  plain.PublicKey = Fill(0x02);
  c.Peers = {a, b, plain};
  auto req = EncodeSetRequest(c);
  ASSERT_TRUE(req.ok());
  const std::string h11(64, '1'), hab = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "ab";
    return s;
  }();
  std::string h01, h02;
  for (int i = 0; i < 32; ++i) h01 += "01", h02 += "02";
  EXPECT_EQ(*req, "set=1\nprivate_key=" + h11 + "\nlisten_port=51820\npublic_key=" + hab +
                      "\nupdate_only=true\nendpoint=10.0.0.2:51820\npersistent_keepalive_interval=0\n"
                      "replace_allowed_ips=true\nallowed_ip=10.64.0.5/32\nallowed_ip=10.64.0.0/18\npublic_key=" +
                      h01 + "\nremove=true\npublic_key=" + h02 + "\n\n");
}

TEST(UapiTest, ChangesTheDeviceWouldRefuseHalfWayAreRejectedWhole) {
  DeviceChange port;
  port.ListenPort = 70000;
  PeerChange noKey;
  DeviceChange missingKey;
  missingKey.Peers = {noKey};
  PeerChange ka;
  ka.PublicKey = Fill(3);
  ka.PersistentKeepalive = std::chrono::seconds(70000);
  DeviceChange keepalive;
  keepalive.Peers = {ka};
  for (const auto* c : {&port, &missingKey, &keepalive}) {
    auto r = EncodeSetRequest(*c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Kind(), common::ErrorKind::kInvalid);
  }
}

TEST(UapiTest, GetAnswerGivesDerivedPublicKeyPeersAndHandshakes) {
  Key priv = Fill(0x40);
  std::string hpriv;
  for (int i = 0; i < 32; ++i) hpriv += "40";
  std::string hp1(64, 'c'), hp2(64, 'd'), zero(64, '0');
  std::string text = "private_key=" + hpriv + "\nlisten_port=51820\npublic_key=" + hp1 + "\npreshared_key=" + zero +
                     "\nprotocol_version=1\nendpoint=10.99.1.2:51820\nlast_handshake_time_sec=1700000000\n"
                     "last_handshake_time_nsec=500\ntx_bytes=92\nrx_bytes=148\npersistent_keepalive_interval=25\n"
                     "allowed_ip=10.64.0.2/32\nallowed_ip=10.64.0.0/18\npublic_key=" + hp2 +
                     "\npreshared_key=" + zero + "\nprotocol_version=1\nlast_handshake_time_sec=0\n"
                     "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\nerrno=0\n\n";
  auto d = ParseGetResponse(text);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->PrivateKey, priv);
  EXPECT_EQ(d->PublicKey, crypto::X25519Base(priv));
  EXPECT_EQ(d->ListenPort, 51820);
  ASSERT_EQ(d->Peers.size(), 2u);
  const auto& p = d->Peers[0];
  EXPECT_EQ(p.Endpoint->String(), "10.99.1.2:51820");
  EXPECT_EQ(p.LastHandshakeTime.time_since_epoch(), std::chrono::seconds(1700000000) + std::chrono::nanoseconds(500));
  EXPECT_EQ(p.PersistentKeepaliveInterval, std::chrono::seconds(25));
  EXPECT_EQ(p.TransmitBytes, 92);
  EXPECT_EQ(p.ReceiveBytes, 148);
  EXPECT_EQ(FormatIPNets(p.AllowedIPs), "[10.64.0.2/32, 10.64.0.0/18]");
  EXPECT_EQ(d->Peers[1].LastHandshakeTime, common::TimePoint{});
  EXPECT_FALSE(d->Peers[1].Endpoint.has_value());

  // The device's own fields alone: the same keys and port, no peers read.
  auto own = ParseGetResponse(text, false);
  ASSERT_TRUE(own.ok()) << own.error().Message();
  EXPECT_EQ(own->PublicKey, d->PublicKey);
  EXPECT_EQ(own->ListenPort, 51820);
  EXPECT_TRUE(own->Peers.empty());
  // Past the first peer the answer still has to end in errno, and a failing errno still fails.
  const auto head = text.substr(0, text.find("errno="));
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {head, false},
      {head + "errno=-5\n\n", false},
      {head + "xerrno=0\n\n", false},
      {head + "errno=0\n\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseGetResponse(c.text, false).ok(), c.ok) << c.text.substr(c.text.size() - 12);
}

TEST(UapiTest, ErrnoAndTruncatedAnswersAreFailures) {
  EXPECT_FALSE(ParseGetResponse("errno=-22\n\n").ok());
  EXPECT_FALSE(ParseGetResponse("listen_port=1\n").ok());
  EXPECT_FALSE(ParseGetResponse("listen_port=x\nerrno=0\n\n").ok());
  EXPECT_TRUE(ParseSetResponse("errno=0\n\n").ok());
  auto st = ParseSetResponse("errno=-98\n\n");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.Message().find("-98"), std::string::npos);
  EXPECT_FALSE(ParseSetResponse("").ok());
}

// An answer gathered from reads split anywhere: whole, it is kept as sent; with the peers dropped,
// the device's fields and the errno line remain, and the parse gives the same device.
TEST(UapiTest, AnswersAreGatheredWhereverTheReadsSplitThem) {
  const std::string fields = "listen_port=51820\nfwmark=0\n";
  const std::string peers =
      "public_key=" + std::string(64, '1') + "\nallowed_ip=10.1.0.2/32\nendpoint=192.0.2.1:51820\n" +
      "public_key=" + std::string(64, '2') + "\nallowed_ip=10.1.0.3/32\n";
  struct Case {
    std::string text;
    std::string dropped;  // what an interface read keeps
  } cases[] = {
      {fields + peers + "errno=0\n\n", fields + "errno=0\n\n"},
      {fields + peers + "errno=-13\n\n", fields + "errno=-13\n\n"},
      {fields + "errno=0\n\n", fields + "errno=0\n\n"},  // no peers
      {"errno=0\n\n", "errno=0\n\n"},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1000}}) {
      for (std::size_t first = 0; first <= c.text.size(); ++first) {
        SCOPED_TRACE(::testing::Message() << c.text << " split at " << first << " then every " << step);
        AnswerReader whole(false, 1 << 20), dropping(true, 1 << 20);
        bool wholeDone = false, droppingDone = false;
        for (std::size_t at = 0; at < c.text.size();) {
          const std::size_t n = at == 0 && first > 0 ? first : std::min(step, c.text.size() - at);
          auto bytes = std::string_view(c.text).substr(at, n);
          at += n;
          ASSERT_FALSE(wholeDone || droppingDone) << "done before the last byte";
          auto w = whole.Take(bytes), d = dropping.Take(bytes);
          ASSERT_TRUE(w.ok() && d.ok());
          wholeDone = *w;
          droppingDone = *d;
        }
        EXPECT_TRUE(wholeDone && droppingDone);
        EXPECT_EQ(whole.Text(), c.text);
        EXPECT_EQ(dropping.Text(), c.dropped);
        auto a = ParseGetResponse(whole.Text(), false), b = ParseGetResponse(dropping.Text(), false);
        ASSERT_EQ(a.ok(), b.ok());
        if (a.ok()) {
          EXPECT_EQ(a->ListenPort, b->ListenPort);
        }
      }
    }
  }
  // The limit counts what was dropped too.
  AnswerReader dropping(true, 100);
  ASSERT_TRUE(dropping.Take(fields + peers.substr(0, 60)).ok());
  auto over = dropping.Take(std::string(100, 'a'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Kind(), common::ErrorKind::kInvalid);
}

}  // namespace
}  // namespace lumarest::wireguard
