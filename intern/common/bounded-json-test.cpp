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

// The count of values: every object, array, string that is not a key, number and literal, as the
// tree would hold them. The byte check and the reader count alike, at the cap and one past it.
TEST(BoundedJson, ValuesAreCountedAsTheTreeWouldHoldThem) {
  struct Case {
    std::string text;
    std::size_t values;
  } cases[] = {
      {"1", 1},
      {"[]", 1},
      {"{}", 1},
      {"[ ]", 1},
      {"[1]", 2},
      {"[1,2,3]", 4},
      {R"({"a":1,"b":[]})", 3},
      {R"({"a":{},"b":[{},[],[[ ]]]})", 7},
      {" [ true , false , null , \"x\" , -1.5e3 ] ", 6},
      // Commas, brackets and escaped quotes inside strings, keys included, are no values.
      {R"({"a,b[":"c,{d\",e"})", 2},
      {R"([[["int",0]],[["int",0],["int",1]]])", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string past = "JSON text holds more than " + std::to_string(c.values - 1) + " values";
    EXPECT_TRUE(CheckJsonBounds(c.text, {.maxBytes = 1 << 20, .maxValues = c.values}).ok());
    EXPECT_TRUE(ParseJson(c.text, {.maxBytes = 1 << 20, .maxValues = c.values}).ok());
    JsonReader at(c.text, {.maxBytes = 1 << 20, .maxValues = c.values});
    EXPECT_TRUE(at.SkipValue() && at.AtEnd()) << at.error();
    if (c.values == 1) continue;
    auto st = CheckJsonBounds(c.text, {.maxBytes = 1 << 20, .maxValues = c.values - 1});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), past);
    EXPECT_TRUE(st.error().Is(ErrorKind::kInvalid));
    JsonReader over(c.text, {.maxBytes = 1 << 20, .maxValues = c.values - 1});
    EXPECT_FALSE(over.SkipValue() && over.AtEnd());
    EXPECT_EQ(over.error(), past);
  }
  // Without a cap, any number.
  std::string many = "[0";
  for (int i = 0; i < 200000; ++i) many += ",0";
  many += "]";
  EXPECT_TRUE(CheckJsonBounds(many, {.maxBytes = 1 << 20}).ok());
  JsonReader r(many, {.maxBytes = 1 << 20});
  EXPECT_TRUE(r.SkipValue() && r.AtEnd());
  // A value a reader under a cap would step over uncounted is read instead.
  JsonReader capped("[[1,2],[1,2]]", {.maxBytes = 1 << 20, .maxValues = 5});
  ASSERT_TRUE(capped.EnterArray() && capped.NextElement());
  EXPECT_FALSE(capped.SkipIfNext("[1,2]"));
  EXPECT_TRUE(capped.SkipValue() && capped.NextElement());
  EXPECT_FALSE(capped.SkipValue());
  EXPECT_EQ(capped.error(), "JSON text holds more than 5 values");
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

// The member expected next is taken by its bytes; any other spelling of the same key (spaces, an
// escape) or another key is read as NextMember reads it, with the same key.
TEST(JsonReader, ExpectedMemberIsTakenOnlyWhenItsBytesAreThere) {
  struct Case {
    std::string text;
    bool hit;
    std::string key;
  } cases[] = {
      {R"({"Name":1})", true, "Name"},
      {R"({ "Name":1})", true, "Name"},
      {R"({"Name" :1})", false, "Name"},
      {R"({"N\u0061me":1})", false, "Name"},
      {R"({"Names":1})", false, "Names"},
      {R"({"Nam":1})", false, "Nam"},
      {R"({"":1})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JsonReader r(c.text, {.maxBytes = 1 << 20});
    ASSERT_TRUE(r.EnterObject());
    std::string_view key;
    bool hit = true;
    ASSERT_TRUE(r.NextMember(key, R"("Name":)", hit)) << r.error();
    EXPECT_EQ(hit, c.hit);
    EXPECT_EQ(key, c.key);
    JsonReader::Number n;
    ASSERT_TRUE(r.ReadNumber(n));
    EXPECT_EQ(n.u, 1u);
    EXPECT_FALSE(r.NextMember(key, R"("Name":)", hit));
    EXPECT_TRUE(r.ok() && r.AtEnd());
  }
  // The expected bytes running past the end, or where a comma is missing, are no member.
  for (const std::string text : {R"({"Na)", R"({"a":1 "Name":2})", R"({"a":1,,"Name":2})"}) {
    SCOPED_TRACE(text);
    JsonReader r(text, {.maxBytes = 1 << 20});
    std::string_view key;
    bool hit = false;
    ASSERT_TRUE(r.EnterObject());
    while (r.NextMember(key, R"("Name":)", hit))
      if (!r.SkipValue()) break;
    EXPECT_FALSE(r.ok());
  }
}

TEST(JsonReader, SkipsAValueOnlyWhenItsBytesAreNext) {
  const std::string value = R"({"a":[1,{"b":"}"}]})";
  struct Case {
    std::string text;
    bool skipped;
  } cases[] = {
      {"[" + value + "]", true},
      {"[ \n" + value + "]", true},
      {"[" + value.substr(0, value.size() - 1) + "]", false},
      {"[" + value.substr(0, value.size() - 2) + "1}}]", false},
      {"[\"" + value + "\"]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JsonReader r(c.text, {.maxBytes = 1 << 20});
    ASSERT_TRUE(r.EnterArray() && r.NextElement());
    const std::size_t at = r.Pos();
    EXPECT_EQ(r.SkipIfNext(value), c.skipped);
    EXPECT_TRUE(r.ok());
    if (c.skipped) {
      EXPECT_FALSE(r.NextElement());
      EXPECT_TRUE(r.AtEnd());
    } else {
      // Nothing was taken: the value is still there to read.
      EXPECT_EQ(r.Pos(), at);
    }
  }
  // Only objects and arrays end where their bytes do.
  JsonReader r("[12]", {.maxBytes = 1 << 20});
  ASSERT_TRUE(r.EnterArray() && r.NextElement());
  EXPECT_FALSE(r.SkipIfNext("1"));
}

// Numbers of every length up to and past 64 bits read as the tree parser reads them.
TEST(JsonReader, NumbersReadAsTheTreeReadsThem) {
  const char* texts[] = {"0", "-0", "7", "-7", "999999999999999999", "-999999999999999999", "1000000000000000000",
                         "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                         "18446744073709551615", "18446744073709551616", "-9223372036854775809", "1.5", "-2e3",
                         "1797452491473686055", "25000000000"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    auto tree = ParseJson(t, {.maxBytes = 100});
    ASSERT_TRUE(tree.ok());
    JsonReader r(t, {.maxBytes = 100});
    JsonReader::Number n;
    ASSERT_TRUE(r.ReadNumber(n));
    EXPECT_TRUE(r.AtEnd());
    if (tree->is_number_unsigned()) {
      ASSERT_EQ(n.kind, JsonReader::Number::Kind::kUnsigned);
      EXPECT_EQ(n.u, tree->get<std::uint64_t>());
    } else if (tree->is_number_integer()) {
      ASSERT_EQ(n.kind, JsonReader::Number::Kind::kInteger);
      EXPECT_EQ(n.i, tree->get<std::int64_t>());
    } else {
      ASSERT_EQ(n.kind, JsonReader::Number::Kind::kFloat);
      EXPECT_EQ(n.d, tree->get<double>());
    }
  }
}

// Texts of every length around the reader's eight-byte steps, with an escape, a UTF-8 sequence,
// a raw control byte or a bad byte at each place: read as the tree reads them, or refused as it
// refuses them.
TEST(JsonReader, TextsReadAsTheTreeReadsThemAtEveryPlace) {
  const std::string specials[] = {"\\\"", "\\\\", "\\n", "\\u00e9", "\xc3\xa9", "\x01", "\xff", "\x7f"};
  for (std::size_t len = 0; len <= 18; ++len) {
    for (const auto& special : specials) {
      for (std::size_t at = 0; at <= len; ++at) {
        const std::string body = std::string(at, 'a') + special + std::string(len - at, 'b');
        const std::string text = "\"" + body + "\"";
        SCOPED_TRACE(text);
        auto tree = ParseJson(text, {.maxBytes = 100});
        JsonReader r(text, {.maxBytes = 100});
        std::string got;
        const bool read = r.ReadString(got) && r.AtEnd();
        ASSERT_EQ(read, tree.ok());
        if (read) {
          EXPECT_EQ(got, tree->get<std::string>());
        }
      }
    }
    // A key of that length, plain or not, as a member.
    const std::string key = std::string(len, 'k');
    const std::string object = "{\"" + key + "\":1}";
    JsonReader r(object, {.maxBytes = 100});
    std::string_view got;
    ASSERT_TRUE(r.EnterObject() && r.NextMember(got));
    EXPECT_EQ(got, key);
  }
}

}  // namespace
}  // namespace lumarest::common
