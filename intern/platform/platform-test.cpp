#include "intern/platform/platform.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#undef ReplaceFile  // the platform layer's own, not the Windows macro
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <vector>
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

// Files of every size come back byte for byte: empty, one byte, around the read sizes, large.
TEST(FileTest, ReadWholeFileAndInBlocksReturnEveryByte) {
  auto dir = JoinPath(TempDir(), "lumarest-platform-read-test");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(CreateDirectories(dir).ok());
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                           std::size_t{3u << 20} + 7}) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23 + (i / 65536) % 3);
    auto path = JoinPath(dir, "f" + std::to_string(size));
    {
      auto f = WriteFileHandle::CreateNew(path);
      ASSERT_TRUE(f.ok());
      ASSERT_TRUE(f->Write(text).ok());
      ASSERT_TRUE(f->Close().ok());
    }
    auto back = ReadWholeFile(path);
    ASSERT_TRUE(back.ok()) << size;
    EXPECT_TRUE(*back == text) << size << " bytes came back as " << back->size();
    // In blocks: every one full but the last, together the file.
    std::string joined;
    std::vector<std::size_t> sizes;
    ASSERT_TRUE(ReadFileInBlocks(path, 65536, [&](std::string_view b) {
                  joined.append(b);
                  sizes.push_back(b.size());
                }).ok());
    EXPECT_TRUE(joined == text) << size;
    EXPECT_EQ(sizes.size(), (size + 65535) / 65536) << size;
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 65536u) << size;
  }
  EXPECT_FALSE(ReadFileInBlocks(JoinPath(dir, "missing"), 16, [](std::string_view) {}).ok());
  std::filesystem::remove_all(dir);
}

// A stamp changes with the file's time and with its replacement, and a file just written or
// touched is not settled: a write in the same tick of the file clock would not change its stamp.
TEST(FileTest, StampsTellVersionsApartAndAFreshFileIsNotSettled) {
  auto dir = JoinPath(TempDir(), "lumarest-platform-stamp-test");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(CreateDirectories(dir).ok());
  const auto path = JoinPath(dir, "f");
  const auto write = [](const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; };
  EXPECT_FALSE(StampOf(path).has_value());
  write(path, "one");
  auto fresh = StampOf(path);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->size, 3);
  EXPECT_FALSE(fresh->settled);
  EXPECT_EQ(StampOf(path), fresh);

  const auto old = std::filesystem::last_write_time(path) - std::chrono::hours(1);
  std::filesystem::last_write_time(path, old);
  auto aged = StampOf(path);
  ASSERT_TRUE(aged.has_value());
  EXPECT_NE(aged, fresh);
#ifndef _WIN32
  // Setting the time is itself a change of the file's record, which Linux keeps apart.
  EXPECT_FALSE(aged->settled);
#endif

  // Another file renamed over it, of the same size: another stamp (on Linux even with the same time).
  const auto other = JoinPath(dir, "g");
  write(other, "two");
#ifndef _WIN32
  std::filesystem::last_write_time(other, old);
#endif
  std::filesystem::rename(other, path);
  EXPECT_NE(StampOf(path), aged);
  std::filesystem::remove_all(dir);
}

// Each call makes a folder of its own that only its creator's side can open.
TEST(FileTest, PrivateFoldersAreFreshAndClosedToOthers) {
  auto parent = JoinPath(TempDir(), "lumarest-private-dir-test");
  std::filesystem::remove_all(parent);
  ASSERT_TRUE(CreateDirectories(parent).ok());
  auto a = MakePrivateDir(parent, "LumarestUpgrade-");
  auto b = MakePrivateDir(parent, "LumarestUpgrade-");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_NE(*a, *b);
  EXPECT_EQ(BaseName(*a).rfind("LumarestUpgrade-", 0), 0u);
  EXPECT_GT(BaseName(*a).size(), std::string("LumarestUpgrade-").size());
  EXPECT_EQ(DirName(*a), parent);
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::u8path(*a)));
  auto info = DescribeFileAccess(*a);
  ASSERT_TRUE(info.ok()) << info.error().Message();
#ifdef _WIN32
  if (FileAccessListsKept()) {
    EXPECT_TRUE(info->protectedAcl);
    auto allowed = info->allowed;
    std::sort(allowed.begin(), allowed.end());
    EXPECT_EQ(allowed, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"}));
  }
#else
  EXPECT_EQ(info->mode, 0700);
  EXPECT_EQ(info->owner, static_cast<long>(::geteuid()));
#endif
  EXPECT_FALSE(MakePrivateDir(JoinPath(parent, "missing"), "x-").ok());
  std::filesystem::remove_all(parent);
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

// The answer follows the process's own rights, checked another way: an enabled membership of
// the Administrators group (Windows, and Wine's default prefix) or uid 0.
TEST(IdentityTest, ElevationFollowsTheProcessRights) {
  auto elevated = IsElevated();
  ASSERT_TRUE(elevated.ok()) << elevated.error().Message();
#ifdef _WIN32
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                       &admins));
  BOOL member = FALSE;
  ASSERT_TRUE(CheckTokenMembership(nullptr, admins, &member));
  FreeSid(admins);
  EXPECT_EQ(*elevated, member != FALSE);
#else
  EXPECT_EQ(*elevated, ::geteuid() == 0);
#endif
}

}  // namespace
}  // namespace lumarest::platform
