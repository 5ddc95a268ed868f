#include "intern/common/bounded-json.h"

#include <gtest/gtest.h>

#include <limits>

namespace lumarest::common {
namespace {

std::string Nested(int levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(BoundedJson, Limits) {
  struct Case {
    std::string text;
    std::size_t maxBytes;
    bool ok;
    std::string error;
  } cases[] = {
      {Nested(64), 1 << 20, true, ""},
      {Nested(65), 1 << 20, false, "JSON nesting deeper than 64 levels"},
      {std::string(100000, '{'), 1 << 20, false, "JSON nesting deeper than 64 levels"},
      // Brackets inside strings, escaped quotes included, are not nesting.
      {"[\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"]", 1 << 20, true, ""},
      {R"({"a":[1,2,{"b":"x"}]})", 21, true, ""},
      {R"({"a":[1,2,{"b":"x"}]})", 20, false, "JSON text too large (21 bytes, limit 20)"},
      // Unbalanced closers never drive the depth negative, so they cannot hide later opens.
      {std::string(100, ']') + Nested(65), 1 << 20, false, "JSON nesting deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    auto st = CheckJsonBounds(c.text, {.maxBytes = c.maxBytes});
    EXPECT_EQ(st.ok(), c.ok) << c.text.substr(0, 40);
    if (!c.ok) {
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_TRUE(st.error().Is(ErrorKind::kInvalid));
    }
  }
}

TEST(BoundedJson, ParsesAndReportsSyntaxWithoutTheInput) {
  auto good = ParseJson(R"({"k":[1,"two"]})", {.maxBytes = 100});
  ASSERT_TRUE(good.ok());
  EXPECT_EQ((*good)["k"][1], "two");

  auto ordered = ParseOrderedJson(R"({"z":1,"a":2})", {.maxBytes = 100});
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(ordered->begin().key(), "z");

  auto bad = ParseJson(R"({"Token":"s3cret)", {.maxBytes = 100});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrorKind::kInvalid));
  EXPECT_EQ(bad.error().Message().find("s3cret"), std::string::npos) << bad.error().Message();

  auto deep = ParseJson(Nested(1000, '{', '}'), {.maxBytes = 1 << 20});
  ASSERT_FALSE(deep.ok());
}

TEST(JsonReader, KeepsTheLimitsAndTakesNothingTheTreeParserRefuses) {
  auto reads = [](const std::string& text, std::size_t maxBytes = 1 << 20) {
    JsonReader r(text, {.maxBytes = maxBytes});
    return r.SkipValue() && r.AtEnd();
  };
  EXPECT_TRUE(reads(Nested(64)));
  EXPECT_FALSE(reads(Nested(65)));
  EXPECT_FALSE(reads(std::string(100000, '[')));
  EXPECT_TRUE(reads(R"({"a":[1,2]})", 11));
  {
    JsonReader r(R"({"a":[1,2]})", {.maxBytes = 10});
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "JSON text too large (11 bytes, limit 10)");
    EXPECT_FALSE(r.SkipValue());
  }
  const std::string texts[] = {
      R"({"a":1,"b":[true,false,null,-0,1.5e3,"\u00e9\ud83d\ude00\n\/"],"":{}})",
      "\"caf\xc3\xa9\"", "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"a\x01\"",
      R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", R"("\x")", R"("\u12")", "01", "1.", "-", "1e", ".5",
      "+1", "[1,]", "[,1]", R"({"a" 1})", R"({"a":1,})", R"({,"a":1})", "1e400", "tru", "nul", "[1 2]",
      "{} x", "", " ", "18446744073709551616", "-9223372036854775809", "[\"unterminated]", "{\"a\":}",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    const bool tree = ParseJson(t, {.maxBytes = 1 << 20}).ok();
    if (!tree) EXPECT_FALSE(reads(t));
    else EXPECT_TRUE(reads(t));
  }
  // Texts and numbers come out as the tree parser has them.
  JsonReader r(R"(["\u00e9\ud83d\ude00\t", 18446744073709551615, -9223372036854775808, 18446744073709551616, 2.5])",
               {.maxBytes = 1 << 20});
  ASSERT_TRUE(r.EnterArray());
  std::string s;
  JsonReader::Number n;
  ASSERT_TRUE(r.NextElement() && r.ReadString(s));
  EXPECT_EQ(s, "\xc3\xa9\xf0\x9f\x98\x80\t");
  ASSERT_TRUE(r.NextElement() && r.ReadNumber(n));
  EXPECT_EQ(n.kind, JsonReader::Number::Kind::kUnsigned);
  EXPECT_EQ(n.u, 18446744073709551615u);
  ASSERT_TRUE(r.NextElement() && r.ReadNumber(n));
  EXPECT_EQ(n.kind, JsonReader::Number::Kind::kInteger);
  EXPECT_EQ(n.i, std::numeric_limits<std::int64_t>::min());
  ASSERT_TRUE(r.NextElement() && r.ReadNumber(n));
  EXPECT_EQ(n.kind, JsonReader::Number::Kind::kFloat);
  ASSERT_TRUE(r.NextElement() && r.ReadNumber(n));
  EXPECT_EQ(n.d, 2.5);
  EXPECT_FALSE(r.NextElement());
  EXPECT_TRUE(r.ok() && r.AtEnd());
}

}  // namespace
}  // namespace lumarest::common
