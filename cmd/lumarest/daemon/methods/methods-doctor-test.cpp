#include "cmd/lumarest/daemon/methods/methods-doctor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace lumarest::daemonmethods {
namespace {

using namespace std::chrono_literals;

// Opened once, waited on by any number: std::latch's wait hung now and then under Wine.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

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
  Gate entered, release;
  SharedDoctorRun shared([&](std::chrono::milliseconds) {
    const int n = ++runs;
    if (n == 1) {
      entered.Open();
      release.Wait();
    }
    return "report " + std::to_string(n);
  });
  std::vector<std::string> got(4);
  {
    std::vector<std::jthread> callers;
    callers.emplace_back([&] { got[0] = shared.Get(); });
    entered.Wait();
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
