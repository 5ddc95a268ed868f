#include "cmd/lumarest/handlers/doctor.h"

#include <filesystem>
#include <fstream>

#include "cmd/lumarest/handlers/commands-fixture-test.h"
#include "intern/config/paths.h"
#include "intern/doctor/rows.h"
#include "intern/models/json-record.h"
#include "intern/platform/platform.h"

namespace lumarest::handlers {
namespace {

using namespace std::chrono_literals;

const common::TimePoint kNow = *models::json::ParseTime("2026-11-13T11:25:40Z");

class DoctorTest : public testing::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    for (const char* name : {"ProgramFiles", "PATH"}) saved_.emplace_back(name, platform::GetEnv(name));
    // The product folder of the test's own Windows tree, and a search path holding nothing.
    std::filesystem::create_directories(Product());
    platform::SetEnv("ProgramFiles", config::Dirs().programFilesDir);
    platform::SetEnv("PATH", (root_ / "empty-path").string());
    deps_.networkProfile = [this](const std::string& ifname) -> common::Result<std::string> {
      profileAsked_ = ifname;
      if (profile_.empty()) return common::Error("interface not found");
      return profile_;
    };
    deps_.ipv6Status = [this](const models::Config&) { return ipv6_; };
    deps_.liveMTU = [this](const std::string&) { return liveMTU_; };
    deps_.wgVersion = []() -> common::Result<std::string> {
      return std::string("wireguard-tools v1.0.20210914 - https://git.zx2c4.com/wireguard-tools/\n");
    };
    deps_.clock = std::make_shared<common::ManualClock>(kNow);
    SetDoctorDepsForTest(deps_);
  }
  void TearDown() override {
    SetDoctorDepsForTest({});
    for (const auto& [name, value] : saved_) value ? (void)platform::SetEnv(name, *value) : (void)platform::UnsetEnv(name);
    CommandsFixture::TearDown();
  }
  std::filesystem::path Product() { return std::filesystem::path(config::Dirs().programFilesDir) / "Lumarest"; }
  void Touch(const char* file) { std::ofstream(Product() / file) << "x"; }
  std::string Header() { return doctor::Header(config::BuildNodeType, config::BuildVersion, config::BuildNumber); }

  DoctorDeps deps_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::string profile_, profileAsked_;
  relay::StopgapStatus ipv6_;
  int liveMTU_ = 0;
};

// Nothing installed, a configured MTU the tunnel does not have, and no agent: the file and host
// rows, no relay, NAT or TLS rows, and the action for WireGuard twice.
TEST_F(DoctorTest, MissingToolsHalfAFirewallAndNoAgent) {
  models::Config cfg;
  cfg.Wireguard.MTU = 1500;
  WriteConfig(cfg);
  Touch("WinDivert.dll");
  liveMTU_ = 1420;
  rpc_.AgentDown();
  ASSERT_TRUE(Run({"doctor"}).ok());
  EXPECT_EQ(Output(), Header() + Golden("doctor-agent-down.txt"));
  EXPECT_EQ(profileAsked_, config::WgInterface());
  // `check` and any word but "send" run the same report.
  ASSERT_TRUE(Run({"check", "extra"}).ok());
  EXPECT_EQ(Output(), Header() + Golden("doctor-agent-down.txt"));
  ASSERT_TRUE(Run({"doctor", "SEND"}).ok());
  EXPECT_EQ(Output(), Header() + Golden("doctor-agent-down.txt"));
}

TEST_F(DoctorTest, EveryRowWithTheAgentAnswering) {
  models::Config cfg;
  cfg.AuthToken = "tok-doctor-secret";
  cfg.Wireguard.PrivateKey = "cHJpdmF0ZS1rZXktZG9jdG9yLXNlY3JldC0xMjM0NTY=";
  WriteConfig(cfg);
  for (const char* f : {"wireguard.exe", "wg.exe", "WinDivert.dll", "WinDivert64.sys"}) Touch(f);
  profile_ = "Private";
  ipv6_.held = {"a.test"};
  liveMTU_ = 1280;
  rpc_.Answer("Daemon.GetRelayStatus",
              {{"Relays", std::string(R"([{"name":"relay-a","endpoint":"203.0.113.5:51820","ok":true,"rttMs":12},
                   {"name":"relay-b","endpoint":"198.51.100.7:4000","ok":false,"failingSince":"2026-11-13T12:24:11+01:00"},
                   {"name":"relay-c","endpoint":"198.51.100.8:4000","ok":false,"failingSince":"2026-11-13T11:00:00Z"}])")}});
  rpc_.Answer("Daemon.GetTLSTunnel",
              {{"Mode", std::string("auto")},
               {"RelayHost", false},
               {"Serving", false},
               {"Endpoint", std::string()},
               {"Legs", std::string("hub   hub-1: connected, leg on UDP (wss://hub.test/tls)\n"
                                    "relay relay-c: connected, leg on TLS since 11:24:00 (wss://relay-c.test/tls)")}});
  rpc_.Answer("Daemon.GetLocalEndpoint", {{"PublicPort", std::int64_t{51820}},
                                          {"Observed", std::string("198.51.100.4:40001")},
                                          {"Pinned", false}});
  ASSERT_TRUE(Run({"doctor"}).ok());
  const std::string out = Output();
  EXPECT_EQ(out, Header() + Golden("doctor-agent-up.txt"));
  for (const char* secret : {"tok-doctor-secret", "cHJpdmF0ZS1rZXktZG9jdG9yLXNlY3JldC0xMjM0NTY="})
    EXPECT_EQ(out.find(secret), std::string::npos);
  // One request each, with the default time-out.
  for (const auto& c : rpc_.Calls()) EXPECT_EQ(c.timeout, rpcclient::kDefaultTimeout) << c.method;
}

// A relay host shows its own port instead of the relays; a pinned endpoint shows no NAT row; an
// undecodable relay list shows no row.
TEST_F(DoctorTest, RelayHostPinnedEndpointAndBadReplies) {
  models::Config cfg;
  cfg.Wireguard.Self = models::Self{};
  cfg.Wireguard.Self->RelayHost = true;
  WriteConfig(cfg);
  rpc_.Answer("Daemon.GetLocalEndpoint", {{"PublicPort", std::int64_t{40123}}, {"AutoAssigned", true}, {"Pinned", true}});
  rpc_.Answer("Daemon.GetTLSTunnel", {{"Mode", std::string("on")}, {"RelayHost", true}, {"Serving", false}});
  ASSERT_TRUE(Run({"doctor"}).ok());
  std::string out = Output();
  EXPECT_NE(out.find("\n          Relay port: 40123 (auto-assigned, changes at every restart)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("NAT port"), std::string::npos) << out;
  EXPECT_EQ(out.find("Relay host"), std::string::npos) << out;
  EXPECT_NE(out.find("\n        TLS fallback: on, endpoint not running (not started)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  - The TLS fallback endpoint is not running (not started): nodes"), std::string::npos) << out;

  WriteConfig(models::Config{});
  rpc_.Reset();
  rpc_.Answer("Daemon.GetRelayStatus", {{"Relays", std::string("[{\"name\":")}});
  rpc_.Answer("Daemon.GetTLSTunnel", {{"Mode", std::string("off")}});
  ASSERT_TRUE(Run({"doctor"}).ok());
  out = Output();
  EXPECT_EQ(out.find("Relay host"), std::string::npos) << out;
  EXPECT_EQ(out.find("TLS fallback"), std::string::npos) << out;
  EXPECT_EQ(out.find("NAT port"), std::string::npos) << out;  // an empty reply: no observed endpoint
}

}  // namespace
}  // namespace lumarest::handlers
