#include "pkg/connproxy/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pkg/connproxy/transform.h"

namespace lumarest::connproxy {
namespace {

constexpr const char* kGUID = "0123abcd-4567-89ef-ABCD-0123456789ef";
constexpr const char* kGUIDNoDash = "0123abcd456789efABCD0123456789ef";

Nonce TestNonce() {
  Nonce n;
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(0xA0 + i);
  return n;
}

Bytes WGMessage(std::uint8_t type, std::size_t len) {
  Bytes b(len);
  for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  b[0] = type;
  b[1] = b[2] = b[3] = 0;
  return b;
}

std::string At(const Bytes& b, std::size_t off, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data() + off), n);
}

TEST(ProbePacketTest, ExactLayoutAndGUIDParsing) {
  Bytes p = MakeProbePacket(kProbePong, kGUID, TestNonce());
  ASSERT_EQ(p.size(), 52u);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[1], 2);
  EXPECT_EQ(p[2], 0);
  EXPECT_EQ(p[3], 0);
  EXPECT_EQ(std::memcmp(p.data() + 4, TestNonce().data(), 16), 0);
  EXPECT_EQ(At(p, 20, 32), kGUIDNoDash);
  EXPECT_EQ(ParseProbeNonce(p), TestNonce());

  struct Case {
    std::string field;
    std::string want;
  } cases[] = {
      {kGUIDNoDash, kGUID},   // 32 characters get their dashes back, case kept
      {"abc", "abc"},         // shorter texts come back as they are
      {"", ""},               // an all-zero field
      {"0123abcd456789efABCD0123456789ef-extra", kGUID},  // cut to 32 in the packet
  };
  for (const auto& c : cases) {
    Bytes q = MakeProbePacket(kProbePing, c.field, TestNonce());
    EXPECT_EQ(ParseProbeGUID(q), c.want) << c.field;
  }
}

TEST(ProbePacketTest, RawPingCarriesReceiverGUID) {
  Bytes ping = MakeProbePacket(kProbePing, kGUID, TestNonce());
  Bytes raw = MakeRawProbe(ping, "ffffeeee-dddd-cccc-bbbb-aaaa99998888");
  ASSERT_EQ(raw.size(), 84u);
  EXPECT_EQ(std::memcmp(raw.data(), ping.data(), 52), 0);
  EXPECT_EQ(At(raw, 52, 32), "ffffeeeeddddccccbbbbaaaa99998888");
  Bytes unknown = MakeRawProbe(ping, "");
  EXPECT_EQ(std::count(unknown.begin() + 52, unknown.end(), 0), 32);
}

TEST(MaskTest, DerivationAndConstants) {
  // FIPS 180-2 example.
  auto d = Sha256("abc", 3);
  const std::uint8_t want[4] = {0xba, 0x78, 0x16, 0xbf};
  EXPECT_EQ(std::memcmp(d.data(), want, 4), 0);
  EXPECT_EQ(Sha256("", 0)[0], 0xe3);
  auto t = NewXORTransform(48, "abc");
  EXPECT_EQ(std::memcmp(t->Mask().data(), want, 4), 0);
  EXPECT_EQ(t->MaxPad(), 48);
  EXPECT_EQ(NewXORTransform(0, "abc")->MaxPad(), 2);
  EXPECT_EQ(NewXORTransform(48, "")->Mask(), kDefaultMask);
  // A masked type byte must never look like a probe (0) or plain WireGuard (1-4).
  for (auto mask : {NewXORTransform(48, kSharedMaskKey)->Mask(), kDefaultMask}) {
    for (std::uint8_t type = 1; type <= 4; ++type) {
      std::uint8_t m = type ^ mask[0];
      EXPECT_GT(m, 4) << int(type);
      EXPECT_LT(m, 0x40) << "masked messages stay in the 00 family";
    }
    EXPECT_FALSE(mask[1] == 0 && mask[2] == 0 && mask[3] == 0);
  }
}

TEST(MaskTest, WrapUnwrapByMessageShape) {
  auto t = NewXORTransform(kAgentMaxPad, kSharedMaskKey);
  struct Case {
    std::uint8_t type;
    std::size_t len;
    bool padded;
  } cases[] = {{1, 148, true}, {2, 92, true}, {3, 64, true}, {4, 32, true},
               {4, 33, false}, {4, 1400, false}, {4, 48, false}};
  for (const auto& c : cases) {
    for (int round = 0; round < 50; ++round) {
      Bytes orig = WGMessage(c.type, c.len);
      if (c.len == 48) orig[32] = 0;  // not a padding look-alike
      Bytes buf = orig;
      buf.resize(c.len + 64);
      auto w = t->Wrap(buf.data(), c.len, buf.size());
      ASSERT_TRUE(w.ok());
      for (int i = 0; i < 4; ++i) EXPECT_EQ(buf[i], orig[i] ^ t->Mask()[i]);
      EXPECT_EQ(std::memcmp(buf.data() + 4, orig.data() + 4, c.len - 4), 0);
      if (c.padded) {
        ASSERT_GE(*w, c.len + 2);
        ASSERT_LE(*w, c.len + 48);
        EXPECT_EQ(buf[c.len], *w - c.len) << "first padding byte holds the count";
      } else {
        EXPECT_EQ(*w, c.len);
      }
      EXPECT_FALSE(IsWireGuard({buf.data(), *w}));
      auto u = t->Unwrap(buf.data(), *w);
      ASSERT_TRUE(u.ok());
      ASSERT_EQ(*u, c.len) << int(c.type) << "/" << c.len;
      EXPECT_EQ(std::memcmp(buf.data(), orig.data(), c.len), 0);
    }
  }
}

TEST(MaskTest, ShortBuffersPassAndPaddingLookalikesAreCut) {
  auto t = NewXORTransform(48, "k");
  std::uint8_t three[3] = {1, 0, 0};
  EXPECT_EQ(*t->Wrap(three, 3, 3), 3u);
  EXPECT_EQ(three[0], 1);
  EXPECT_EQ(*t->Unwrap(three, 3), 3u);
  // Peers cut padding by this rule, so a transport message of 32 + p bytes whose byte 32 is p
  // is cut to 32 (WireGuard then drops it); peers rely on this rule.
  for (std::size_t len : {34u, 48u, 64u, 80u}) {
    Bytes m = WGMessage(4, len);
    m[32] = static_cast<std::uint8_t>(len - 32);
    auto w = t->Wrap(m.data(), len, len);
    ASSERT_EQ(*w, len);
    EXPECT_EQ(*t->Unwrap(m.data(), len), 32u) << len;
  }
  // A padded message whose padding does not add up keeps its full length.
  Bytes hs = WGMessage(1, 160);
  hs[148] = 5;
  auto w = t->Wrap(hs.data(), 160, 160);
  EXPECT_EQ(*t->Unwrap(hs.data(), *w), 160u);
}

TEST(QUICShapeTest, ShortHeader) {
  ConnID cid = {1, 2, 3, 4, 5, 6, 7, 8};
  Bytes probe = MakeProbePacket(kProbeOkay, kGUID, TestNonce());
  Bytes b = PrependQUICHeader(probe, &cid);
  ASSERT_EQ(b.size(), 62u);
  EXPECT_EQ(b[0] & 0xC0, 0x40);
  EXPECT_EQ(std::memcmp(b.data() + 1, cid.data(), 8), 0);
  EXPECT_TRUE(IsQUICHeader(b));
  EXPECT_TRUE(IsProbeBehindHeader(b));
  auto body = StripQUICHeader(b);
  ASSERT_EQ(body.size(), 52u);
  EXPECT_EQ(ParseProbeGUID(body), kGUID);
  Bytes tooShort = PrependQUICHeader(Bytes(3, 9), nullptr);
  EXPECT_FALSE(IsQUICHeader(tooShort));
  Bytes data = PrependQUICHeader(WGMessage(4, 100), nullptr);
  EXPECT_FALSE(IsProbeBehindHeader(data));
}

TEST(QUICShapeTest, InitialVariantsExactBytes) {
  ConnID d = {0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7};
  ConnID s = {0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57};
  auto checkHeader = [&](const Bytes& b, const ConnID* dc, const ConnID* sc) {
    ASSERT_EQ(b.size(), 1200u);
    const std::uint8_t fixed[] = {0xC0, 0, 0, 0, 1, 8};
    EXPECT_EQ(std::memcmp(b.data(), fixed, 6), 0);
    if (dc) {
      EXPECT_EQ(std::memcmp(b.data() + 6, dc->data(), 8), 0);
    }
    EXPECT_EQ(b[14], 8);
    if (sc) {
      EXPECT_EQ(std::memcmp(b.data() + 15, sc->data(), 8), 0);
    }
    EXPECT_EQ(b[23], 0);
    EXPECT_EQ(b[24], 0x44);
    EXPECT_EQ(b[25], 0x96);
    EXPECT_EQ(b[26], 0);
    EXPECT_TRUE(IsQUICLongHeader(b));
    EXPECT_TRUE(IsValidQUICInitial(b));
  };

  Bytes id = MakeQUICInitialWithGUID(kGUID, "ffffeeee-dddd-cccc-bbbb-aaaa99998888", &d, &s);
  checkHeader(id, &d, &s);
  EXPECT_EQ(At(id, 100, 4), "LPRB");
  EXPECT_EQ(std::count(id.begin() + 104, id.begin() + 124, 0), 20);
  EXPECT_EQ(At(id, 124, 32), kGUIDNoDash);
  EXPECT_EQ(At(id, 156, 32), "ffffeeeeddddccccbbbbaaaa99998888");
  EXPECT_EQ(ExtractGUIDFromPacket(id), kGUID);
  EXPECT_EQ(InitialSourceCID(id), s);

  Bytes anon = MakeQUICInitialWithGUID("", "", nullptr, nullptr);
  checkHeader(anon, nullptr, nullptr);
  EXPECT_FALSE(ExtractProbeFromInitial(anon) && At(anon, 100, 4) == "LPRB");

  Bytes ping = MakeProbePacket(kProbePing, kGUID, TestNonce());
  Bytes pi = MakeQUICInitialWithProbe(ping);
  checkHeader(pi, nullptr, nullptr);
  auto got = ExtractProbeFromInitial(pi);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::memcmp(got->data(), ping.data(), 52), 0);
  EXPECT_EQ(ExtractGUIDFromPacket(pi), kGUID);

  auto t = NewXORTransform(48, kSharedMaskKey);
  Bytes hs = WGMessage(1, 148);
  Bytes orig = hs;
  hs.resize(200);
  std::size_t m = *t->Wrap(hs.data(), 148, hs.size());
  Bytes wg = MakeQUICInitialWithWGData({hs.data(), m}, kGUID, "", &d, &s);
  checkHeader(wg, &d, &s);
  EXPECT_EQ(At(wg, 100, 4), "LPRB");
  EXPECT_EQ(At(wg, 600, 4), "LWGD");
  EXPECT_EQ((std::size_t(wg[604]) << 8) | wg[605], m);
  auto carried = ExtractWGDataFromInitial(wg);
  ASSERT_TRUE(carried);
  ASSERT_EQ(carried->size(), m);
  auto back = t->Unwrap(carried->data(), carried->size());
  ASSERT_EQ(*back, 148u) << "the initiation restores to 148 bytes";
  EXPECT_EQ(std::memcmp(carried->data(), orig.data(), 148), 0);

  Bytes big(595, 1);
  Bytes noData = MakeQUICInitialWithWGData(big, kGUID, "", &d, &s);
  EXPECT_NE(At(noData, 600, 4), "LWGD");
  EXPECT_EQ(At(noData, 100, 4), "LPRB");
  EXPECT_FALSE(ExtractWGDataFromInitial(noData));
  Bytes fits(594, 1);
  Bytes withFit = MakeQUICInitialWithWGData(fits, kGUID, "", nullptr, nullptr);
  EXPECT_TRUE(ExtractWGDataFromInitial(withFit));
}

TEST(QUICShapeTest, RecognitionEdges) {
  Bytes ok = MakeQUICInitial(nullptr, nullptr);
  Bytes short1199(ok.begin(), ok.end() - 1);
  EXPECT_TRUE(IsQUICLongHeader(short1199));
  EXPECT_FALSE(IsValidQUICInitial(short1199));
  Bytes v2 = ok;
  v2[4] = 2;
  EXPECT_FALSE(IsValidQUICInitial(v2));

  // The "LWGD" length must be non-zero and fit in the datagram.
  Bytes z = MakeQUICInitialWithWGData(Bytes(10, 1), "", "", nullptr, nullptr);
  z[604] = 0;
  z[605] = 0;
  EXPECT_FALSE(ExtractWGDataFromInitial(z));
  z[604] = 0x02;
  z[605] = 0x53;  // 595: 606 + 595 > 1200
  EXPECT_FALSE(ExtractWGDataFromInitial(z));

  struct Case {
    Bytes b;
    bool wg, probe, shortHdr, longHdr;
  } cases[] = {
      {WGMessage(1, 148), true, false, false, false},
      {WGMessage(4, 32), true, false, false, false},
      {Bytes{1, 0, 0}, false, false, false, false},
      {Bytes{5, 0, 0, 0}, false, false, false, false},
      {MakeProbePacket(1, kGUID, TestNonce()), false, true, false, false},
      {Bytes(51, 0), false, false, false, false},
      {PrependQUICHeader(Bytes(4, 0x33), nullptr), false, false, true, false},
      {ok, false, false, false, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(IsWireGuard(c.b), c.wg) << i;
    EXPECT_EQ(IsProbe(c.b), c.probe) << i;
    EXPECT_EQ(IsQUICHeader(c.b), c.shortHdr) << i;
    EXPECT_EQ(IsQUICLongHeader(c.b), c.longHdr) << i;
  }
  // Only a raw probe's own GUID counts, not one behind a short header.
  EXPECT_EQ(ExtractGUIDFromPacket(PrependQUICHeader(MakeProbePacket(1, kGUID, TestNonce()), nullptr)), "");
  EXPECT_EQ(ExtractGUIDFromPacket(MakeProbePacket(1, kGUID, TestNonce())), kGUID);
  Bytes type9 = MakeProbePacket(9, kGUID, TestNonce());
  EXPECT_EQ(ExtractGUIDFromPacket(type9), "");
}

}  // namespace
}  // namespace lumarest::connproxy
