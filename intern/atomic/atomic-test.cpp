#include "intern/atomic/atomic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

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
