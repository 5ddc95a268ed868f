#include "intern/netwk/ws-frame.h"

#include <gtest/gtest.h>

namespace lumarest::netwk {
namespace {

std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

const std::array<std::uint8_t, 4> kMask{0x37, 0xfa, 0x21, 0x3d};

TEST(WsFrame, DigestsAndAcceptKey) {
  EXPECT_EQ(Hex(Sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Hex(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Two blocks: the length no longer fits after the padding of the first.
  EXPECT_EQ(Hex(Sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(WsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const auto key = NewWsKey();
  EXPECT_EQ(key.size(), 24u);
  EXPECT_NE(key, NewWsKey());
}

TEST(WsFrame, Utf8) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"plain", true},           {"\xc3\xa9t\xc3\xa9", true},   {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},           {"\xc0\xaf", false},           {"\xed\xa0\x80", false},  // overlong, surrogate
      {"\xf4\x90\x80\x80", false}, {"\xff", false},            {"a\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << Hex(c.text);
}

TEST(WsFrame, Urls) {
  auto u = SplitWsUrl("wss://relay.example.invalid/t");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "wss");
  EXPECT_EQ(u->port, "443");
  EXPECT_EQ(u->target, "/t");
  EXPECT_EQ(WsHostField(*u), "relay.example.invalid");
  u = SplitWsUrl("WS://127.0.0.1:8080");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "ws");
  EXPECT_EQ(u->target, "/");
  EXPECT_EQ(WsHostField(*u), "127.0.0.1:8080");
  for (const char* bad : {"https://x/", "ws:///path", "wss://a b/", "ws://h:x/"})
    EXPECT_TRUE(SplitWsUrl(bad).error().Is(common::ErrorKind::kInvalid)) << bad;
}

TEST(WsFrame, Heads) {
  const std::string good =
      "GET /t?x=1 HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: https://a\r\n\r\n";
  auto end = FindHeadEnd(good + "extra", 8192);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, good.size());
  EXPECT_EQ(*FindHeadEnd(good.substr(0, good.size() - 1), 8192), 0u);
  // The end must lie within the limit.
  EXPECT_TRUE(FindHeadEnd(good, good.size() - 1).error().Is(common::ErrorKind::kInvalid));
  EXPECT_TRUE(FindHeadEnd(good, good.size()).ok());

  auto head = ParseRequestHead(good);
  ASSERT_TRUE(head.ok()) << head.error().Message();
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "/t?x=1");
  EXPECT_EQ(head->Header("origin"), "https://a");
  EXPECT_TRUE(head->HasToken("connection", "upgrade"));
  auto verdict = CheckWsUpgradeRequest(*head);
  EXPECT_FALSE(verdict.refusal);
  EXPECT_EQ(verdict.key, "dGhlIHNhbXBsZSBub25jZQ==");

  for (const char* bad : {"GET / HTTP/1.1\nHost: a\r\n\r\n", "GET / HTTP/1.1\r\nHost a\r\n\r\n",
                          "GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n", "GET /  HTTP/1.1\r\n\r\n",
                          "GET / HTTP/2\r\n\r\n", "\r\n\r\n", "GET / HTTP/1.1\r\nBad Name: a\r\n\r\n"})
    EXPECT_FALSE(ParseRequestHead(bad).ok()) << bad;

  struct Case {
    std::string from, to;
    int status;
  } refusals[] = {
      {"GET ", "POST ", 400},
      {"Upgrade: websocket", "Upgrade: h2c", 400},
      {"keep-alive, Upgrade", "keep-alive", 400},
      {"Version: 13", "Version: 8", 426},
      {"dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZSBub25jZQ", 400},
      {"dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZSBub25jZR==", 400},  // stray low bits
      {"Host: relay\r\n", "", 400},
  };
  for (const auto& c : refusals) {
    std::string text = good;
    text.replace(text.find(c.from), c.from.size(), c.to);
    auto h = ParseRequestHead(text);
    ASSERT_TRUE(h.ok()) << text;
    auto v = CheckWsUpgradeRequest(*h);
    ASSERT_TRUE(v.refusal) << text;
    EXPECT_EQ(v.refusal->status, c.status) << text;
  }
}

TEST(WsFrame, UpgradeResponses) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  auto check = [&](const std::string& text) {
    auto end = FindHeadEnd(text, 8192);
    if (!end.ok() || *end == 0) return common::Status(common::Error("no head"));
    auto h = ParseResponseHead(std::string_view(text).substr(0, *end));
    if (!h.ok()) return common::Status(h.error());
    return CheckWsUpgradeResponse(*h, key);
  };
  EXPECT_TRUE(check(WsUpgradeResponseText(key)).ok());
  auto denied = check(HttpRefusalText(403, "forbidden"));
  ASSERT_FALSE(denied.ok());
  EXPECT_TRUE(denied.error().Is(common::ErrorKind::kDenied));
  auto busy = check(HttpRefusalText(503, "busy"));
  EXPECT_EQ(busy.Message(), "unexpected status 503");
  EXPECT_TRUE(busy.error().Is(common::ErrorKind::kOther));
  EXPECT_FALSE(check(WsUpgradeResponseText("AAAAAAAAAAAAAAAAAAAAAA==")).ok());
  std::string withExtension = WsUpgradeResponseText(key);
  withExtension.insert(withExtension.size() - 2, "Sec-WebSocket-Extensions: permessage-deflate\r\n");
  EXPECT_FALSE(check(withExtension).ok());
  EXPECT_FALSE(check("HTTP/1.1 10x Nope\r\n\r\n").ok());

  const auto req = WsUpgradeRequestText("relay:8443", "/t", key,
                                        {{"User-Agent", "x/1"}, {"Origin", "https://evil"}, {"X-Bad", "a\r\nInjected: 1"},
                                         {"sec-websocket-protocol", "chat"}});
  auto parsed = ParseRequestHead(req);
  ASSERT_TRUE(parsed.ok());
  EXPECT_FALSE(CheckWsUpgradeRequest(*parsed).refusal);
  EXPECT_EQ(parsed->Header("User-Agent"), "x/1");
  EXPECT_FALSE(parsed->Has("Origin"));
  EXPECT_FALSE(parsed->Has("Injected"));
  EXPECT_FALSE(parsed->Has("Sec-WebSocket-Protocol"));
}

std::string Raw(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(WsFrame, HeaderRules) {
  struct Case {
    const char* name;
    std::string bytes;
    bool expectMasked;
    int closeCode;  // 0: decodes
    std::uint64_t length = 0;
  } cases[] = {
      {"text to client", Raw({0x81, 0x05}), false, 0, 5},
      {"masked to server", Raw({0x82, 0x85, 1, 2, 3, 4}), true, 0, 5},
      {"unmasked to server", Raw({0x81, 0x05}), true, kWsCloseProtocol},
      {"masked to client", Raw({0x81, 0x85, 1, 2, 3, 4}), false, kWsCloseProtocol},
      {"reserved bit", Raw({0xc1, 0x05}), false, kWsCloseProtocol},
      {"unknown opcode", Raw({0x83, 0x00}), false, kWsCloseProtocol},
      {"fragmented ping", Raw({0x09, 0x00}), false, kWsCloseProtocol},
      {"long ping", Raw({0x89, 0x7e, 0x00, 0x7e}), false, kWsCloseProtocol},
      {"16-bit length", Raw({0x82, 0x7e, 0x01, 0x00}), false, 0, 256},
      {"16-bit for a short", Raw({0x82, 0x7e, 0x00, 0x7d}), false, kWsCloseProtocol},
      {"64-bit for a 16-bit", Raw({0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0xff, 0xff}), false, kWsCloseProtocol},
      {"64-bit top bit", Raw({0x82, 0x7f, 0x80, 0, 0, 0, 0, 1, 0, 0}), false, kWsCloseProtocol},
      {"at the limit", Raw({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}), false, 0, 65536},
      {"past the limit", Raw({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 1}), false, kWsCloseTooBig},
      {"huge", Raw({0x82, 0x7f, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), false, kWsCloseTooBig},
  };
  for (const auto& c : cases) {
    auto d = DecodeWsFrameHeader(c.bytes, c.expectMasked, 65536);
    if (c.closeCode) {
      ASSERT_TRUE(d.error) << c.name;
      EXPECT_EQ(d.error->closeCode, c.closeCode) << c.name;
      continue;
    }
    ASSERT_TRUE(d.header) << c.name << ": " << (d.error ? d.error->what : "incomplete");
    EXPECT_EQ(d.header->length, c.length) << c.name;
    EXPECT_EQ(d.header->headerSize, c.bytes.size()) << c.name;
    // Every shorter prefix is incomplete, never an error.
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      auto p = DecodeWsFrameHeader(std::string_view(c.bytes).substr(0, n), c.expectMasked, 65536);
      EXPECT_FALSE(p.header || p.error) << c.name << " at " << n;
    }
  }
}

std::vector<WsReceiver::Event> Drain(WsReceiver& r, std::optional<WsWireError>* error = nullptr) {
  std::vector<WsReceiver::Event> out;
  while (true) {
    auto step = r.Next();
    if (step.error) {
      if (error) *error = step.error;
      return out;
    }
    if (!step.event) return out;
    out.push_back(std::move(*step.event));
  }
}

std::string Fragment(std::uint8_t opcode, bool fin, std::string_view payload) {
  auto f = EncodeWsFrame(opcode, payload, kMask);
  if (!fin) f[0] = static_cast<char>(f[0] & 0x7f);
  return f;
}

TEST(WsFrame, ReceiverJoinsFragmentsAroundControlFrames) {
  std::string wire = Fragment(kWsOpText, false, "hel") + EncodeWsFrame(kWsOpPing, "p", kMask) +
                     Fragment(kWsOpContinuation, false, "lo ") + Fragment(kWsOpContinuation, true, "w\xc3\xb6rld") +
                     EncodeWsFrame(kWsOpBinary, std::string(70000, 'b'), kMask) + EncodeWsFrame(kWsOpPong, "", kMask) +
                     EncodeWsFrame(kWsOpClose, WsClosePayload(4001, "bye"), kMask);
  // Fed a byte at a time, the events come out as from one read.
  WsReceiver slow(true, 1 << 20);
  std::vector<WsReceiver::Event> events;
  for (char c : wire) {
    slow.Feed(std::string_view(&c, 1));
    for (auto& e : Drain(slow)) events.push_back(std::move(e));
  }
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].kind, WsReceiver::Event::kPing);
  EXPECT_EQ(events[0].payload, "p");
  EXPECT_EQ(events[1].message.data, "hello w\xc3\xb6rld");
  EXPECT_EQ(events[1].message.type, WsMessageType::kText);
  EXPECT_EQ(events[2].message.type, WsMessageType::kBinary);
  EXPECT_EQ(events[2].message.data, std::string(70000, 'b'));
  EXPECT_EQ(events[3].kind, WsReceiver::Event::kPong);
  EXPECT_EQ(events[4].kind, WsReceiver::Event::kClose);
  EXPECT_EQ(events[4].closeCode, 4001);
  EXPECT_EQ(events[4].closeReason, "bye");
  EXPECT_EQ(slow.Buffered(), 0u);
}

TEST(WsFrame, ReceiverFailures) {
  struct Case {
    const char* name;
    std::string wire;
    int closeCode;  // 0: one message passes
  } cases[] = {
      {"exactly the limit", EncodeWsFrame(kWsOpBinary, std::string(100, 'x'), kMask), 0},
      {"one past the limit", EncodeWsFrame(kWsOpBinary, std::string(101, 'x'), kMask), kWsCloseTooBig},
      {"fragments at the limit", Fragment(kWsOpBinary, false, std::string(60, 'x')) + Fragment(kWsOpContinuation, true, std::string(40, 'x')), 0},
      {"fragments past the limit", Fragment(kWsOpBinary, false, std::string(60, 'x')) + Fragment(kWsOpContinuation, true, std::string(41, 'x')), kWsCloseTooBig},
      {"continuation first", Fragment(kWsOpContinuation, true, "x"), kWsCloseProtocol},
      {"message inside a message", Fragment(kWsOpText, false, "a") + Fragment(kWsOpText, true, "b"), kWsCloseProtocol},
      {"text not UTF-8", EncodeWsFrame(kWsOpText, "\xc3(", kMask), kWsCloseBadData},
      {"close of one byte", EncodeWsFrame(kWsOpClose, "x", kMask), kWsCloseProtocol},
      {"close code 1005 on the wire", EncodeWsFrame(kWsOpClose, WsClosePayload(1005, ""), kMask), kWsCloseProtocol},
      {"unmasked", EncodeWsFrame(kWsOpText, "a", std::nullopt), kWsCloseProtocol},
  };
  for (const auto& c : cases) {
    WsReceiver r(true, 100);
    r.Feed(c.wire);
    std::optional<WsWireError> err;
    auto events = Drain(r, &err);
    if (c.closeCode == 0) {
      EXPECT_FALSE(err) << c.name << ": " << err->what;
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0].message.data.size(), 100u);
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err->closeCode, c.closeCode) << c.name;
      // An error sticks.
      EXPECT_TRUE(r.Next().error) << c.name;
    }
  }
}

TEST(WsFrame, EncodingAndClosePayload) {
  WsReceiver client(false, 1 << 20);
  for (std::size_t n : {0u, 125u, 126u, 65535u, 65536u}) {
    client.Feed(EncodeWsFrame(kWsOpBinary, std::string(n, 'z'), std::nullopt));
    auto events = Drain(client);
    ASSERT_EQ(events.size(), 1u) << n;
    EXPECT_EQ(events[0].message.data.size(), n);
  }
  EXPECT_EQ(WsClosePayload(kWsCloseNone, "x"), "");
  EXPECT_EQ(WsClosePayload(1000, ""), Raw({0x03, 0xe8}));
  // 123 bytes of reason at most, never half a character.
  std::string longReason;
  for (int i = 0; i < 70; ++i) longReason += "\xc3\xa9";
  const auto cut = WsClosePayload(1001, longReason);
  EXPECT_EQ(cut.size(), 2u + 122u);
  EXPECT_TRUE(IsValidUtf8(cut.substr(2)));
}

}  // namespace
}  // namespace lumarest::netwk
