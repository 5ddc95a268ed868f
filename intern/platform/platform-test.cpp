#include "intern/platform/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "intern/platform/file.h"

namespace lumarest::platform {
namespace {

TEST(PathTest, JoinUsesTheHostSeparatorOnce) {
  std::string s(1, kPathSeparator);
  EXPECT_EQ(JoinPath("a", "b"), "a" + s + "b");
  EXPECT_EQ(JoinPath("a" + s, "b"), "a" + s + "b");
  EXPECT_EQ(JoinPath("a", s + "b"), "a" + s + "b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("a", "b", "c.json"), "a" + s + "b" + s + "c.json");
  EXPECT_EQ(DirName("a" + s + "b" + s + "c.json"), "a" + s + "b");
  EXPECT_EQ(BaseName("a" + s + "b" + s + "c.json"), "c.json");
  EXPECT_EQ(DirName("c.json"), "");
}

TEST(EnvTest, SetReadAndUnset) {
  ASSERT_TRUE(SetEnv("LUMAREST_PLATFORM_TEST", "x y"));
  EXPECT_EQ(GetEnv("LUMAREST_PLATFORM_TEST"), "x y");
  ASSERT_TRUE(UnsetEnv("LUMAREST_PLATFORM_TEST"));
  EXPECT_EQ(GetEnv("LUMAREST_PLATFORM_TEST"), std::nullopt);
  EXPECT_FALSE(TempDir().empty());
}

TEST(FileTest, ReplaceExistingTargetAndExclusiveCreate) {
  auto dir = JoinPath(TempDir(), "lumarest-platform-test");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(CreateDirectories(dir).ok());
  auto target = JoinPath(dir, "t.json"), src = JoinPath(dir, "s.json");
  {
    auto f = WriteFileHandle::CreateNew(target);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->Write("old").ok());
    ASSERT_TRUE(f->Close().ok());
  }
  auto again = WriteFileHandle::CreateNew(target);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(common::ErrorKind::kExists));
  {
    auto f = WriteFileHandle::CreateNew(src);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->Write("new").ok());
    ASSERT_TRUE(f->Sync().ok());
    ASSERT_TRUE(f->Close().ok());
  }
  ASSERT_TRUE(ReplaceFile(src, target).ok());
  EXPECT_EQ(*ReadWholeFile(target), "new");
  EXPECT_FALSE(FileExists(src));
  auto missing = ReadWholeFile(src);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(common::ErrorKind::kNotExist));
  auto free = FreeBytes(dir);
  ASSERT_TRUE(free.ok()) << free.error().Message();
  EXPECT_GT(*free, 0u);
  std::filesystem::remove_all(dir);
}

TEST(IdentityTest, ElevationAndServiceChecksAnswer) {
  EXPECT_TRUE(IsElevated().ok());
  auto svc = StartedByServiceManager();
  ASSERT_TRUE(svc.ok());
  EXPECT_FALSE(*svc);
  unsigned char a[16] = {}, b[16] = {};
  ASSERT_TRUE(RandomBytes(a, sizeof a).ok());
  ASSERT_TRUE(RandomBytes(b, sizeof b).ok());
  EXPECT_NE(std::string(a, a + 16), std::string(b, b + 16));
}

}  // namespace
}  // namespace lumarest::platform
