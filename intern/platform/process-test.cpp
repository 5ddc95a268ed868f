#include "intern/platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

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

// What a tool wrote before its time-out is kept when asked for; without asking, a time-out stays an
// error.
TEST(RunToolTest, OutputBeforeATimeoutIsKeptWhenAsked) {
  auto r = RunTool(Fixture(), {"started", "--sleep-ms", "20000"},
                   {.timeout = 500ms, .keepOutputOnTimeout = true, .combineOutput = true});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->exitCode, -1);
  EXPECT_EQ(r->out, "arg=started\narg=--sleep-ms\n");
  auto quick = RunTool(Fixture(), {"done"}, {.timeout = 20s, .keepOutputOnTimeout = true});
  ASSERT_TRUE(quick.ok());
  EXPECT_FALSE(quick->timedOut);
  EXPECT_EQ(quick->exitCode, 0);
}

// A tool that writes more than the cap runs to its end (it is never left blocked on a full pipe)
// and the run keeps the first maxOutput bytes.
TEST(RunToolTest, OutputPastTheCapIsDroppedAndMarked) {
  struct Case {
    std::size_t cap;
    long long bytes;
    bool truncated;
  };
  for (const Case c : {Case{1000, 300000, true}, Case{kMaxToolOutput, 3 << 20, true}, Case{kMaxToolOutput, 1000, false}}) {
    auto r = RunTool(Fixture(), {"--spam", std::to_string(c.bytes), "--exit", "4"},
                     {.timeout = 60s, .maxOutput = c.cap});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->exitCode, 4);
    EXPECT_EQ(r->truncated, c.truncated) << c.bytes;
    const std::size_t whole = ("arg=--spam\narg=" + std::to_string(c.bytes) + "\narg=--exit\narg=4\n").size() +
                              static_cast<std::size_t>(c.bytes);
    EXPECT_EQ(r->out.size(), std::min(c.cap, whole)) << c.bytes;
    EXPECT_EQ(r->out.substr(0, 11), "arg=--spam\n");
  }
}

TEST(RunToolTest, MissingToolIsANotExistError) {
  auto r = RunTool(JoinPath(TempDir(), "no-such-tool-lumarest.exe"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(common::ErrorKind::kNotExist)) << r.error().Message();
}

// Both tools run at once; each run sees exactly its own tool's output.
TEST(RunToolTest, TwoConcurrentSlowToolsEachGetTheirOwnOutput) {
  common::Result<ToolResult> a = common::Error("not run"), b = common::Error("not run");
  {
    std::jthread ta([&] { a = RunTool(Fixture(), {"one", "--sleep-ms", "400", "--stderr", "err-one"}); });
    std::jthread tb([&] { b = RunTool(Fixture(), {"two", "--sleep-ms", "300", "--stderr", "err-two"}); });
  }
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(a->out, "arg=one\narg=--sleep-ms\narg=400\narg=--stderr\narg=err-one\n");
  EXPECT_EQ(a->err, "err-one\n");
  EXPECT_EQ(b->out, "arg=two\narg=--sleep-ms\narg=300\narg=--stderr\narg=err-two\n");
  EXPECT_EQ(b->err, "err-two\n");
}

// Another part of the process holds an inheritable pipe (as another run does between making its
// pipes and starting its tool). A tool started meanwhile must not keep that pipe's writing end:
// once the owner closes it, its reader sees the end at once, while the tool still runs.
TEST(RunToolTest, AToolInheritsNoOtherPipeEnds) {
  const std::string dir = JoinPath(TempDir(), "lumarest-inherit-" + std::to_string(
      std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  const std::string started = JoinPath(dir, "started"), release = JoinPath(dir, "release");
#ifdef _WIN32
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, &sa, 0));
#else
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inheritable on purpose
#endif
  common::Result<ToolResult> slow = common::Error("not run");
  std::jthread t([&] { slow = RunTool(Fixture(), {"--touch", started, "--wait-file", release}); });
  // Stops the tool on every way out of the test.
  struct Release {
    std::string path;
    ~Release() { std::ofstream(path) << "go"; }
  } releaseOnExit{release};

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!FileExists(started) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(FileExists(started)) << "the tool did not start";

  bool ended = false;
#ifdef _WIN32
  CloseHandle(w);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    DWORD avail = 0;
    ended = !PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr) && GetLastError() == ERROR_BROKEN_PIPE;
    if (!ended) std::this_thread::sleep_for(5ms);
  }
  CloseHandle(r);
#else
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  ended = ::poll(&p, 1, 10000) == 1 && (p.revents & POLLHUP);
  ::close(fds[0]);
#endif
  EXPECT_TRUE(ended) << "the running tool holds the other pipe's writing end";
  EXPECT_FALSE(FileExists(release));
}

}  // namespace
}  // namespace lumarest::platform
