#include "pkg/conntest/conntest.h"

#include <gtest/gtest.h>

namespace lumarest::conntest {
namespace {

TEST(HasTest, TrimmedExactMatch) {
  struct Case {
    const char* list;
    const char* word;
    bool want;
  } cases[] = {
      {"cloak, probe ,peerid", "probe", true}, {"cloak, probe ,peerid", "Probe", false},
      {"cloak, probe ,peerid", "peerid", true}, {"cloak, probe ,peerid", "pro", false},
      {"", "", false},                          {"", "cloak", false},
      {"a,,b", "", true},                       {"dns", "dns", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Has(c.list, c.word), c.want) << c.list << " / " << c.word;
}

}  // namespace
}  // namespace lumarest::conntest
