#include "intern/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace lumarest::uuid {
namespace {

TEST(UUIDTest, NewIsVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string u = New();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[13], '-');
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(u, Normalize(u));
    EXPECT_TRUE(IsValid(u));
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(UUIDTest, StoredIsNormalisedOrEmpty) {
  struct Case {
    const char* stored;
    const char* want;
  } cases[] = {
      {"  0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9 \n", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"},
      {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f", ""},    // 35 characters
      {"0f1e2d3c_4b5a-4978-8695-a4b3c2d1e0f9", ""},   // underscore
      {"", ""},
  };
  for (const auto& c : cases) {
    SetStoredReader([&] { return std::string(c.stored); });
    EXPECT_EQ(Stored(), c.want) << c.stored;
    if (*c.want) {
      EXPECT_EQ(GetUUID(), c.want);
    } else {
      EXPECT_NE(GetUUID(), GetUUID());  // a new one each time
    }
  }
  SetStoredReader(nullptr);
  EXPECT_EQ(Stored(), "");
}

}  // namespace
}  // namespace lumarest::uuid
