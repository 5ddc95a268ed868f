#include <gtest/gtest.h>

#include "cmd/lumarest/daemon/core/daemon-test-support.h"
#include "cmd/lumarest/daemon/upkeep/upkeep.h"

namespace lumarest::daemon::upkeep {
namespace {

class HubConnectTest : public testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    logging::UpdateSettings("debug", {"hubconnect", "signal"});
    Enroll();
    auto& cm = models::GetConfigManager();
    auto* live = cm.GetConfigInstance();
    std::unique_lock lock(models::ConfigLock);
    live->SignalHub = "wss://hub.example:443";
    live->NodeName = "laptop";
    live->AccountID = "acc";
    live->Wireguard.PublicKey = "pub";
    ASSERT_TRUE(cm.SaveWhileLocked().ok());
  }
  HubConnectDeps Deps() {
    return HubConnectDeps{
        .connectOnce = [this] { return connected_; },
        .sendHubConnect =
            [this](const std::string& key, const std::string& guid, const std::string& host, const std::string& acc) {
              sent_ = key + " " + guid + " " + host + " " + acc;
              return common::Status{};
            },
        .waitForHubReady = [this](common::Duration t) -> common::Result<signal::HubReadyResponse> {
          waited_ = t;
          return answer_;
        },
    };
  }
  bool connected_ = true;
  std::string sent_;
  common::Duration waited_{};
  signal::HubReadyResponse answer_{.success = true, .nodeID = "acc.u1.laptop", .secureIP = "10.8.0.5",
                                   .hubEndpoint = "203.0.113.1:51820", .hubPublicKey = "hubkey",
                                   .hubSecureIP = "10.8.0.1", .network = "10.8.0.0/16"};
};

TEST_F(HubConnectTest, TheHubsAnswerIsTakenIntoTheSavedConfiguration) {
  EXPECT_TRUE(signalHubConnect(Deps()));
  EXPECT_EQ(sent_, "pub 0b7e5d5e-3c1f-4a8e-9a55-1d2f3e4a5b6c laptop acc");
  EXPECT_EQ(waited_, std::chrono::seconds(10));
  auto& cm = models::GetConfigManager();
  ASSERT_TRUE(cm.Load().ok());  // what the file holds
  const auto cfg = cm.GetConfigCopy();
  EXPECT_EQ(cfg.NodeID, "acc.u1.laptop");
  EXPECT_EQ(cfg.Wireguard.SecureIP, "10.8.0.5");
  EXPECT_EQ(cfg.Wireguard.Network, "10.8.0.0/16");
  ASSERT_EQ(cfg.Wireguard.Servers.size(), 1u);
  EXPECT_EQ(cfg.Wireguard.Servers[0].Endpoint, "203.0.113.1:51820");
  EXPECT_EQ(cfg.Wireguard.Servers[0].PublicKey, "hubkey");
  EXPECT_EQ(cfg.Wireguard.Servers[0].AllowedIPs, "10.8.0.1/32");
  EXPECT_TRUE(Logged("signal hub_connect succeeded"));
}

TEST_F(HubConnectTest, AFailedConnectLeavesTheConfigurationAsItWas) {
  const auto before = models::GetConfigManager().GetConfigCopy();
  connected_ = false;
  EXPECT_FALSE(signalHubConnect(Deps()));
  EXPECT_TRUE(Logged("signal connection failed"));
  EXPECT_TRUE(sent_.empty());
  connected_ = true;
  answer_.success = false;
  EXPECT_FALSE(signalHubConnect(Deps()));
  EXPECT_TRUE(Logged("hub_ready success=false"));
  answer_.success = true;
  {
    auto& cm = models::GetConfigManager();
    auto* live = cm.GetConfigInstance();
    std::unique_lock lock(models::ConfigLock);
    live->SignalHub.clear();
    ASSERT_TRUE(cm.SaveWhileLocked().ok());
  }
  sent_.clear();
  EXPECT_FALSE(signalHubConnect(Deps()));
  EXPECT_TRUE(sent_.empty());
  const auto after = models::GetConfigManager().GetConfigCopy();
  EXPECT_EQ(after.NodeID, before.NodeID);
  EXPECT_EQ(after.Wireguard.Servers, before.Wireguard.Servers);
}

}  // namespace
}  // namespace lumarest::daemon::upkeep
