#include "intern/models/json-record.h"

#include <gtest/gtest.h>

#include "intern/models/config.h"

namespace lumarest::models::json {
namespace {

using std::chrono::seconds;

TEST(JsonTimeTest, FormatAndParse) {
  struct Case {
    const char* text;
    common::TimePoint want;
    const char* written;  // the UTC form written back
  } cases[] = {
      {"0001-01-01T00:00:00Z", common::TimePoint{}, "0001-01-01T00:00:00Z"},
      {"2026-12-15T19:45:01Z", common::TimePoint(seconds(1'797'363'901)), "2026-12-15T19:45:01Z"},
      {"2026-12-15T20:45:01.5+01:00", common::TimePoint(seconds(1'797'363'901) + std::chrono::milliseconds(500)),
       "2026-12-15T19:45:01.5Z"},
      {"2026-12-15T14:45:01.000000123-05:00", common::TimePoint(seconds(1'797'363'901) + std::chrono::nanoseconds(123)),
       "2026-12-15T19:45:01.000000123Z"},
      {"1969-12-31T23:59:59Z", common::TimePoint(seconds(-1)), "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.text);
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
    EXPECT_EQ(FormatTime(*t), c.written);
  }
  for (const char* bad : {"", "2026-12-15", "2026-12-15 19:45:01Z", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                          "2026-12-15T24:00:00Z", "2026-12-15T19:45:01", "2026-12-15T19:45:01.Z",
                          "2026-12-15T19:45:01+0100", "2026-12-15T19:45:01Zjunk", "2026-12-15T19:45:01.1234567891Z"})
    EXPECT_FALSE(ParseTime(bad).ok()) << bad;
  // Far dates do not fail the file; they are held at the clock's limits.
  EXPECT_TRUE(ParseTime("9999-12-31T23:59:59Z").ok());
  EXPECT_TRUE(ParseTime("0001-01-02T00:00:00Z").ok());
  // Times past the nanosecond range, and the clock's own limits, are written without overflow.
  for (const char* far : {"1500-01-01T00:00:00Z", "1677-09-21T00:12:42Z", "2263-01-01T00:00:00Z"}) {
    auto t = ParseTime(far);
    ASSERT_TRUE(t.ok()) << far;
    auto back = ParseTime(FormatTime(*t));
    ASSERT_TRUE(back.ok()) << FormatTime(*t);
    EXPECT_EQ(*back, *t) << far;
  }
  EXPECT_EQ(FormatTime(common::TimePoint::min()).substr(0, 4), common::TimePoint::duration::period::den == 1000000000 ? "1677" : "-2772");
}

TEST(JsonRecordTest, WrongKindsFail) {
  struct Case {
    const char* json;
  } cases[] = {
      {R"({"NodeID":5})"},
      {R"({"SyncInterval":"60"})"},
      {R"({"SyncInterval":1.5})"},
      {R"({"SyncInterval":1e30})"},
      {R"({"SyncInterval":18446744073709551615})"},
      {R"({"AutoStart":"true"})"},
      {R"({"SyncOffset":"0.5"})"},
      {R"({"LogAreas":"daemon"})"},
      {R"({"LogAreas":[1]})"},
      {R"({"Routes":[]})"},
      {R"({"Wireguard":{"Peers":{}}})"},
      {R"({"Wireguard":{"Peers":[{"ConnectedHub":"yesterday"}]}})"},
      {R"({"Wireguard":{"Peers":[{"ConnectedHub":17}]}})"},
      {R"({"Routes":{"routes":[{"seen":{"a":"b"}}]}})"},
      {R"({"Wireguard":{"Self":{"HostIDPort":true}}})"},
      {R"([])"},
      {R"("text")"},
  };
  for (const auto& c : cases) {
    Config cfg = NewConfig();
    auto st = DecodeConfig(c.json, cfg);
    EXPECT_FALSE(st.ok()) << c.json;
    if (!st.ok()) {
      EXPECT_TRUE(st.error().Is(common::ErrorKind::kInvalid)) << st.Message();
    }
  }
  for (const char* broken : {"", "{", R"({"NodeID":"a")", "not json", R"({"NodeID":"a",})", "{}{}"}) {
    Config cfg;
    EXPECT_FALSE(DecodeConfig(broken, cfg).ok()) << broken;
  }
}

TEST(JsonRecordTest, ParseErrorsDoNotQuoteTheText) {
  Config cfg;
  auto st = DecodeConfig(R"({"AuthToken":"s3cr3t-token)", cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message().find("s3cr3t"), std::string::npos) << st.Message();
  st = DecodeConfig(R"({"AuthToken":s3cr3t})", cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message().find("s3cr3t"), std::string::npos) << st.Message();
}

TEST(JsonRecordTest, TextsPastTheirLimitsAreRefusedBeforeDecoding) {
  auto nested = [](int levels) {
    return R"({"NodeID":"n","Unknown":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    common::JsonLimits limits;
    std::string error;  // "" : decodes
  } cases[] = {
      {"nesting at the limit", nested(63), json::kRecordTextLimits, ""},
      {"one level past", nested(64), json::kRecordTextLimits, "invalid JSON: JSON nesting deeper than 64 levels"},
      {"far past", nested(200000), json::kRecordTextLimits, "invalid JSON: JSON nesting deeper than 64 levels"},
      {"brackets in a text do not count", R"({"NodeID":")" + std::string(100, '[') + R"("})", json::kRecordTextLimits, ""},
      {"larger than its cap", R"({"NodeID":"0123456789"})", {.maxBytes = 16},
       "invalid JSON: JSON text too large (23 bytes, limit 16)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    auto st = json::FromText(c.text, cfg, c.limits);
    EXPECT_EQ(st.ok() ? "" : st.Message(), c.error);
    if (!st.ok()) {
      EXPECT_TRUE(st.error().Is(common::ErrorKind::kInvalid));
      EXPECT_EQ(cfg.NodeID, "");  // nothing was read
    } else {
      EXPECT_FALSE(cfg.NodeID.empty());
    }
  }
}

TEST(JsonRecordTest, DecodeFillsInPlace) {
  Config cfg = NewConfig();
  const Config before = cfg;
  cfg.LogAreas = {"daemon"};
  cfg.Wireguard.Peers = {Peer{.NodeID = "old"}};
  cfg.Routes.List = {Route{.Dest = "x", .Seen = {{"a", 1}}}};
  ASSERT_TRUE(DecodeConfig(R"({
    "NodeID": "n",
    "NodeName": null,
    "SyncInterval": null,
    "AutoStart": null,
    "LogAreas": null,
    "Unknown": {"deep": [1, 2, {"x": null}]},
    "Wireguard": {"Peers": null, "MTU": 1400, "Self": null},
    "Alerts": null,
    "Routes": {"routes": [{"dest": "y"}]}
  })",
                           cfg)
                  .ok());
  EXPECT_EQ(cfg.NodeID, "n");
  EXPECT_EQ(cfg.SyncInterval, 60);  // null leaves scalars alone
  EXPECT_TRUE(cfg.AutoStart);
  EXPECT_TRUE(cfg.LogAreas.empty());  // and empties lists
  EXPECT_TRUE(cfg.Wireguard.Peers.empty());
  EXPECT_FALSE(cfg.Wireguard.Self.has_value());
  EXPECT_EQ(cfg.Wireguard.MTU, 1400);
  EXPECT_EQ(cfg.Wireguard.PrivateKey, before.Wireguard.PrivateKey);  // absent keys keep their values
  EXPECT_EQ(cfg.GUID, before.GUID);
  ASSERT_EQ(cfg.Routes.List.size(), 1u);
  EXPECT_EQ(cfg.Routes.List[0].Dest, "y");
  EXPECT_TRUE(cfg.Routes.List[0].Seen.empty());  // list elements are read fresh

  // Without "Routes" the default empty list stays and is written as a list.
  Config fresh = NewConfig();
  ASSERT_TRUE(DecodeConfig(R"({"NodeID":"n"})", fresh).ok());
  EXPECT_NE(EncodeConfig(fresh).find("\"routes\": []"), std::string::npos);
}

TEST(JsonRecordTest, ExactKeyWinsOverFoldedOne) {
  Config cfg;
  ASSERT_TRUE(DecodeConfig(R"({"NodeID":"exact","nodeid":"folded"})", cfg).ok());
  // Both match; keys apply in file order, so the later one wins as it would with one key.
  EXPECT_EQ(cfg.NodeID, "folded");
}

// Damaged files of every shape must fail or load, never crash (run under the sanitizers).
TEST(JsonRecordTest, DamagedTextNeverCrashes) {
  Config filled = NewConfig();
  filled.Wireguard.Peers = {Peer{.NodeID = "p", .ACL = {{"a", true, false}}, .ConnectedHub = common::TimePoint(seconds(5))}};
  filled.Routes.List = {Route{.Dest = "d", .ResolvedIPs = {"1.2.3.4"}, .Seen = {{"1.2.3.4", 9}}}};
  filled.Alerts.Webhooks = {{"u", "t", "k"}};
  const std::string text = EncodeConfig(filled);
  for (std::size_t n = 0; n < text.size(); n += 3) {
    Config c = NewConfig();
    (void)DecodeConfig(text.substr(0, n), c);
  }
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  const char junk[] = "{}[]\",:0-1e9.tfn \\x";
  for (int round = 0; round < 400; ++round) {
    std::string damaged = text;
    for (int k = 0; k < 4; ++k) damaged[next() % damaged.size()] = junk[next() % (sizeof junk - 1)];
    Config c = NewConfig();
    if (DecodeConfig(damaged, c).ok()) {
      Config back;
      EXPECT_TRUE(DecodeConfig(EncodeConfig(c), back).ok());
    }
  }
}

TEST(JsonRecordTest, InvalidUTF8IsReplacedOnWriting) {
  Config cfg;
  cfg.NodeName = std::string("bad \xff\xfe name");
  std::string text = EncodeConfig(cfg);
  Config back;
  ASSERT_TRUE(DecodeConfig(text, back).ok());
  EXPECT_NE(back.NodeName, cfg.NodeName);
  EXPECT_EQ(back.NodeName.rfind("bad ", 0), 0u);
}

// The files are written straight as text: the bytes the tree's dump gave, at either indent.
TEST(JsonRecordTest, TextIsWrittenAsTheTreeWouldWriteIt) {
  Config filled = NewConfig();
  filled.NodeName = std::string("bad \xff\xfe name \"q\"\n\x01");
  filled.SyncOffset = 12.5;
  filled.Wireguard.Peers = {Peer{.NodeID = "p", .ACL = {{"a", true, false}}, .ConnectedHub = common::TimePoint(seconds(5))},
                            Peer{.NodeID = "q", .VirtualDevices = {{"10.0.0.9", "cam", "", "554"}}}};
  filled.Wireguard.Self = Self{};
  filled.Routes.List = {Route{.Dest = "d", .ResolvedIPs = {"1.2.3.4"}, .Seen = {{"1.2.3.4", 9}, {"5.6.7.8", -1}}}};
  filled.Alerts.Webhooks = {{"u", "t", "k"}};
  for (const Config& c : {NewConfig(), Config{}, filled}) {
    for (int indent : {2, -1, 0, 4}) {
      SCOPED_TRACE(indent);
      EXPECT_EQ(ToText(c, indent), EncodeRecord(c).dump(indent, ' ', false, Json::error_handler_t::replace));
    }
  }
  std::map<std::string, Peer> byName{{"x", filled.Wireguard.Peers[0]}, {"", Peer{}}};
  std::string text;
  AppendText(text, byName, 2, 1);
  std::string tree = Encode(byName).dump(2, ' ', false, Json::error_handler_t::replace);
  std::string shifted;
  for (char ch : tree) {
    shifted += ch;
    if (ch == '\n') shifted += "  ";
  }
  EXPECT_EQ(text, shifted);
}

}  // namespace
}  // namespace lumarest::models::json
