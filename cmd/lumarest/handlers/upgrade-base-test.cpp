// Where the upgrade's download server comes from, on both builds.
#include <gtest/gtest.h>

#include "cmd/lumarest/handlers/upgrade.h"
#include "intern/registry/fake-registry.h"
#include "intern/registry/registry.h"

namespace lumarest::handlers {
namespace {

TEST(DownloadBase, TheRegistryMayMoveItToAnotherHttpsServer) {
  struct Case {
    std::optional<std::string> value;
    const char* want;  // nullptr: refused
  } cases[] = {
      {std::nullopt, "https://download.lumarest.net"},
      {"", "https://download.lumarest.net"},
      {"https://central.lumarest.test/download/", "https://central.lumarest.test/download"},
      {"http://central.lumarest.test/download", nullptr},
      {"https://x.test/d?q=1", nullptr},
      {"ftp://x.test", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    registry::testing::FakeRegistry reg;
    if (c.value)
      reg.Set(platform::RegHive::kLocalMachine, registry::kIdentityKey, kDownloadBaseValue,
              platform::RegValue{.type = platform::RegType::kSz, .text = *c.value});
    auto base = DownloadBaseURL(reg);
    if (!c.want) {
      EXPECT_FALSE(base.ok());
      continue;
    }
    ASSERT_TRUE(base.ok()) << base.error().Message();
    EXPECT_EQ(*base, c.want);
  }
}

}  // namespace
}  // namespace lumarest::handlers
