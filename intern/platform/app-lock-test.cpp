#include "intern/platform/app-lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "intern/platform/platform.h"

namespace lumarest::platform {
namespace {

class AppLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("app-lock-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    old_ = GetEnv("XDG_RUNTIME_DIR");
    SetEnv("XDG_RUNTIME_DIR", dir_.string());
  }
  void TearDown() override {
    if (old_) SetEnv("XDG_RUNTIME_DIR", *old_);
    else UnsetEnv("XDG_RUNTIME_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

// A second holder is refused while the first holds the name, and gets it once released; another
// name is independent.
TEST_F(AppLockTest, OneHolderPerName) {
  const std::string name = "lumarest-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  auto a = NewAppLock();
  auto b = NewAppLock();
  ASSERT_TRUE(a->GetAppLock(name).ok());
  auto refused = b->GetAppLock(name);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), kAlreadyRunning);
  EXPECT_EQ(refused.error().Kind(), common::ErrorKind::kExists);
  auto other = NewAppLock();
  EXPECT_TRUE(other->GetAppLock(name + "-other").ok());
  ASSERT_TRUE(a->ReleaseAppLock().ok());
  EXPECT_TRUE(a->ReleaseAppLock().ok());
  EXPECT_TRUE(b->GetAppLock(name).ok());
}

#ifndef _WIN32
// The lock file is never a symlink planted by someone else.
TEST_F(AppLockTest, RefusesASymlinkedLockFile) {
  std::ofstream(dir_ / "target") << "x";
  std::filesystem::create_symlink(dir_ / "target", dir_ / "planted-ui.lock");
  auto lock = NewAppLock();
  EXPECT_FALSE(lock->GetAppLock("planted").ok());
}
#endif

TEST(ModificationTimeTest, FollowsTheFileAndFailsWhenMissing) {
  auto path = std::filesystem::temp_directory_path() /
              ("mtime-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::ofstream(path) << "x";
  auto first = ModificationTime(path.string());
  ASSERT_TRUE(first.ok());
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
  auto second = ModificationTime(path.string());
  ASSERT_TRUE(second.ok());
  // Moved 5 s on (MinGW's runtime sets it less exactly): a later time, by seconds.
  EXPECT_GT(*second - *first, 1'000'000'000);
  EXPECT_LT(*second - *first, 10'000'000'000);
  std::filesystem::remove(path);
  auto gone = ModificationTime(path.string());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Kind(), common::ErrorKind::kNotExist);
}

}  // namespace
}  // namespace lumarest::platform
