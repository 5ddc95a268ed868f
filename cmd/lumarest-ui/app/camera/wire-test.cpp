#include "cmd/lumarest-ui/app/camera/wire.h"

#include <gtest/gtest.h>

#include <deque>

namespace lumarest::app::camera {
namespace {

using namespace std::chrono_literals;

TEST(CameraRules, HostsUsersAndPaths) {
  struct Case {
    std::string text;
    bool host, user, path;
  };
  const Case cases[] = {
      {"cam.lumarest", true, true, false},
      {"10.1.1.5", true, true, false},
      {"-x", false, false, false},
      {".x", false, true, false},
      {"a..b", false, true, false},
      {"::1", false, false, false},
      {std::string(253, 'a'), true, false, false},
      {std::string(254, 'a'), false, false, false},
      {"a b", false, false, false},
      {std::string(64, 'u'), true, true, false},
      {std::string(65, 'u'), true, false, false},
      {"-Fx", false, false, false},
      {"a_b", false, true, false},
      {"/live?channel=1&x=%20+~", false, false, true},
      {"/a/../b", false, false, false},
      {"/a@b", false, false, false},
      {"/a://b", false, false, false},
      {"/" + std::string(255, 's'), false, false, true},
      {"/" + std::string(256, 's'), false, false, false},
      {"live", true, true, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidHost(c.text), c.host) << c.text;
    EXPECT_EQ(ValidUser(c.text), c.user) << c.text;
    EXPECT_EQ(ValidStreamPath(c.text), c.path) << c.text;
  }
}

TEST(CameraLogin, DigestIsPreferredAndExact) {
  const std::string digest = "Digest realm=\"cam\", nonce=\"abc123\", stale=\"FALSE\"";
  const std::string want =
      "Digest username=\"admin\", realm=\"cam\", nonce=\"abc123\", uri=\"rtsp://10.1.1.5:554/live\", "
      "response=\"c04c6f26a901eeb0f68820a2c9148ff1\"";
  const std::string basic = "Basic YWRtaW46c2VjcmV0";
  struct Case {
    std::vector<std::string> offers;
    std::string want;
  };
  const Case cases[] = {
      {{digest}, want},
      {{"Basic realm=\"cam\""}, basic},
      // Both offered: Basic would put the password on the wire, whichever header came last.
      {{digest, "Basic realm=\"cam\""}, want},
      {{"Basic realm=\"cam\"", digest}, want},
      {{"Digest realm=\"cam\""}, ""},           // no nonce
      {{"Digest realm=\"cam\", nonce=\"\""}, ""},
      {{"digest realm=\"cam\", nonce=\"abc123\""}, ""},  // the scheme's case is exact
      {{"Negotiate"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RtspAuthHeader(c.offers, "admin", "secret", "DESCRIBE", "rtsp://10.1.1.5:554/live"), c.want)
        << (c.offers.empty() ? "" : c.offers[0]);
}

TEST(CameraLogin, DigestParameters) {
  auto p = DigestParams("Digest Realm=\"a b\", nonce=\"n=1\",junk, qop=auth, opaque=\"\", bad=\"open");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0], (std::pair<std::string, std::string>{"realm", "a b"}));
  EXPECT_EQ(p[1], (std::pair<std::string, std::string>{"nonce", "n=1"}));
  EXPECT_EQ(p[2], (std::pair<std::string, std::string>{"opaque", ""}));
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "a=\"b\" ";
  EXPECT_EQ(DigestParams(many).size(), 64u);
}

TEST(CameraUrls, StreamPortAndPath) {
  struct Case {
    std::string uri;
    std::optional<PortPath> want;
  };
  const Case cases[] = {
      {"rtsp://10.1.1.5/live?channel=1", PortPath{554, "/live?channel=1"}},
      {"  rtsp://admin:secret@192.168.1.20:8554/s1\n", PortPath{8554, "/s1"}},
      {"RTSP://cam", PortPath{554, "/"}},
      {"rtsp://cam/live%20hd", PortPath{554, "/live%20hd"}},
      {"rtsp://cam/a@b", std::nullopt},
      {"rtsp://cam/a/../b", std::nullopt},
      {"rtsp://cam/x?u=a@b", std::nullopt},
      {"http://cam/live", std::nullopt},
      {"rtsp://cam:abc/live", std::nullopt},
      {"rtsp://cam/%zz", std::nullopt},
      {"rtsp://cam/a b", PortPath{554, "/a%20b"}},
      {"/live", std::nullopt},
      {"rtsp://cam/" + std::string(300, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = StreamPortPath(c.uri);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.uri;
    if (!got) continue;
    EXPECT_EQ(got->port, c.want->port) << c.uri;
    EXPECT_EQ(got->path, c.want->path) << c.uri;
  }
}

TEST(CameraUrls, MediaAddressTakesTheCamerasHostKeepingItsPort) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://192.168.1.20/onvif/media_service", "http://cam.lumarest/onvif/media_service"},
      {" http://192.168.1.20:8080/onvif/Media?x=1\n", "http://cam.lumarest:8080/onvif/Media?x=1"},
      {"/onvif/media", "/onvif/media"},
      {"not a url%zz", "not a url%zz"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Rehost(in, "cam.lumarest"), want) << in;
}

TEST(CameraUrls, ParseAndWriteBack) {
  auto u = ParseUrl("rtsp://ad%40min:p%3Ass@cam:8554/a%2Fb/c?x=1#f");
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->user, "ad@min");
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->Hostname(), "cam");
  EXPECT_EQ(u->Port(), "8554");
  EXPECT_EQ(u->path, "/a/b/c");
  EXPECT_EQ(u->EscapedPath(), "/a%2Fb/c");
  EXPECT_EQ(u->String(), "rtsp://ad%40min:p%3Ass@cam:8554/a%2Fb/c?x=1#f");
  EXPECT_EQ(u->Redacted(), "rtsp://ad%40min:xxxxx@cam:8554/a%2Fb/c?x=1#f");
  EXPECT_FALSE(ParseUrl("rtsp://cam/\x01").ok());
  EXPECT_FALSE(ParseUrl(":nothing").ok());
  EXPECT_FALSE(ParseUrl("rtsp://cam/" + std::string(kMaxUrlBytes, 'a')).ok());
  EXPECT_EQ(EscapeUrl("a b/c?&+", Escape::kQueryComponent), "a+b%2Fc%3F%26%2B");
  EXPECT_EQ(EscapeUrl("a b/c?&+", Escape::kPathSegment), "a%20b%2Fc%3F&+");
  EXPECT_EQ(EscapeUrl("a@b:c/d", Escape::kUserInfo), "a%40b%3Ac%2Fd");
}

// A GetProfiles answer as cameras write it: prefixes, attributes, a second profile with its
// own encoder, an escaped name.
const char* kProfiles = R"(<?xml version="1.0" encoding="UTF-8"?>
<env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope"><env:Body><trt:GetProfilesResponse>
<trt:Profiles fixed="true" token="Profile_1">
  <tt:Name>main &amp; best</tt:Name>
  <tt:VideoSourceConfiguration token="V1"><tt:Bounds height="1080" width="1920" x="0" y="0"/></tt:VideoSourceConfiguration>
  <tt:VideoEncoderConfiguration token="E1"><tt:Name>E1</tt:Name><tt:Encoding>H264</tt:Encoding>
    <tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:Resolution></tt:VideoEncoderConfiguration>
</trt:Profiles>
<trt:Profiles token="Profile_2" fixed="true"><tt:Name>sub</tt:Name>
  <tt:VideoEncoderConfiguration token="E2"><tt:Resolution><tt:Width>640</tt:Width>
  <tt:Height>480</tt:Height></tt:Resolution></tt:VideoEncoderConfiguration></trt:Profiles>
<trt:Profiles token="Profile_3"><tt:Name>audio only</tt:Name></trt:Profiles>
</trt:GetProfilesResponse></env:Body></env:Envelope>)";

TEST(CameraAnswers, ProfilesWithTheirOwnResolutions) {
  const auto p = OnvifParseProfiles(kProfiles);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].token, "Profile_1");
  EXPECT_EQ(p[0].name, "main & best");
  EXPECT_EQ(p[0].width, 1920);
  EXPECT_EQ(p[0].height, 1080);
  EXPECT_EQ(p[1].token, "Profile_2");
  EXPECT_EQ(p[1].width, 640);
  EXPECT_EQ(p[1].height, 480);
  // The third has no encoder: the second's does not leak into it.
  EXPECT_EQ(p[2].name, "audio only");
  EXPECT_EQ(p[2].width, 0);
  EXPECT_EQ(p[2].height, 0);
}

TEST(CameraAnswers, LargeOrHostileAnswersFindNothingQuickly) {
  const std::string big(kMaxCallAnswer, 'x');
  const std::string tags = [] {
    std::string s;
    while (s.size() < kMaxCallAnswer) s += "<<a:Profiles token=\"<tt:Name>";
    return s;
  }();
  const std::string opens(kMaxCallAnswer, '<');
  for (const auto* text : {&big, &tags, &opens}) {
    EXPECT_TRUE(OnvifParseProfiles(*text).empty());
    EXPECT_FALSE(OnvifParseUTC(*text).has_value());
    EXPECT_EQ(OnvifMediaXAddr(*text), "");
    EXPECT_EQ(OnvifParseURI(*text), "");
  }
}

TEST(CameraAnswers, ClockAddressAndStreamUri) {
  const char* clock = R"(<tds:SystemDateAndTime><tt:DateTimeType>NTP</tt:DateTimeType>
<tt:UTCDateTime>
  <tt:Time><tt:Hour>9</tt:Hour><tt:Minute>01</tt:Minute><tt:Second>30</tt:Second></tt:Time>
  <tt:Date><tt:Year>2026</tt:Year><tt:Month>12</tt:Month><tt:Day>17</tt:Day></tt:Date>
</tt:UTCDateTime>)";
  auto t = OnvifParseUTC(clock);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(OnvifTime(*t), "2026-12-17T09:01:30.000Z");
  std::string y2k = clock;
  y2k.replace(y2k.find("2026"), 4, "2000");
  EXPECT_FALSE(OnvifParseUTC(y2k).has_value());
  std::string far = clock;
  far.replace(far.find("2026"), 4, "4052");
  EXPECT_FALSE(OnvifParseUTC(far).has_value());

  EXPECT_EQ(OnvifMediaXAddr("<tt:Media>\n <tt:XAddr>http://192.168.1.20/onvif/Media?a=1&amp;b=2</tt:XAddr>"),
            "http://192.168.1.20/onvif/Media?a=1&b=2");
  EXPECT_EQ(OnvifMediaXAddr("<tt:Media><tt:Other/><tt:XAddr>x</tt:XAddr>"), "");
  EXPECT_EQ(OnvifParseURI("<tt:MediaUri><tt:Uri>rtsp://cam/live?a=1&amp;b=2</tt:Uri>"), "rtsp://cam/live?a=1&b=2");
  EXPECT_EQ(OnvifParseURI("<Uri>rtsp://cam/x</Uri>"), "rtsp://cam/x");
  EXPECT_EQ(OnvifParseURI("<a:b:Uri>rtsp://cam/x</a:b:Uri>"), "");
  EXPECT_EQ(HtmlUnescape("&lt;&#39;&#x41;&quot;&unknown;&"), "<'A\"&unknown;&");
  EXPECT_EQ(XmlEscape("a&'<>\"b"), "a&amp;&#39;&lt;&gt;&#34;b");
}

TEST(CameraAnswers, SecurityTokenForAFixedNonceAndTime) {
  std::string nonce;
  for (int i = 0; i < 16; ++i) nonce += static_cast<char>(i);
  const auto created = common::TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 12 / 17)) + 9h + 1min + 30s;
  const std::string token = OnvifToken("ad<min", "secret", nonce, created);
  EXPECT_NE(token.find("<Username>ad&lt;min</Username>"), std::string::npos) << token;
  EXPECT_NE(token.find("#PasswordDigest\">R79OuY+YoNbqP5fI6sOxGL/vyq8=</Password>"), std::string::npos) << token;
  EXPECT_NE(token.find("#Base64Binary\">AAECAwQFBgcICQoLDA0ODw==</Nonce>"), std::string::npos) << token;
  EXPECT_NE(token.find(">2026-12-17T09:01:30.000Z</Created>"), std::string::npos) << token;
  EXPECT_NE(token.find("s:mustUnderstand=\"1\""), std::string::npos);
  EXPECT_NE(GetStreamUriBody("P<1>").find("<ProfileToken>P&lt;1&gt;</ProfileToken>"), std::string::npos);
}

// Bytes handed out in the given pieces, then the end.
ByteSource Pieces(std::deque<std::string> pieces) {
  auto q = std::make_shared<std::deque<std::string>>(std::move(pieces));
  return [q](char* out, std::size_t n) -> common::Result<std::size_t> {
    if (q->empty()) return std::size_t{0};
    auto& f = q->front();
    const std::size_t k = std::min(n, f.size());
    std::copy(f.begin(), f.begin() + static_cast<long>(k), out);
    f.erase(0, k);
    if (f.empty()) q->pop_front();
    return k;
  };
}

TEST(CameraRtsp, AnswersReadLineByLine) {
  RtspReader r(Pieces({"RTSP/1.0 401 Unauth", "orized\r\nCSeq: 1\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n",
                       "www-authenticate:  Basic realm=\"r\" \r\nno colon here\r\nContent-Length: 5\r\nX: 1\r\nx: 2\r\n\r\nhello",
                       "RTSP/1.0 200 OK\r\n\r\n"}));
  auto a = ReadRtspAnswer(r);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->status, 401);
  EXPECT_EQ(a->challenges, (std::vector<std::string>{"Digest realm=\"r\", nonce=\"n\"", "Basic realm=\"r\""}));
  EXPECT_EQ(a->Header("www-authenticate"), "Basic realm=\"r\"");
  EXPECT_EQ(a->Header("x"), "2");
  // The body is gone: the next answer starts at its status line.
  auto b = ReadRtspAnswer(r);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->status, 200);
}

TEST(CameraRtsp, RefusedAnswers) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", "not RTSP: \"HTTP/1.1 200 OK\""},
      {"RTSP/1.0\r\n\r\n", "not RTSP: \"RTSP/1.0\""},
      {"RTSP/1.0 abc\r\n\r\n", "parsing status \"abc\": invalid syntax"},
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n", "EOF"},
      {"RTSP/1.0 200 OK\r\n" + std::string(5000, 'h') + "\r\n\r\n", "line longer than 4096 bytes"},
      {[] {
         std::string s = "RTSP/1.0 200 OK\r\n";
         for (int i = 0; i < 100; ++i) s += "X: y\r\n";
         return s + "\r\n";
       }(),
       "too many header lines"},
  };
  for (const auto& [wire, want] : cases) {
    RtspReader r(Pieces({wire}));
    auto a = ReadRtspAnswer(r);
    ASSERT_FALSE(a.ok()) << wire.substr(0, 40);
    EXPECT_EQ(a.error().Message(), want);
  }
}

TEST(CameraRtsp, DescribeRequestText) {
  EXPECT_EQ(DescribeRequest("rtsp://cam:554/live", 1, ""),
            "DESCRIBE rtsp://cam:554/live RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: Lumarest\r\nAccept: application/sdp\r\n\r\n");
  EXPECT_EQ(DescribeRequest("rtsp://cam:554/live", 2, "Basic eA=="),
            "DESCRIBE rtsp://cam:554/live RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: Lumarest\r\nAccept: application/sdp\r\n"
            "Authorization: Basic eA==\r\n\r\n");
}

}  // namespace
}  // namespace lumarest::app::camera
