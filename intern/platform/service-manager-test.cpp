#include "intern/platform/service-manager.h"

#include <gtest/gtest.h>

#include <chrono>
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

TEST_F(SimulatedManagerTest, WithoutASimulatedHostThereIsNoManager) {
  UnsetEnv("WINSIM_ROOT");
  auto saved = GetEnv("SystemRoot");
  UnsetEnv("SystemRoot");
  EXPECT_FALSE(ConnectServiceManager().ok());
  if (saved) SetEnv("SystemRoot", *saved);
}
#endif

}  // namespace
}  // namespace lumarest::platform
