#include "intern/models/alerts.h"

#include <gtest/gtest.h>

#include "intern/models/json-record.h"
#include "intern/models/store-test-support.h"

namespace lumarest::models {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class AlertsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ResetAlertsForTest(clock_);
  }
  void TearDown() override {
    ResetAlertsForTest();
    StoreTest::TearDown();
  }
  std::string File() { return Read(config::Dirs().alertsFile); }
  Alert At(common::Duration ago, std::string shortText = "x") {
    Alert a = NewAlert();
    a.Created = clock_->Now() - ago;
    a.Short = std::move(shortText);
    return a;
  }
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
};

TEST_F(AlertsTest, FirstUseCreatesTheEmptyFile) {
  GetAlerts();
  EXPECT_EQ(File(), "{\n  \"Alerts\": []\n}\n");
}

TEST_F(AlertsTest, NewAlertHasAUuidAndNow) {
  Alert a = NewAlert();
  EXPECT_EQ(a.ID.size(), 36u);
  EXPECT_EQ(a.ID[14], '4');
  EXPECT_EQ(a.Created, clock_->Now());
  EXPECT_NE(NewAlert().ID, a.ID);
}

TEST_F(AlertsTest, RecordFormLeavesOutAnEmptyId) {
  Alert a{.Event = 2, .Short = "s", .Created = common::TimePoint(std::chrono::seconds(0))};
  const std::string text = json::ToText(a, -1);
  EXPECT_EQ(text.find("_id"), std::string::npos);
  EXPECT_EQ(text.rfind("{\"Event\":2,\"Short\":\"s\",\"Message\":\"\",\"SourceID\":\"\"", 0), 0u) << text;
  a.ID = "u";
  EXPECT_EQ(json::ToText(a, -1).rfind("{\"_id\":\"u\",\"Event\":2", 0), 0u);
}

TEST_F(AlertsTest, TheNewest1024RecentAlertsAreKept) {
  // 1024 in the file, then the 1025th through the store.
  std::vector<Alert> full;
  for (int i = 0; i < 1024; ++i) full.push_back(At(std::chrono::seconds(2000 - i), std::to_string(i)));
  json::Json obj = json::Json::object();
  obj["Alerts"] = json::Encode(full);
  Write(config::Dirs().alertsFile, obj.dump(2));
  ResetAlertsForTest(clock_);
  ASSERT_EQ(GetAlerts().Alerts().size(), 1024u);
  AddAlert(At(1s, "1024"));
  auto list = GetAlerts().Alerts();
  ASSERT_EQ(list.size(), 1024u);
  EXPECT_EQ(list.front().Short, "1");
  EXPECT_EQ(list.back().Short, "1024");
  ResetAlertsForTest(clock_);
  EXPECT_EQ(GetAlerts().Alerts().size(), 1024u) << "the file holds 1024 too";
}

TEST_F(AlertsTest, TwelveHoursIsTheLimit) {
  struct Case {
    common::Duration age;
    bool kept;
  } cases[] = {{12h, false}, {12h + 1s, false}, {11h + 59min, true}, {0s, true}};
  for (const auto& c : cases) {
    GetAlerts().Clear();
    AddAlert(At(c.age));
    EXPECT_EQ(GetAlerts().Alerts().size(), c.kept ? 1u : 0u) << c.age.count();
  }
  GetAlerts().Clear();
  AddAlert(At(11h + 59min));
  clock_->Advance(1min);
  GetAlerts().PruneOld();
  EXPECT_TRUE(GetAlerts().Alerts().empty()) << "exactly 12 hours old at the prune";
  EXPECT_EQ(File(), "{\n  \"Alerts\": []\n}\n");
}

TEST_F(AlertsTest, PruneWithNothingOldDoesNotRewrite) {
  AddAlert(At(1h));
  const std::string before = File();
  fs::remove(config::Dirs().alertsFile);
  GetAlerts().PruneOld();
  EXPECT_FALSE(fs::exists(config::Dirs().alertsFile)) << "no save";
  Write(config::Dirs().alertsFile, before);
  GetAlerts().PruneOld();
  EXPECT_EQ(File(), before);
}

TEST_F(AlertsTest, ClearWritesAnEmptyList) {
  AddAlert(At(1h));
  GetAlerts().Clear();
  EXPECT_EQ(File(), "{\n  \"Alerts\": []\n}\n");
}

TEST_F(AlertsTest, SavedAlertsLoadBack) {
  Alert a = At(1h, "went offline");
  a.Event = 3;
  a.RemoteName = "nas";
  AddAlert(a);
  ResetAlertsForTest(clock_);
  auto list = GetAlerts().Alerts();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], a);
}

TEST_F(AlertsTest, ACorruptFileIsKeptAsideBeforeItIsReplaced) {
  Write(config::Dirs().alertsFile, "{\"Alerts\": [ {\"Short\": ");
  EXPECT_TRUE(GetAlerts().Alerts().empty());
  EXPECT_TRUE(Logged("Failed to decode alerts"));
  EXPECT_EQ(Read(config::Dirs().alertsFile + ".corrupt"), "{\"Alerts\": [ {\"Short\": ");
  AddAlert(At(1h));
  EXPECT_EQ(GetAlerts().Alerts().size(), 1u);
}

TEST_F(AlertsTest, NoRoomKeepsTheOldFile) {
  AddAlert(At(1h));
  const std::string before = File();
  system::SetFreeSpaceFuncForTest([](const std::string&) -> common::Result<std::uint64_t> { return 10; });
  AddAlert(At(1min));
  EXPECT_EQ(File(), before);
  EXPECT_TRUE(Logged("Cannot save alerts: "));
  EXPECT_EQ(GetAlerts().Alerts().size(), 2u);
}

}  // namespace
}  // namespace lumarest::models
