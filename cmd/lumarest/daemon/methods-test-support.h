#pragma once
// Tests: an agent data folder of its own, the stores reset around each test, and direct calls of
// the registered methods.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cmd/lumarest/daemon/methods-sources.h"
#include "cmd/lumarest/daemon/rpc-test-support.h"
#include "intern/atomic/atomic.h"
#include "intern/config/paths.h"
#include "intern/models/app-state.h"
#include "intern/models/config-manager.h"
#include "intern/models/peer-state.h"

namespace lumarest::daemonmethods::testing {

class MethodsTest : public daemonrpc::testing::PipeServerTest {
 protected:
  void SetUp() override {
    PipeServerTest::SetUp();
    client::RegisterViewKinds();
    root_ = platform::JoinPath(platform::TempDir(), "lumarest-methods-test-" + daemonrpc::testing::RandomHex());
    config::SetDirsForTest(root_);
    std::filesystem::create_directories(config::Dirs().configDir);
    models::ResetConfigManagerForTest();
    models::ResetPeerStateManagerForTest();
    clock_ = std::make_shared<common::ManualClock>();
    SetSources({.clock = clock_});
    RegisterStateMethods(*methods_);
    RegisterViewMethods(*methods_);
  }
  void TearDown() override {
    PipeServerTest::TearDown();
    SetSources({});
    models::ResetPeerStateManagerForTest();
    models::ResetConfigManagerForTest();
    std::filesystem::remove_all(root_);
  }

  // Writes config.json and loads it in the agent's variant.
  void UseConfig(const models::Config& cfg) {
    ASSERT_TRUE(atomic::WriteFile(config::Dirs().configFile, models::EncodeConfig(cfg)).ok());
    models::ResetConfigManagerForTest();
    models::GetConfigManager();
  }

  void SetDevices(std::vector<client::Device> devices) {
    SetSources({.listDevices = [devices] { return common::Result<std::vector<client::Device>>(devices); },
                .outboundAddress = [] { return common::Result<std::string>(std::string("10.0.0.2")); },
                .clock = clock_});
  }

  rpcclient::Map Call(const std::string& method, const rpcclient::Map& args = {}) {
    auto r = CallResult(method, args);
    EXPECT_TRUE(r.ok()) << method << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : rpcclient::Map{};
  }
  common::Result<rpcclient::Map> CallResult(const std::string& method, const rpcclient::Map& args = {}) {
    auto entry = methods_->Find(method);
    if (!entry) return common::Error("not registered: " + method);
    return entry->handler(args, platform::PipeCaller{});
  }

  std::string root_;
  std::shared_ptr<common::ManualClock> clock_;
};

}  // namespace lumarest::daemonmethods::testing
