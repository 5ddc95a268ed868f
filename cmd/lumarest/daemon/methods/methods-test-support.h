#pragma once
// Tests: an agent data folder of its own, the stores reset around each test, and direct calls of
// the registered methods.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/lumarest/daemon/methods/methods-sources.h"
#include "cmd/lumarest/daemon/rpc/rpc-test-support.h"
#include "intern/atomic/atomic.h"
#include "intern/config/paths.h"
#include "intern/platform/file.h"
#include "intern/models/app-state.h"
#include "intern/models/config-manager.h"
#include "intern/models/peer-state.h"
#include "intern/wireguard/device.h"
#include "intern/wireguard/peer-cache.h"

namespace lumarest::daemonmethods::testing {

// A key whose 32 bytes are all n, and its base64 text.
inline wireguard::Key TestKey(int n) {
  wireguard::Key k;
  k.fill(static_cast<std::uint8_t>(n));
  return k;
}
inline std::string TestKeyText(int n) { return wireguard::KeyString(TestKey(n)); }

// The host's WireGuard devices as the device-control client sees them.
class FakeWireGuard {
 public:
  void Set(std::vector<wireguard::Device> devices) {
    std::lock_guard lock(mu_);
    devices_ = std::move(devices);
  }
  void FailListing(std::optional<common::Error> e) {
    std::lock_guard lock(mu_);
    listError_ = std::move(e);
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  void Install() {
    wireguard::SetDeviceClientFactoryForTest([this] { return std::unique_ptr<wireguard::DeviceClient>(new Client(this)); });
  }

 private:
  class Client : public wireguard::DeviceClient {
   public:
    explicit Client(FakeWireGuard* f) : f_(f) {}
    common::Result<wireguard::Device> GetDevice(const std::string& name) override {
      std::lock_guard lock(f_->mu_);
      ++f_->reads_;
      for (const auto& d : f_->devices_)
        if (d.Name == name) return d;
      return common::Error("no such device: " + name, common::ErrorKind::kNotExist);
    }
    common::Result<std::vector<std::string>> Devices() override {
      std::lock_guard lock(f_->mu_);
      if (f_->listError_) return *f_->listError_;
      std::vector<std::string> out;
      for (const auto& d : f_->devices_) out.push_back(d.Name);
      return out;
    }
    common::Status ConfigureDevice(const std::string&, const wireguard::DeviceChange&) override {
      return common::Error("read-only device in this test");
    }

   private:
    FakeWireGuard* f_;
  };

  std::mutex mu_;
  std::vector<wireguard::Device> devices_;
  std::optional<common::Error> listError_;
  int reads_ = 0;
};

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
    // Never the host's own devices: the tunnel is down until a test adds one.
    wg_.Install();
    wireguard::ResetWgPeerCacheForTest();
    RegisterStateMethods(*methods_);
    RegisterViewMethods(*methods_);
  }
  void TearDown() override {
    PipeServerTest::TearDown();
    SetSources({});
    wireguard::SetDeviceClientFactoryForTest(nullptr);
    wireguard::ResetWgPeerCacheForTest();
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

  // config.json as a setter left it.
  models::Config Stored() {
    models::Config cfg;
    auto text = platform::ReadWholeFile(config::Dirs().configFile);
    EXPECT_TRUE(text.ok());
    if (text.ok()) {
      EXPECT_TRUE(models::DecodeConfig(*text, cfg).ok());
    }
    return cfg;
  }

  void SetDevices(std::vector<wireguard::Device> devices) {
    wg_.Set(std::move(devices));
    SetSources({.outboundAddress = [] { return common::Result<std::string>(std::string("10.0.0.2")); },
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
  FakeWireGuard wg_;
};

}  // namespace lumarest::daemonmethods::testing
