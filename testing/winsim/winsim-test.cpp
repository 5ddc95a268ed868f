// The shims as the agent meets them: started by RunTool with an argument list, recorded exactly,
// answering as scripted, and killed by the runner's time limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "intern/platform/platform.h"
#include "intern/platform/process.h"

namespace lumarest::platform {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kPython = "/usr/bin/python3";
const std::string kWinRoot = std::string(LUMAREST_SOURCE_DIR) + "/testing/winsim/winroot.py";

class WinSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = JoinPath(TempDir(), "winsim-test-XXXXXX");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    auto r = RunTool(kPython, {kWinRoot, "create", root_}, {.timeout = 30s});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->exitCode, 0) << r->err;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string System32(const std::string& tool) const { return JoinPath(root_, "Windows", "System32", tool); }

  void Script(const json& rule) {
    auto r = RunTool(kPython, {kWinRoot, "script", root_, rule.dump()}, {.timeout = 30s});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->exitCode, 0) << r->err;
  }

  std::vector<json> Calls() const {
    std::vector<json> out;
    std::ifstream in(JoinPath(root_, "state", "calls.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }

  std::string root_;
};

TEST_F(WinSimTest, QuotedRuleNameIsRecordedAsOneArgumentAndAnsweredFromState) {
  const std::vector<std::string> del = {"advfirewall", "firewall", "delete", "rule",
                                        "name=Lumarest Route IPv6 Block"};
  auto none = RunTool(System32("netsh.exe"), del, {.timeout = 30s});
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_EQ(none->exitCode, 1);
  EXPECT_NE(none->out.find("No rules match the specified criteria."), std::string::npos) << none->out;

  auto add = RunTool(System32("netsh.exe"),
                     {"advfirewall", "firewall", "add", "rule", "name=Lumarest Route IPv6 Block", "dir=out",
                      "action=block", "remoteip=2000::/3"},
                     {.timeout = 30s});
  ASSERT_TRUE(add.ok());
  EXPECT_EQ(add->exitCode, 0);
  auto gone = RunTool(System32("netsh.exe"), del, {.timeout = 30s});
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->exitCode, 0);
  EXPECT_NE(gone->out.find("Deleted 1 rule(s)."), std::string::npos) << gone->out;

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(calls[i]["tool"], "netsh.exe");
    EXPECT_EQ(calls[i]["args"].get<std::vector<std::string>>(), del);
  }
}

TEST_F(WinSimTest, ScriptedAnswerIsGivenAsOftenAsAskedThenTheToolAnswersItself) {
  Script({{"tool", "route.exe"},
          {"args", {"print", "-4"}},
          {"stdout", "scripted table\n"},
          {"stderr", "warn\n"},
          {"exit", 3},
          {"times", 1}});
  auto first = RunTool(System32("route.exe"), {"print", "-4"}, {.timeout = 30s});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->out, "scripted table\n");
  EXPECT_EQ(first->err, "warn\n");
  EXPECT_EQ(first->exitCode, 3);

  auto second = RunTool(System32("route.exe"), {"print", "-4"}, {.timeout = 30s});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->exitCode, 0);
  EXPECT_NE(second->out.find("IPv4 Route Table"), std::string::npos) << second->out;

  // A different argument list does not match the rule.
  Script({{"tool", "route.exe"}, {"args", {"delete", "10.0.0.0"}}, {"stdout", "x"}, {"exit", 9}});
  auto other = RunTool(System32("route.exe"), {"delete", "10.0.0.1"}, {.timeout = 30s});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->exitCode, 1);
  EXPECT_NE(other->out.find("Element not found"), std::string::npos) << other->out;
}

TEST_F(WinSimTest, ShimSleepingPastTheLimitIsKilledAndReportedAsTimedOut) {
  Script({{"tool", "ping.exe"}, {"prefix", {"-n", "1"}}, {"stdout", "late\n"}, {"delay", 60}});
  auto start = std::chrono::steady_clock::now();
  auto r = RunTool(System32("ping.exe"), {"-n", "1", "-w", "1000", "10.7.0.2"}, {.timeout = 10s});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok()) << "exit " << r->exitCode << " out " << r->out;
  EXPECT_TRUE(r.error().Is(common::ErrorKind::kTimeout)) << r.error().Message();
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 11s);

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  int pid = calls[0]["pid"].get<int>();
  // The runner killed it; it must not be left sleeping.
  EXPECT_NE(::kill(pid, 0), 0) << "shim " << pid << " is still running";
}

}  // namespace
}  // namespace lumarest::platform
