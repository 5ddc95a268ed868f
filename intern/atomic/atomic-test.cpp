#include "intern/atomic/atomic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "intern/logging/logging.h"
#include "intern/platform/file.h"
#include "intern/platform/platform.h"
#include "intern/system/system.h"

namespace lumarest::atomic {
namespace {

namespace fs = std::filesystem;
using platform::JoinPath;

class AtomicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = JoinPath(platform::TempDir(),
                   std::string("lumarest-atomic-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(fs::path(dir));
    ASSERT_TRUE(platform::CreateDirectories(dir).ok());
    target = JoinPath(dir, "config.json");
  }
  void TearDown() override {
    system::SetFreeSpaceFuncForTest(nullptr);
    logging::ResetForTest();
    fs::remove_all(fs::path(dir));
  }
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(fs::path(dir))) {
      auto name = e.path().filename().string();
      if (name.starts_with(".tmp-")) out.push_back(name);
    }
    return out;
  }
  std::string dir, target;
};

TEST_F(AtomicTest, ReplacesWholeFileAndLeavesNoTemporary) {
  ASSERT_TRUE(WriteFile(target, std::string(5000, 'o')).ok());
  ASSERT_TRUE(WriteFile(target, "new").ok());
  EXPECT_EQ(*platform::ReadWholeFile(target), "new");
  EXPECT_TRUE(Leftovers().empty());
#ifndef _WIN32
  EXPECT_EQ(fs::status(fs::path(target)).permissions() & fs::perms::all, fs::perms(0644));
#endif
}

TEST_F(AtomicTest, FailingSourceLeavesOldFileAndNoTemporary) {
  ASSERT_TRUE(WriteFile(target, "old content").ok());
  auto st = WriteFile(target, [](const auto& sink) -> common::Status {
    if (auto s = sink("partial "); !s.ok()) return s;
    return common::Error("source broke");
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message(), "source broke");
  EXPECT_EQ(*platform::ReadWholeFile(target), "old content");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(AtomicTest, ReaderAlongsideWriterSeesOnlyWholeVersions) {
  const std::string a(64 * 1024, 'a'), b(96 * 1024, 'b');
  ASSERT_TRUE(WriteFile(target, a).ok());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      auto got = platform::ReadWholeFile(target);
      if (!got.ok()) continue;  // the replace window on Windows
      ++reads;
      if (*got != a && *got != b) ++torn;
    }
  });
  int failedWrites = 0;
  for (int i = 0; i < 200; ++i) failedWrites += !WriteFile(target, i % 2 ? a : b).ok();
  done = true;
  reader.join();
  EXPECT_EQ(failedWrites, 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

// The desktop program and the command line read config.json while the agent saves it: no save
// may fail or vanish because a reader has the file open.
class SavesBesideReader : public AtomicTest, public ::testing::WithParamInterface<int> {};

TEST_P(SavesBesideReader, AllTwoHundredLand) {
  const int mode = GetParam();
  ASSERT_TRUE(WriteFile(target, "{\"v\": -1}", mode).ok());
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      if (platform::ReadWholeFile(target).ok()) ++reads;
    }
  });
  std::vector<int> failed;
  for (int i = 0; i < 200; ++i) {
    std::string content = "{\"v\": " + std::to_string(i) + "}";
    if (!WriteFile(target, content, mode).ok() || *platform::ReadWholeFile(target) != content) failed.push_back(i);
  }
  done = true;
  reader.join();
  EXPECT_TRUE(failed.empty()) << failed.size() << " of 200 saves failed or vanished, first " << failed.front();
  EXPECT_EQ(*platform::ReadWholeFile(target), "{\"v\": 199}");
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_GT(reads.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(SharedAndPrivate, SavesBesideReader, ::testing::Values(0644, 0600));

void ExpectPrivate(const platform::FileAccessInfo& info, const std::string& what) {
#ifdef _WIN32
  EXPECT_TRUE(info.protectedAcl) << what;
  std::vector<std::string> sids = info.allowed;
  std::sort(sids.begin(), sids.end());
  EXPECT_EQ(sids, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"})) << what;
#else
  EXPECT_EQ(info.mode, 0600) << what;
#endif
}

TEST_F(AtomicTest, PrivateModeRestrictsTheFileFromItsCreation) {
  // What the creation itself asks for, independent of what the file system keeps.
  auto asked = platform::PrivateFileAccess();
  ASSERT_TRUE(asked.ok()) << asked.error().Message();
  ExpectPrivate(*asked, "descriptor given at creation");

  // The same creation the save uses, checked while the file is still empty.
  std::string empty = JoinPath(dir, "empty.conf");
  {
    auto h = platform::WriteFileHandle::CreateNew(empty, platform::WriteFileHandle::Access::kPrivate);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    ASSERT_TRUE(h->Close().ok());
  }
  ASSERT_TRUE(WriteFile(target, "shared").ok());
  ASSERT_TRUE(WriteFile(target, "secret", 0600).ok());  // replaces a file that was readable
  EXPECT_EQ(*platform::ReadWholeFile(target), "secret");
  if (!platform::FileAccessListsKept()) GTEST_SKIP() << "this system keeps no per-file access lists";
  for (const auto& path : {empty, target}) {
    auto info = platform::DescribeFileAccess(path);
    ASSERT_TRUE(info.ok()) << info.error().Message();
    ExpectPrivate(*info, path);
  }
  ASSERT_TRUE(WriteFile(target, "shared again").ok());
#ifdef _WIN32
  EXPECT_FALSE(platform::DescribeFileAccess(target)->protectedAcl);  // the folder's access again
#else
  EXPECT_EQ(platform::DescribeFileAccess(target)->mode, 0644);
#endif
}

TEST_F(AtomicTest, StateFileNeedsOneMebibyteFree) {
  ASSERT_TRUE(WriteFile(target, "old").ok());
  std::vector<std::string> lines;
  logging::SetSinkForTest([&](const std::string& l) { lines.push_back(l); });

  std::uint64_t free = 1024 * 1024;
  system::SetFreeSpaceFuncForTest([&](const std::string&) -> common::Result<std::uint64_t> { return free; });
  ASSERT_TRUE(WriteStateFile(target, "exactly enough").ok());
  EXPECT_EQ(*platform::ReadWholeFile(target), "exactly enough");

  free = 1024 * 1024 - 1;
  auto st = WriteStateFile(target, "too little");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message(), "insufficient disk space: 1048575 bytes available, need 1048576 bytes");
  EXPECT_EQ(*platform::ReadWholeFile(target), "exactly enough");
  EXPECT_TRUE(Leftovers().empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[W] daemon - Low disk space warning: only 1048575 bytes available, need 1048576 bytes"),
            std::string::npos);

  system::SetFreeSpaceFuncForTest(
      [](const std::string&) -> common::Result<std::uint64_t> { return common::Error("device not ready"); });
  EXPECT_EQ(WriteStateFile(target, "x").Message(), "failed to check disk space: device not ready");
}

}  // namespace
}  // namespace lumarest::atomic
