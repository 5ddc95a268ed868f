#include "cmd/lumarest/daemon/core/service-ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace lumarest::daemon {
namespace {

using namespace std::chrono_literals;

// A service table in memory. A started service reports the states of `afterStart` one query at a
// time and then stays in the last one.
struct Table {
  struct Entry {
    int state = platform::kServiceStopped;
    std::vector<int> afterStart;
  };
  std::mutex mu;
  std::map<std::string, Entry> services;
  std::atomic<int> queries{0};
  std::vector<std::string> calls;
};

class FakeService final : public platform::Service {
 public:
  FakeService(std::shared_ptr<Table> t, std::string name) : t_(std::move(t)), name_(std::move(name)) {}
  common::Result<int> Query() override {
    std::lock_guard lock(t_->mu);
    ++t_->queries;
    auto& e = t_->services.at(name_);
    if (!e.afterStart.empty()) {
      e.state = e.afterStart.front();
      if (e.afterStart.size() > 1) e.afterStart.erase(e.afterStart.begin());
    }
    return e.state;
  }
  common::Status Start() override {
    std::lock_guard lock(t_->mu);
    t_->calls.push_back("start " + name_);
    auto& e = t_->services.at(name_);
    if (e.state != platform::kServiceStopped) return common::Error("An instance of the service is already running.");
    e.state = platform::kServiceStartPending;
    return {};
  }
  common::Result<int> Control(int control) override {
    std::lock_guard lock(t_->mu);
    t_->calls.push_back("control " + std::to_string(control) + " " + name_);
    auto& e = t_->services.at(name_);
    if (e.state == platform::kServiceStopped) return common::Error("The service has not been started.");
    e.state = platform::kServiceStopped;
    return static_cast<int>(platform::kServiceStopPending);
  }
  common::Status Delete() override {
    std::lock_guard lock(t_->mu);
    t_->services.erase(name_);
    return {};
  }

 private:
  std::shared_ptr<Table> t_;
  std::string name_;
};

class FakeManager final : public platform::ServiceManager {
 public:
  explicit FakeManager(std::shared_ptr<Table> t) : t_(std::move(t)) {}
  common::Result<std::unique_ptr<platform::Service>> Open(const std::string& name) override {
    std::lock_guard lock(t_->mu);
    if (!t_->services.count(name))
      return common::Error("The specified service does not exist as an installed service.", common::ErrorKind::kNotExist);
    return std::unique_ptr<platform::Service>(std::make_unique<FakeService>(t_, name));
  }
  common::Result<std::unique_ptr<platform::Service>> Create(const platform::ServiceConfig& c) override {
    std::lock_guard lock(t_->mu);
    t_->calls.push_back("create " + c.name + " " + c.executable);
    if (t_->services.count(c.name)) return common::Error("The specified service already exists.", common::ErrorKind::kExists);
    t_->services[c.name] = {};
    return std::unique_ptr<platform::Service>(std::make_unique<FakeService>(t_, c.name));
  }

 private:
  std::shared_ptr<Table> t_;
};

class ServiceOpsTest : public ::testing::Test {
 protected:
  Daemon MakeDaemon() {
    return Daemon(clock_, [t = table_]() -> common::Result<std::unique_ptr<platform::ServiceManager>> {
      return std::unique_ptr<platform::ServiceManager>(std::make_unique<FakeManager>(t));
    });
  }
  // Runs op on a task and moves the manual clock one poll at a time, each time only after the
  // task has queried again, until op returns.
  template <typename F>
  void DriveUntilDone(F&& op) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      op();
      done = true;
    });
    int seen = -1;
    while (!done) {
      if (table_->queries.load() > seen && clock_->WaitForSleepers(1, 10ms)) {
        seen = table_->queries.load();
        clock_->Advance(kServiceStatePoll);
      }
      std::this_thread::yield();
    }
    t.join();
  }

  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

TEST_F(ServiceOpsTest, AStartThatNeverReachesRunningTimesOutAfterFifteenSeconds) {
  table_->services["Slow"].afterStart = {platform::kServiceStartPending};
  auto d = MakeDaemon();
  const auto began = clock_->Now();
  common::Result<std::string> r = std::string();
  DriveUntilDone([&] { r = d.StartService("Slow"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "timeout waiting for service to go to state=Running");
  EXPECT_GE(clock_->Now() - began, 15s);
  EXPECT_LT(clock_->Now() - began, 15s + 2 * kServiceStatePoll);
  // The service keeps starting.
  EXPECT_EQ(d.QueryService("Slow").value_or(""), "StartPending");
}

TEST_F(ServiceOpsTest, AStartThatReachesRunningAnswersRunning) {
  table_->services["Quick"].afterStart = {platform::kServiceStartPending, platform::kServiceStartPending,
                                          platform::kServiceRunning};
  auto d = MakeDaemon();
  common::Result<std::string> r = std::string();
  DriveUntilDone([&] { r = d.StartService("Quick"); });
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "Running");
}

TEST_F(ServiceOpsTest, FailuresCarryTheirTexts) {
  table_->services["Stopped"] = {};
  auto d = MakeDaemon();

  auto q = d.QueryService("Missing");
  EXPECT_FALSE(q.ok());

  auto stop = d.StopService("Stopped");
  ASSERT_FALSE(stop.ok());
  EXPECT_EQ(stop.error().Message(), "could not send control=1: The service has not been started.");

  EXPECT_EQ(d.StartService("Missing").error().Message(),
            "could not access service: The specified service does not exist as an installed service.");
  EXPECT_EQ(d.RemoveService("Missing").Message(), "service Missing is not installed");
  EXPECT_EQ(d.WaitForServiceState("Missing", 1).Message(),
            "could not access service: The specified service does not exist as an installed service.");
}

TEST_F(ServiceOpsTest, InstallingTwiceFailsAndChangesNothing) {
  auto d = MakeDaemon();
  ASSERT_TRUE(d.InstallService("Svc", "Svc display", "desc", "/opt/svc.exe").ok());
  auto second = d.InstallService("Svc", "other", "other", "/opt/other.exe");
  EXPECT_EQ(second.Message(), "service Svc already exists");
  EXPECT_EQ(table_->calls, (std::vector<std::string>{"create Svc /opt/svc.exe"}));
}

TEST_F(ServiceOpsTest, StopWaitsForTheStoppedState) {
  table_->services["Run"].state = platform::kServiceRunning;
  auto d = MakeDaemon();
  common::Result<std::string> r = std::string("unset");
  DriveUntilDone([&] { r = d.StopService("Run"); });
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "");
  EXPECT_EQ(d.QueryService("Run").value_or(""), "Stopped");
}

TEST(ServiceStateNameTest, NamesTheSevenStates) {
  const char* names[] = {"", "Stopped", "StartPending", "StopPending", "Running", "ContinuePending", "PausePending",
                         "Paused", ""};
  for (int i = 0; i <= 8; ++i) EXPECT_EQ(ServiceStateName(i), names[i]) << i;
}

}  // namespace
}  // namespace lumarest::daemon
