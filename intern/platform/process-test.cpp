#include "intern/platform/process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "intern/platform/platform.h"

namespace lumarest::platform {
namespace {

using namespace std::chrono_literals;

std::string Fixture() {
  // Built beside the test executable.
  std::string self = ::testing::internal::GetArgvs()[0];
#ifdef _WIN32
  return JoinPath(DirName(self), "tool-fixture.exe");
#else
  return JoinPath(DirName(self), "tool-fixture");
#endif
}

TEST(RunToolTest, EveryArgumentArrivesAsOneElement) {
  const std::vector<std::string> args = {"advfirewall", "firewall", "delete", "rule",
                                         "name=Lumarest Route IPv6 Block", "", "quote\"inside",
                                         "trailing\\", "back\\\\slash \\\"q\\\"", "$(touch /tmp/x) ; rm -rf"};
  auto r = RunTool(Fixture(), args);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::string want;
  for (const auto& a : args) want += "arg=" + a + "\n";
  EXPECT_EQ(r->out, want);
  EXPECT_EQ(r->exitCode, 0);
}

TEST(RunToolTest, SeparateOrCombinedOutputAndExitCode) {
  auto sep = RunTool(Fixture(), {"--stderr", "oops", "--exit", "3"});
  ASSERT_TRUE(sep.ok());
  EXPECT_EQ(sep->exitCode, 3);
  EXPECT_EQ(sep->err, "oops\n");
  EXPECT_EQ(sep->out, "arg=--stderr\narg=oops\narg=--exit\narg=3\n");

  auto comb = RunTool(Fixture(), {"--stderr", "oops"}, {.combineOutput = true});
  ASSERT_TRUE(comb.ok());
  EXPECT_NE(("\n" + comb->out).find("\noops\n"), std::string::npos);
  EXPECT_TRUE(comb->err.empty());
}

TEST(RunToolTest, InputAndExtraEnvironment) {
  auto r = RunTool(Fixture(), {"--env", "LUMAREST_FIXTURE_VAR", "--stdin"},
                   {.input = std::string("a\nb\n"), .extraEnv = {{"LUMAREST_FIXTURE_VAR", "v 1"}}});
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->out.find("env=v 1\n"), std::string::npos);
  EXPECT_NE(r->out.find("in=a\n"), std::string::npos);
  EXPECT_NE(r->out.find("in=b\n"), std::string::npos);
}

TEST(RunToolTest, ToolPastItsLimitIsKilledAndReportedAsTimeout) {
  auto start = std::chrono::steady_clock::now();
  auto r = RunTool(Fixture(), {"--sleep-ms", "20000"}, {.timeout = 300ms});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(common::ErrorKind::kTimeout));
  EXPECT_LT(took, 10s);
}

TEST(RunToolTest, MissingToolIsANotExistError) {
  auto r = RunTool(JoinPath(TempDir(), "no-such-tool-lumarest.exe"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(common::ErrorKind::kNotExist)) << r.error().Message();
}

}  // namespace
}  // namespace lumarest::platform
