#include "cmd/lumarest/daemon/methods/methods-doctor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "intern/common/gate-test.h"

namespace lumarest::daemonmethods {
namespace {

using namespace std::chrono_literals;

using lumarest::testing::Gate;

void WaitUntil(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!cond() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(cond());
}

TEST(RunDoctorMethodTest, AnswersTheReportWithTheThirtySecondBudget) {
  daemonrpc::MethodTable t;
  std::vector<std::chrono::milliseconds> budgets;
  RegisterDoctorMethods(t, [&](std::chrono::milliseconds b) {
    budgets.push_back(b);
    return std::string("lumarest doctor not run: no executable\n");
  });
  auto entry = t.Find("Daemon.RunDoctor");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->access, daemonrpc::Access::kOpen);
  auto r = entry->handler({{"ignored", true}}, platform::PipeCaller{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (rpcclient::Map{{"Report", std::string("lumarest doctor not run: no executable\n")}}));
  EXPECT_EQ(budgets, std::vector<std::chrono::milliseconds>{30s});
}

// Callers that arrive while a run goes on get its report; the next caller after it starts anew.
TEST(RunDoctorMethodTest, ConcurrentCallersShareOneRun) {
  std::atomic<int> runs{0};
  // Not std::latch: its wait hung about one run in six under Wine.
  Gate release;
  SharedDoctorRun shared([&](std::chrono::milliseconds) {
    const int n = ++runs;
    if (n == 1) release.Wait();
    return "report " + std::to_string(n);
  });
  std::vector<std::string> got(4);
  {
    std::vector<std::jthread> callers;
    callers.emplace_back([&] { got[0] = shared.Get(); });
    EXPECT_TRUE(release.WaitUntilEntered());
    for (int i = 1; i < 4; ++i) callers.emplace_back([&, i] { got[i] = shared.Get(); });
    WaitUntil([&] { return shared.Joined() == 3; });
    release.Open();
  }
  EXPECT_EQ(runs.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, "report 1");
  EXPECT_EQ(shared.Joined(), 0);
  EXPECT_EQ(shared.Get(), "report 2");
}

}  // namespace
}  // namespace lumarest::daemonmethods
