#include "intern/platform/service-manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "intern/platform/platform.h"

namespace lumarest::platform {
namespace {

namespace fs = std::filesystem;

TEST(InterruptListenerTest, EveryListenerSeesARequest) {
  InterruptListener a;
  InterruptListener b;
  RaiseInterruptForTest("interrupt");
  EXPECT_EQ(a.Wait(), "interrupt");
  EXPECT_EQ(b.Wait(), "interrupt");
}

TEST(InterruptListenerTest, AStopRequestEndsTheWait) {
  InterruptListener a;
  std::stop_source stop;
  std::thread t([&] { stop.request_stop(); });
  EXPECT_EQ(a.Wait(stop.get_token()), std::nullopt);
  t.join();
}

#ifndef _WIN32
// Through the installed handlers and the reader that waits on them without waking on a timer.
TEST(InterruptListenerTest, SignalsReachTheListenersByName) {
  InterruptListener a;
  for (const auto& [sig, name] : {std::pair{SIGTERM, "terminated"}, std::pair{SIGINT, "interrupt"}}) {
    ASSERT_EQ(::raise(sig), 0);
    std::stop_source giveUp;
    std::jthread guard([&](std::stop_token own) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock l(mu);
      if (!cv.wait_for(l, own, std::chrono::seconds(10), [] { return false; })) giveUp.request_stop();
    });
    EXPECT_EQ(a.Wait(giveUp.get_token()), std::optional<std::string>(name));
  }
}

class SimulatedManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("lumarest-scm-test-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(root_ / "state");
    SetEnv("WINSIM_ROOT", root_.string());
  }
  void TearDown() override {
    UnsetEnv("WINSIM_ROOT");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string Table() {
    std::ifstream in(root_ / "state" / "services.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path root_;
};

TEST_F(SimulatedManagerTest, CreateQueryDeleteInTheSharedTable) {
  auto m = ConnectServiceManager();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ServiceConfig c{.name = "Demo", .displayName = "Demo Service", .description = "d", .executable = "/opt/demo bin/demo"};
  auto svc = (*m)->Create(c);
  ASSERT_TRUE(svc.ok()) << svc.error().Message();
  EXPECT_NE(Table().find(R"("binPath": "\"/opt/demo bin/demo\"")"), std::string::npos) << Table();
  EXPECT_EQ((*svc)->Query().value_or(0), kServiceStopped);

  auto twice = (*m)->Create(c);
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(twice.error().Is(common::ErrorKind::kExists));

  auto opened = (*m)->Open("demo");  // names without case, as on Windows
  ASSERT_TRUE(opened.ok());
  auto stop = (*opened)->Control(kServiceControlStop);
  ASSERT_FALSE(stop.ok());
  EXPECT_EQ(stop.error().Message(), "The service has not been started.");

  ASSERT_TRUE((*opened)->Delete().ok());
  auto gone = (*m)->Open("Demo");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(common::ErrorKind::kNotExist));
}

TEST_F(SimulatedManagerTest, ARunningProcessIsRunningAndItsStopIsATerminationRequest) {
  // A process of this test stands for the service.
  std::ofstream(root_ / "state" / "services.json")
      << R"({"Demo": {"name": "Demo", "binPath": "x", "start": "auto", "pid": )" << ::getpid()
      << R"(, "stopping": false, "exitCode": 0}})";
  auto m = ConnectServiceManager();
  ASSERT_TRUE(m.ok());
  auto svc = (*m)->Open("Demo");
  ASSERT_TRUE(svc.ok());
  EXPECT_EQ((*svc)->Query().value_or(0), kServiceRunning);
  // Starting what runs is refused before anything starts.
  EXPECT_FALSE((*svc)->Start().ok());
}

TEST_F(SimulatedManagerTest, NothingStartsInTheMachinesOwnNetworkNamespace) {
  auto m = ConnectServiceManager();
  ASSERT_TRUE(m.ok());
  auto svc = (*m)->Create(ServiceConfig{.name = "Demo", .executable = "/bin/true"});
  ASSERT_TRUE(svc.ok());
  auto st = (*svc)->Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message(), "refusing to start a service in the machine's own network namespace");
  EXPECT_EQ((*svc)->Query().value_or(0), kServiceStopped);
}

TEST_F(SimulatedManagerTest, TheStartTypeIsTheTablesAndAServiceOfTheSystemRunsNothing) {
  std::ofstream(root_ / "state" / "services.json")
      << R"({"RemoteAccess": {"name": "RemoteAccess", "binPath": "", "start": "demand", "builtin": true, "pid": null}})";
  auto m = ConnectServiceManager();
  ASSERT_TRUE(m.ok());
  auto svc = (*m)->Open("remoteaccess");
  ASSERT_TRUE(svc.ok());
  EXPECT_EQ((*svc)->StartType().value_or(ServiceStartType::kBoot), ServiceStartType::kDemand);
  ASSERT_TRUE((*svc)->SetStartType(ServiceStartType::kAuto).ok());
  EXPECT_NE(Table().find(R"("start": "auto")"), std::string::npos) << Table();
  EXPECT_EQ((*svc)->StartType().value_or(ServiceStartType::kBoot), ServiceStartType::kAuto);

  ASSERT_TRUE((*svc)->Start().ok());
  EXPECT_EQ((*svc)->Query().value_or(0), kServiceRunning);
  EXPECT_EQ((*svc)->Control(kServiceControlStop).value_or(0), kServiceStopped);
  EXPECT_EQ((*svc)->Query().value_or(0), kServiceStopped);

  ASSERT_TRUE((*svc)->SetStartType(ServiceStartType::kDisabled).ok());
  EXPECT_FALSE((*svc)->Start().ok());
  EXPECT_EQ((*svc)->Query().value_or(0), kServiceStopped);
}

TEST_F(SimulatedManagerTest, WithoutASimulatedHostThereIsNoManager) {
  UnsetEnv("WINSIM_ROOT");
  auto saved = GetEnv("SystemRoot");
  UnsetEnv("SystemRoot");
  EXPECT_FALSE(ConnectServiceManager().ok());
  if (saved) SetEnv("SystemRoot", *saved);
}
#endif

#ifdef _WIN32
// The dispatcher under the real service manager (Wine's): install a service process, start it,
// stop it. What Wine cannot show: session 0 and the service account (its services run as the
// logged-on user), the shutdown control at system shutdown, and the recovery actions.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string self = ::testing::internal::GetArgvs()[0];
    exe_ = JoinPath(DirName(self), "service-fixture.exe");
    log_ = JoinPath(DirName(self), "service-fixture.log");
    std::error_code ec;
    fs::remove(log_, ec);
    auto m = ConnectServiceManager();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    manager_ = std::move(*m);
    RemoveService();
  }
  void TearDown() override {
    if (manager_) RemoveService();
  }
  void RemoveService() {
    auto old = manager_->Open(kName);
    if (!old.ok()) return;
    (void)(*old)->Control(kServiceControlStop);
    (void)(*old)->Delete();
  }
  std::string Log() {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Polls the reported state until it is want, within the deadline.
  bool WaitForState(Service& s, int want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto st = s.Query();
      if (st.ok() && *st == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  static constexpr const char* kName = "LumarestServiceFixture";
  std::string exe_, log_;
  std::unique_ptr<ServiceManager> manager_;
};

TEST_F(DispatcherTest, StartRunsTheHandlerAndStopEndsTheDispatcher) {
  auto svc = manager_->Create(ServiceConfig{.name = kName, .displayName = "Lumarest service fixture",
                                            .executable = exe_, .autoStart = false});
  ASSERT_TRUE(svc.ok()) << svc.error().Message();
  auto again = manager_->Create(ServiceConfig{.name = kName, .displayName = "x", .executable = exe_, .autoStart = false});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(common::ErrorKind::kExists)) << again.error().Message();

  ASSERT_TRUE((*svc)->Start().ok());
  ASSERT_TRUE(WaitForState(**svc, kServiceRunning)) << Log();
  EXPECT_EQ(Log(), "start\n");

  auto stopped = (*svc)->Control(kServiceControlStop);
  ASSERT_TRUE(stopped.ok()) << stopped.error().Message();
  ASSERT_TRUE(WaitForState(**svc, kServiceStopped)) << Log();
  // The process may still be writing its last line once the manager reports stopped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Log().find("returned") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Log(), "start\nstop\nreturned\n");

  ASSERT_TRUE((*svc)->Delete().ok());
  svc->reset();
  EXPECT_TRUE(manager_->Open(kName).error().Is(common::ErrorKind::kNotExist));
}

TEST_F(DispatcherTest, TheStartTypeChangesAndADisabledServiceDoesNotStart) {
  auto svc = manager_->Create(ServiceConfig{.name = kName, .executable = exe_, .autoStart = false});
  ASSERT_TRUE(svc.ok()) << svc.error().Message();
  auto type = (*svc)->StartType();
  ASSERT_TRUE(type.ok()) << type.error().Message();
  EXPECT_EQ(*type, ServiceStartType::kDemand);
  ASSERT_TRUE((*svc)->SetStartType(ServiceStartType::kAuto).ok());
  auto opened = manager_->Open(kName);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ((*opened)->StartType().value_or(ServiceStartType::kBoot), ServiceStartType::kAuto);
  ASSERT_TRUE((*opened)->SetStartType(ServiceStartType::kDisabled).ok());
  EXPECT_EQ((*svc)->StartType().value_or(ServiceStartType::kBoot), ServiceStartType::kDisabled);
  EXPECT_FALSE((*svc)->Start().ok());
  EXPECT_EQ((*svc)->Query().value_or(0), kServiceStopped);
}

TEST_F(DispatcherTest, AProcessTheManagerDidNotStartCannotRunAsAService) {
  ServiceHandler h{.start = [] { return common::Status{}; }, .stop = [] {}};
  auto st = RunAsService(kName, h);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(Log().empty());
}
#endif

}  // namespace
}  // namespace lumarest::platform
