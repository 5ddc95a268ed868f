#include "intern/platform/detached.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "intern/platform/platform.h"

namespace lumarest::platform {
namespace {

namespace fs = std::filesystem;

std::string Fixture() {
  std::string self = ::testing::internal::GetArgvs()[0];
#ifdef _WIN32
  return JoinPath(DirName(self), "tool-fixture.exe");
#else
  return JoinPath(DirName(self), "tool-fixture");
#endif
}

class DetachedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lumarest-detached-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(DetachedTest, OutputIsAppendedToTheExistingFileWithTheExtraEnvironment) {
  const fs::path log = dir_ / "agent.log";
  std::ofstream(log, std::ios::binary) << "before\n";
  auto out = AppendOnlyFile::OpenExisting(log.string());
  ASSERT_TRUE(out.ok()) << out.error().Message();
  auto child = DetachedChild::Start(Fixture(), {"--env", "LUMAREST_DETACHED", "--stderr", "to err", "two words"},
                                    {{"LUMAREST_DETACHED", "1"}}, std::move(*out));
  ASSERT_TRUE(child.ok()) << child.error().Message();
  EXPECT_GT(child->Pid(), 0);
  EXPECT_TRUE(child->Wait());
  const std::string text = Read(log);
  EXPECT_EQ(text.rfind("before\n", 0), 0u) << text;
  for (const char* want : {"arg=--env\n", "env=1\n", "to err\n", "arg=two words\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
}

TEST_F(DetachedTest, AMissingOutputFileIsNotCreated) {
  const fs::path log = dir_ / "missing.log";
  auto out = AppendOnlyFile::OpenExisting(log.string());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().Is(common::ErrorKind::kNotExist)) << out.error().Message();
  EXPECT_FALSE(fs::exists(log));
  // Without a file the child still runs, its output discarded.
  auto child = DetachedChild::Start(Fixture(), {"--exit", "3"}, {}, AppendOnlyFile());
  ASSERT_TRUE(child.ok()) << child.error().Message();
  EXPECT_TRUE(child->Wait());
}

TEST_F(DetachedTest, AMissingExecutableFailsToStart) {
  auto child = DetachedChild::Start((dir_ / "no-such-tool").string(), {}, {}, AppendOnlyFile());
  ASSERT_FALSE(child.ok());
  EXPECT_TRUE(child.error().Is(common::ErrorKind::kNotExist)) << child.error().Message();
}

TEST_F(DetachedTest, AStopEndsTheWaitButNotTheChild) {
  const fs::path log = dir_ / "agent.log";
  std::ofstream(log, std::ios::binary) << "";
  auto out = AppendOnlyFile::OpenExisting(log.string());
  ASSERT_TRUE(out.ok());
  auto child = DetachedChild::Start(Fixture(), {"--sleep-ms", "400", "after"}, {}, std::move(*out));
  ASSERT_TRUE(child.ok()) << child.error().Message();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(child->Wait(stop.get_token()));
  EXPECT_TRUE(child->Wait());
  EXPECT_NE(Read(log).find("arg=after"), std::string::npos) << "the child ran to its end";
}

#ifndef _WIN32
TEST_F(DetachedTest, TheChildLeadsANewProcessGroup) {
  auto child = DetachedChild::Start(Fixture(), {"--sleep-ms", "300"}, {}, AppendOnlyFile());
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(::getpgid(child->Pid()), child->Pid());
  EXPECT_NE(::getpgid(child->Pid()), ::getpgrp());
  EXPECT_TRUE(child->Wait());
}
#endif

// The agent's listener and log must not outlive it in a child ("agent restart" would find the
// port taken): nothing but the three standard streams reaches the child.
TEST_F(DetachedTest, TheChildInheritsNothingButItsStandardStreams) {
  const fs::path log = dir_ / "agent.log";
  std::ofstream(log, std::ios::binary) << "";
#ifdef _WIN32
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inheritable = CreateEventW(&sa, TRUE, TRUE, nullptr);
  ASSERT_NE(inheritable, nullptr);
  const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(inheritable));
#else
  const int inheritable = ::open((dir_ / "held").c_str(), O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC
  ASSERT_GE(inheritable, 3);
  const std::string value = "0";
#endif
  auto out = AppendOnlyFile::OpenExisting(log.string());
  ASSERT_TRUE(out.ok());
  auto child = DetachedChild::Start(Fixture(), {"--inherited", value}, {}, std::move(*out));
  ASSERT_TRUE(child.ok()) << child.error().Message();
  EXPECT_TRUE(child->Wait());
  const std::string text = Read(log);
  EXPECT_NE(text.find("arg=--inherited"), std::string::npos) << text;
  EXPECT_EQ(text.find("fd="), std::string::npos) << text;
#ifdef _WIN32
  EXPECT_NE(text.find("handle=closed"), std::string::npos) << text;
#endif
#ifdef _WIN32
  CloseHandle(inheritable);
#else
  ::close(inheritable);
#endif
}

TEST(OwnExecutableTest, NamesThisTestProgram) {
  auto self = OwnExecutable();
  ASSERT_TRUE(self.ok()) << self.error().Message();
  EXPECT_TRUE(fs::exists(*self));
  EXPECT_NE(BaseName(*self).find("platform-detached-test"), std::string::npos) << *self;
}

}  // namespace
}  // namespace lumarest::platform
