#include "intern/platform/block-filters.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "intern/platform/platform.h"

namespace lumarest::platform {
namespace {

#ifndef _WIN32
nlohmann::json ReadState() {
  std::ifstream f(BlockFiltersStateFile());
  std::stringstream ss;
  ss << f.rdbuf();
  return nlohmann::json::parse(ss.str());
}

TEST(BlockFiltersTest, SessionStateFileFollowsTheFiltersAndGoesWithTheSession) {
  SetEnv("SystemRoot", "");
  UnsetEnv("SystemRoot");
  {
    auto s = OpenBlockFilters();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    std::array<std::uint8_t, 16> net{0x20, 0x01, 0x0d, 0xb8, 0, 1};
    auto a = (*s)->AddBlock(net, 48, "Lumarest Route IPv6 Block 2001:db8:1::/48");
    auto b = (*s)->AddBlock(net, 128, "b");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
    auto st = ReadState();
    ASSERT_EQ(st["filters"].size(), 2u);
    EXPECT_EQ(st["filters"][0]["name"], "Lumarest Route IPv6 Block 2001:db8:1::/48");
    EXPECT_EQ(st["filters"][0]["network"], "20010db8000100000000000000000000");
    EXPECT_EQ(st["filters"][0]["bits"], 48);
    ASSERT_TRUE((*s)->Delete(*a).ok());
    EXPECT_FALSE((*s)->Delete(*a).ok());
    EXPECT_EQ(ReadState()["filters"].size(), 1u);
  }
  EXPECT_FALSE(FileExists(BlockFiltersStateFile()));
}
#else
TEST(BlockFiltersTest, OpenEitherWorksOrNamesTheFailingEntryPoint) {
  auto s = OpenBlockFilters();
  if (!s.ok()) {
    const std::string m = s.error().Message();
    EXPECT_TRUE(m.starts_with("FwpmEngineOpen0: ") || m.starts_with("FwpmSubLayerAdd0: ") ||
                m.starts_with("load fwpuclnt.dll: ") || m.find("entry point") != std::string::npos)
        << m;
  }
}
#endif

}  // namespace
}  // namespace lumarest::platform
