#include "cmd/lumarest/daemon/vdev/reconcile.h"

#include <gtest/gtest.h>

#include "cmd/lumarest/daemon/vdev/server-request.h"
#include "cmd/lumarest/daemon/vdev/vdev-test-support.h"

namespace lumarest::daemonvdev {
namespace {

namespace fs = std::filesystem;
using testing::kGUID;

class ReconcileTest : public testing::VDevTest {
 protected:
  void SetUp() override {
    VDevTest::SetUp();
    ResetReconcileForTest();
  }
  void TearDown() override {
    ResetReconcileForTest();
    VDevTest::TearDown();
  }
  void ServerLists(std::vector<models::PeerVDev> list) { cfg_.Wireguard.Self->VirtualDevices = std::move(list); }
  void Sync() { reconcileVDevs(cfg_, MakeEnv()); }
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST_F(ReconcileTest, AnOrphanIsReleasedAtTheSecondSyncAndRetriedAfterAFailure) {
  ASSERT_TRUE(models::GetDevicesManager().SetDevices({{.SecureIP = "10.8.0.50", .Name = "cam1"}}).ok());
  ServerLists({{.SecureIP = "10.8.0.50", .Name = "cam1"}, {.SecureIP = "10.8.0.60", .Name = "cam9"}});
  // The first release fails; the retry finds the address gone already.
  Serve([&](const testing::Seen&) -> common::Result<netwk::HttpResponse> {
    if (Requests(kDeallocatePath).size() == 1) return netwk::HttpResponse{500, {}, "busy"};
    return netwk::HttpResponse{404, {}, "vdev not found"};
  });
  const std::string confirming = "vdev reconcile: \"cam9\" (10.8.0.60) not in local list, confirming next sync";
  const std::string releasing = "vdev reconcile: deallocating orphan \"cam9\" (10.8.0.60) not in local list";

  Sync();  // 1
  EXPECT_EQ(Count(confirming), 1);
  EXPECT_TRUE(Requests().empty());
  Sync();  // 2: released, and the release fails
  auto released = Requests(kDeallocatePath);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].body, (nlohmann::json{{"GUID", kGUID}, {"SecureIP", "10.8.0.60"}}));
  EXPECT_EQ(Count(releasing), 1);
  EXPECT_EQ(Count("vdev reconcile: deallocate 10.8.0.60 failed: server returned 500: busy (retry next sync)"), 1);
  Sync();  // 3: pending again
  EXPECT_EQ(Requests(kDeallocatePath).size(), 1u);
  EXPECT_EQ(Count(confirming), 2);
  Sync();  // 4: released again; the 404 counts as done
  EXPECT_EQ(Requests(kDeallocatePath).size(), 2u);
  EXPECT_EQ(Count(releasing), 2);
  EXPECT_EQ(Count("failed"), 1);
  EXPECT_TRUE(Requests(kUpdatePath).empty());
}

TEST_F(ReconcileTest, ARenamedOrphanStartsItsCountAgain) {
  ASSERT_TRUE(models::GetDevicesManager().SetDevices({}).ok());
  ServerLists({{.SecureIP = "10.8.0.60", .Name = "cam9"}});
  Sync();
  ServerLists({{.SecureIP = "10.8.0.60", .Name = "cam10"}});
  Sync();
  EXPECT_TRUE(Requests().empty());
  Sync();
  EXPECT_EQ(Requests(kDeallocatePath).size(), 1u);
}

TEST_F(ReconcileTest, AnUnknownLocalListChangesNothingAtTheService) {
  // No vdevices.json: the store never loaded.
  ServerLists({{.SecureIP = "10.8.0.50", .Name = "cam1"}, {.SecureIP = "10.8.0.60", .Name = "cam9"}});
  for (int i = 0; i < 3; ++i) Sync();
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(Count("vdev reconcile skipped: local vdevices.json absent but server lists 2 vdev(s) for this node"), 3);

  // A broken file at the first load.
  models::ResetDevicesManagerForTest();
  {
    std::ofstream out(fs::path(config::Dirs().configDir) / "vdevices.json");
    out << "{\"VirtualDevices\": [";
  }
  Sync();
  EXPECT_EQ(Count("vdev reconcile skipped: local vdevices.json could not be loaded: "), 1);
  EXPECT_TRUE(Requests().empty());

  // Nothing listed and nothing stored: not a word.
  models::ResetDevicesManagerForTest();
  fs::remove(fs::path(config::Dirs().configDir) / "vdevices.json");
  const auto before = Lines().size();
  ServerLists({});
  Sync();
  cfg_.Wireguard.Self.reset();
  Sync();
  EXPECT_EQ(Lines().size(), before);
}

TEST_F(ReconcileTest, LocalNamesWinAndAForgottenDeviceWarnsOnce) {
  ASSERT_TRUE(models::GetDevicesManager()
                  .SetDevices({{.SecureIP = "10.8.0.50", .Name = "cam2", .Description = "Porch"},
                               {.SecureIP = "10.8.0.51", .Name = "nas"}})
                  .ok());
  ServerLists({{.SecureIP = "10.8.0.50", .Name = "cam1"}});
  Sync();
  Sync();
  auto updates = Requests(kUpdatePath);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].body,
            (nlohmann::json{{"GUID", kGUID}, {"SecureIP", "10.8.0.50"}, {"Name", "cam2"}, {"Description", "Porch"}}));
  EXPECT_EQ(Count("vdev reconcile: updating server name \"cam1\"->\"cam2\" desc \"\"->\"Porch\" (10.8.0.50)"), 2);
  const std::string missing = "vdev reconcile: local vdev \"nas\" (10.8.0.51) missing from server; leaving local intact";
  EXPECT_EQ(Count(missing), 1);

  // Listed once in between: the warning comes back when it goes missing again.
  ServerLists({{.SecureIP = "10.8.0.50", .Name = "cam2", .Description = "Porch"}, {.SecureIP = "10.8.0.51", .Name = "nas"}});
  Sync();
  EXPECT_EQ(Requests(kUpdatePath).size(), 2u);
  ServerLists({{.SecureIP = "10.8.0.50", .Name = "cam2", .Description = "Porch"}});
  Sync();
  EXPECT_EQ(Count(missing), 2);
  EXPECT_TRUE(Requests(kDeallocatePath).empty());
}

}  // namespace
}  // namespace lumarest::daemonvdev
