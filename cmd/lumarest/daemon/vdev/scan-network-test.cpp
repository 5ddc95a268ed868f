#include "cmd/lumarest/daemon/vdev/scan-network.h"

#include <gtest/gtest.h>

namespace lumarest::daemonvdev {
namespace {

using rpcclient::Map;

std::vector<platform::Adapter> Host() {
  std::vector<platform::Adapter> a(1);
  a[0].addresses = {{{192, 168, 1, 5}, 24}};
  return a;
}

TEST(ScanNetwork, RepliesWithTheDevicesAndKeepsThem) {
  std::string asked = "unset", savedSubnet;
  std::vector<Map> saved;
  auto scan = [&](const std::string& subnet) -> common::Result<discovery::ScanResult> {
    asked = subnet;
    return discovery::ScanResult{{{"192.168.1.20", "aa:bb:cc:dd:ee:ff", "Acme", "living room_cam", true}},
                                 "192.168.1.0/24"};
  };
  auto save = [&](const std::string& s, const std::vector<Map>& d) {
    savedSubnet = s;
    saved = d;
  };
  const Map reply = ScanNetworkReply({}, scan, [] { return common::Result(Host()); }, save);
  EXPECT_EQ(asked, "");
  ASSERT_EQ(*rpcclient::Get<bool>(reply, "Success"), true);
  EXPECT_EQ(*rpcclient::Get<std::int64_t>(reply, "Count"), 1);
  EXPECT_EQ(*rpcclient::Get<std::string>(reply, "Subnet"), "192.168.1.0/24");
  const Map device{{"IP", "192.168.1.20"}, {"MAC", "aa:bb:cc:dd:ee:ff"}, {"Vendor", "Acme"},
                   {"Hostname", "living room_cam"}, {"IsOnvif", true}};
  EXPECT_EQ(*rpcclient::Get<std::vector<Map>>(reply, "Devices"), std::vector<Map>{device});
  EXPECT_EQ(savedSubnet, "192.168.1.0/24");
  EXPECT_EQ(saved, std::vector<Map>{device});
}

TEST(ScanNetwork, OtherNetworksAndFailedScansReportFailure) {
  int scans = 0;
  auto failing = [&](const std::string&) -> common::Result<discovery::ScanResult> {
    ++scans;
    return common::Error("could not determine local network");
  };
  auto saveNothing = [](const std::string&, const std::vector<Map>&) { FAIL() << "nothing to keep"; };
  auto host = [] { return common::Result(Host()); };
  const Map other = ScanNetworkReply({{"Subnet", "10.0.0.0/8"}}, failing, host, saveNothing);
  EXPECT_EQ(*rpcclient::Get<bool>(other, "Success"), false);
  EXPECT_EQ(*rpcclient::Get<std::string>(other, "Error"), "network 10.0.0.0/8 is not a network of this computer");
  EXPECT_EQ(scans, 0);
  const Map failed = ScanNetworkReply({{"Subnet", "192.168.1.0/24"}}, failing, host, saveNothing);
  EXPECT_EQ(*rpcclient::Get<bool>(failed, "Success"), false);
  EXPECT_EQ(*rpcclient::Get<std::string>(failed, "Error"), "could not determine local network");
  EXPECT_EQ(scans, 1);
}

}  // namespace
}  // namespace lumarest::daemonvdev
