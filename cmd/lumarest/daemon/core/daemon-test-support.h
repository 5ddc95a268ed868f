#pragma once
// Fixtures of the service's tests: a data folder of its own, a configuration, captured log lines
// and a desktop program that never answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/lumarest/daemon/rpc/rpc-events.h"
#include "cmd/lumarest/daemon/core/service.h"
#include "cmd/lumarest/daemon/core/sync.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/app-state.h"
#include "intern/models/config-manager.h"
#include "intern/platform/platform.h"
#include "intern/system/system.h"

namespace lumarest::daemon::testing {

namespace fs = std::filesystem;

class NoDesktop final : public rpcclient::ClientInterface {
 public:
  common::Result<rpcclient::Map> ElevateCall(const std::string&, const rpcclient::Map&, const std::string& pipe) override {
    return Refused(pipe);
  }
  common::Result<rpcclient::Map> ElevateCallWithTimeout(const std::string&, const rpcclient::Map&,
                                                        const std::string& pipe, common::Duration) override {
    return Refused(pipe);
  }
  common::Result<rpcclient::Map> ElevateCallAgent(const std::string&, const rpcclient::Map&) override {
    return Refused(rpcclient::kAgentPipe);
  }
  common::Result<rpcclient::Map> ElevateCallAgentWithTimeout(const std::string&, const rpcclient::Map&,
                                                             common::Duration) override {
    return Refused(rpcclient::kAgentPipe);
  }
  common::Result<rpcclient::Map> ElevateCallApp(const std::string&, const rpcclient::Map&) override {
    ++appCalls;
    return Refused(rpcclient::kAppPipe);
  }
  std::atomic<int> appCalls{0};

 private:
  static common::Error Refused(const std::string& pipe) {
    return common::Error(platform::PipeNotFoundMessage(pipe), common::ErrorKind::kNotExist);
  }
};

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    root_ = fs::temp_directory_path() /
            ("lumarest-daemon-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             std::to_string(n++) + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(root_ / "state");
    platform::SetEnv("WINSIM_ROOT", root_.string());
    platform::SetEnv("LUMAREST_PIPE_DIR", (root_ / "pipes").string());
    config::SetDirsForTest(root_.string());
    models::ResetConfigManagerForTest();
    logging::UpdateSettings("trace", {"daemon", "sync", "startup", "conn", "signal"});
    logging::SetSinkForTest([this](const std::string& line) {
      std::lock_guard lock(linesMu_);
      lines_.push_back(line);
    });
    InjectDep(desktop_, &models::GetConfigManager(), &models::GetAppStateManager());
    DrainEvents();
  }

  void TearDown() override {
    SetSyncDeps({});
    SetRunningProgram(nullptr);
    shutdownStarted = false;
    autoStartPending = false;
    tunnelWanted = false;
    signalOnline = false;
    syncRunning.Set(false);
    models::ResetConfigManagerForTest();
    logging::ResetForTest();
    platform::UnsetEnv("WINSIM_ROOT");
    platform::UnsetEnv("LUMAREST_PIPE_DIR");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // An enrolled, logged-in device with one hub server.
  void Enroll(std::int64_t interval = 60, double offset = 0) {
    auto& cm = models::GetConfigManager();
    models::Config* live = cm.GetConfigInstance();
    std::unique_lock lock(models::ConfigLock);
    live->Authenticated = true;
    live->AuthToken = "token";
    live->GUID = "0b7e5d5e-3c1f-4a8e-9a55-1d2f3e4a5b6c";
    live->SyncInterval = interval;
    live->SyncOffset = offset;
    models::Peer hub;
    hub.NodeID = "hub";
    hub.Name = "hub";
    live->Wireguard.Servers = {hub};
    ASSERT_TRUE(cm.SaveWhileLocked().ok());
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(linesMu_);
    return lines_;
  }
  bool Logged(const std::string& text) {
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  static int DrainEvents() {
    int n = 0;
    while (daemonrpc::AgentEvents()->WaitForEvent(common::Duration(0)) != daemonrpc::kEventTimeout) ++n;
    return n;
  }

  fs::path root_;
  std::shared_ptr<NoDesktop> desktop_ = std::make_shared<NoDesktop>();
  std::mutex linesMu_;
  std::vector<std::string> lines_;
};

// Polls a condition for up to five real seconds.
template <typename F>
bool Eventually(F&& f) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f();
}

}  // namespace lumarest::daemon::testing
