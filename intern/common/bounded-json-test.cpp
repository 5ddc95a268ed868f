#include "intern/common/bounded-json.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lumarest::common
