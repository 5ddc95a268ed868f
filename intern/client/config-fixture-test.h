#pragma once
// Tests of the client side: a data folder of the test's own holding the config.json it writes,
// the process's client configuration read from it, and a recording request client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "intern/client/recording-client-test.h"
#include "intern/config/paths.h"
#include "intern/models/config-manager.h"
#include "intern/models/config.h"

namespace lumarest::client::testing {

class ClientConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("lumarest-client-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             std::to_string(++n) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    config::SetDirsForTest(root_.string());
    std::filesystem::create_directories(std::filesystem::path(config::Dirs().configFile).parent_path());
    models::ResetConfigManagerForTest();
  }
  void TearDown() override {
    models::ResetConfigManagerForTest();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Written as the agent writes it, then read by the process as on first use.
  void WriteConfig(const models::Config& cfg) { WriteConfigText(models::EncodeConfig(cfg)); }
  void WriteConfigText(const std::string& text) {
    std::ofstream(config::Dirs().configFile, std::ios::binary | std::ios::trunc) << text;
    models::ResetConfigManagerForTest();
    (void)models::GetConfigManagerClient();
  }
  static models::Peer APeer(const std::string& nodeID, bool gateway = false) {
    models::Peer p;
    p.NodeID = nodeID;
    p.Name = nodeID.substr(0, nodeID.find('.'));
    p.NetworkGateway = gateway;
    return p;
  }

  std::filesystem::path root_;
  RecordingClient rpc_;
  std::ostringstream out_;
};

}  // namespace lumarest::client::testing
