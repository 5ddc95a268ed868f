#include "cmd/lumarest/handlers/informational.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cmd/lumarest/screens/fake-client-test.h"
#include "cmd/lumarest/screens/fetchers.h"
#include "intern/client/views.h"
#include "intern/config/paths.h"
#include "intern/models/config-manager.h"

namespace lumarest::handlers {
namespace {

using rpcclient::Map;

class Informational : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("lumarest-info-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(root_);
    config::SetDirsForTest(root_.string());
    models::ResetConfigManagerForTest();
    fake_ = std::make_shared<screens::testing::FakeClient>();
    screens::SetClient(fake_);
    client::RegisterViewKinds();
  }
  void TearDown() override {
    screens::SetClient(nullptr);
    models::ResetConfigManagerForTest();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string Out(const CommandHandler& h, const std::vector<std::string>& words) {
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(h(words).ok());
    return ::testing::internal::GetCapturedStdout();
  }
  std::filesystem::path root_;
  std::shared_ptr<screens::testing::FakeClient> fake_;
};

TEST_F(Informational, VersionOfTheAgentOfThisOrAnotherBuildOrNone) {
  const std::string me = config::BuildNodeType + " v" + config::BuildVersion + " b" + config::BuildNumber;
  EXPECT_EQ(Out(HandleVersion, {}), "Lumarest " + me + "  (daemon not running)\n");

  fake_->Answer("Daemon.Version", Map{{"Version", config::BuildVersion},
                                      {"Build", config::BuildNumber},
                                      {"NodeType", config::BuildNodeType},
                                      {"AccountID", "acct-1"}});
  EXPECT_EQ(Out(CommandTable().at("ver").Handler, {}), "Lumarest " + me + " acct-1\n");

  fake_->Answer("Daemon.Version", Map{{"Version", "1.2.0"}, {"Build", "250101.1"}, {"NodeType", config::BuildNodeType},
                                      {"AccountID", std::int64_t{5}}});
  EXPECT_EQ(Out(HandleVersion, {}),
            "Lumarest " + config::BuildNodeType + " v1.2.0 b250101.1 \nWarning: CLI binary is " + me + "\n");

  // Words make it the peers' version table.
  auto calls = fake_->Calls().size();
  EXPECT_EQ(Out(CommandTable().at("version").Handler, {"peer1"}).rfind("Lumarest Versions", 0), 0u);
  const auto after = fake_->Calls();
  EXPECT_EQ(std::count(after.begin() + static_cast<long>(calls), after.end(), "Daemon.Version"), 0);
}

TEST_F(Informational, LicensesNameWhatIsLinkedAndCompletionExplains) {
  const std::string text = Out(CommandTable().at("licenses").Handler, {"x"});
  for (const char* part : {"Boost Software License", "OpenSSL", "nlohmann/json", "{fmt}", "zlib", "Apache License",
                           "MIT License"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
  EXPECT_EQ(Out(CommandTable().at("completion").Handler, {"bash"}),
            "Shell completion is not supported on Windows.\n"
            "Tab completion is not available in Command Prompt or PowerShell.\n");
}

TEST_F(Informational, TheIDForwardersJoinTheirWordsIntoOneFilter) {
  models::IDCheckResult office{"office-pc", "100.64.0.3", "alive", 12, "ok", "udp", ""};
  models::IDCheckResult home{"home-nas", "100.64.0.4", "alive", 8, "ok", "udp", ""};
  models::IDCheckResult other{"laptop", "100.64.0.5", "alive", 8, "ok", "udp", ""};
  fake_->Answer("Daemon.RunIDChecks", Map{{"IDChecks", std::vector<models::IDCheckResult>{office, home, other}}});
  const std::string out = Out(CommandTable().at("id").Handler, {"Office", "NAS"});
  EXPECT_NE(out.find("office-pc"), std::string::npos) << out;
  EXPECT_NE(out.find("home-nas"), std::string::npos) << out;
  EXPECT_EQ(out.find("laptop"), std::string::npos) << out;
  EXPECT_EQ(FilterText({"a", "b"}), "a,b");
  EXPECT_EQ(FilterText({}), "");
}

TEST_F(Informational, DevicesFailsWhenTheAgentDoesNotRun) {
  ::testing::internal::CaptureStdout();
  auto st = CommandTable().at("devices").Handler({});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(st.Message(), "the Lumarest agent is not running");
}

}  // namespace
}  // namespace lumarest::handlers
