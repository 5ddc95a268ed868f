#include "cmd/lumarest/daemon/account/pending-fields.h"

#include <gtest/gtest.h>

#include "cmd/lumarest/daemon/account/account-deps.h"
#include "cmd/lumarest/daemon/account/account-download.h"
#include "cmd/lumarest/daemon/download/config-download-test-support.h"

namespace lumarest::daemon {
namespace {

using testing::CannedResponse;
using testing::SeenRequest;
using Json = nlohmann::ordered_json;

constexpr const char* kCommand = "/api/client/command";

class PendingFieldsTest : public testing::DownloadFixture {
 protected:
  void SetUp() override {
    DownloadFixture::SetUp();
    SetAccountDeps(AccountDeps{.newClient = Deps().newClient});
    Mutate([](models::Config& c) {
      c.NodeID = "node-7";
      c.Wireguard.Self = models::Self{};
    });
    Answer(200);
  }
  void TearDown() override {
    ClearPendingFields();
    SetAccountDeps({});
    DownloadFixture::TearDown();
  }
  // The command post answers with status; the configuration reply carries the server's Self.
  void Answer(int commandStatus, bool serverCloak = false) {
    Serve([commandStatus, serverCloak](const SeenRequest& r) {
      if (r.target == kCommand) return CannedResponse{commandStatus, {}, commandStatus == 200 ? "" : "not now"};
      Json reply = {{"Wireguard.Self", {{"NodeID", "node-7"}, {"Cloak", serverCloak}}}};
      return CannedResponse{200, {}, reply.dump()};
    });
  }
  std::vector<Json> Posts() {
    std::vector<Json> out;
    for (const auto& r : Seen())
      if (r.target == kCommand) out.push_back(Json::parse(r.body));
    return out;
  }
  // What a settings request does: store, flag, post.
  void SetCloak(bool on) {
    auto& m = models::GetConfigManager();
    models::Config* live = m.GetConfigInstance();
    std::unique_lock lock(models::ConfigLock);
    live->Wireguard.Self->Cloak = on;
    ASSERT_TRUE(m.SaveWhileLocked().ok());
    configChangedLocally = true;
    ChangeField("cloak", on, ApplyCloak(on));
    lock.unlock();
    ASSERT_TRUE(WaitFieldPosts(std::chrono::seconds(20)));
  }
  void Sync() {
    PostPendingFields(models::GetConfigManager().GetConfigCopy());
    ASSERT_TRUE(RunAccountDownload(Deps()).ok());
  }
  bool Cloak() { return OnDisk().Wireguard.Self->Cloak; }
};

TEST_F(PendingFieldsTest, AChangeIsPostedWithTheTokenAndLeavesOnceTheServerHasIt) {
  SetCloak(true);
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(Json::parse(seen[0].body),
            (Json{{"command", "update_fields"}, {"nodeId", "node-7"}, {"fields", {{"cloak", true}}}}));
  EXPECT_TRUE(Logged("cloak saved on the server"));

  // The server has it: its reply counts, and the entry goes.
  Answer(200, /*serverCloak=*/true);
  Sync();
  EXPECT_EQ(Posts().size(), 1u) << "a posted change is not posted again";
  EXPECT_EQ(PendingCountForTest(), 0u);
  EXPECT_TRUE(Cloak());
}

TEST_F(PendingFieldsTest, UnpostedChangeIsRetriedEachSyncAndWinsOverEveryReply) {
  Answer(503);
  SetCloak(true);
  EXPECT_TRUE(Logged("cloak not saved on the server yet (retried each sync): server returned 503: not now"));
  for (int sync = 0; sync < 3; ++sync) {
    Sync();
    EXPECT_TRUE(Cloak()) << "sync " << sync << ": the server's reply does not undo the local change";
  }
  EXPECT_EQ(Posts().size(), 4u);
  EXPECT_TRUE(Logged("local changes not saved on the server yet: server returned 503: not now"));
  EXPECT_TRUE(Logged("cloak: keeping the local change until the server has it"));

  // The server comes back: the post succeeds, the reply after it (computed with the change) ends it.
  Answer(200, /*serverCloak=*/true);
  Sync();
  EXPECT_TRUE(Logged("local changes saved on the server: 1"));
  EXPECT_EQ(PendingCountForTest(), 0u);
  Sync();
  EXPECT_EQ(Posts().size(), 5u);
}

TEST_F(PendingFieldsTest, ANewerUnpostedChangeOutlivesTheSnapshotOfTheOlder) {
  SetCloak(true);  // posted
  // The post of the second change fails, and the reply was computed before it.
  Serve([](const SeenRequest& r) {
    if (r.target == kCommand) return CannedResponse{500, {}, "down"};
    return CannedResponse{200, {}, Json{{"Wireguard.Self", {{"Cloak", true}}}}.dump()};
  });
  SetCloak(false);
  ASSERT_TRUE(RunAccountDownload(Deps()).ok());
  EXPECT_EQ(PendingCountForTest(), 1u);
  EXPECT_FALSE(Cloak()) << "the newer value is written over the reply";
}

TEST_F(PendingFieldsTest, NothingToPostSendsNothingAndALogoutDropsTheTable) {
  PostPendingFields(models::GetConfigManager().GetConfigCopy());
  EXPECT_TRUE(Seen().empty());
  Answer(503);
  SetCloak(true);
  ClearPendingFields();
  PostPendingFields(models::GetConfigManager().GetConfigCopy());
  EXPECT_EQ(Posts().size(), 1u);
}

TEST_F(PendingFieldsTest, AccessListAndAccessControlAreTwoChanges) {
  models::ACL acl;
  acl.push_back(models::ACLEntry{.ID = "n1", .Device = true});
  ChangeField("acl", ACLFieldValue(acl), ApplyACL(acl));
  ChangeField("accesscontrol", true, ApplyAccessControl(true));
  ASSERT_TRUE(WaitFieldPosts(std::chrono::seconds(20)));
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["fields"], (Json{{"acl", Json::array({{{"id", "n1"}, {"device", true}, {"network", false}}})}}));
  EXPECT_EQ(posts[1]["fields"], (Json{{"accesscontrol", true}}));
  EXPECT_EQ(PendingSaved().size(), 2u);
  EXPECT_NE(PendingSaved().at("acl"), PendingSaved().at("accesscontrol"));

  // Without a Self only the configuration's own switch is written.
  models::Config bare;
  ApplyAccessControl(true)(bare);
  ApplyACL(acl)(bare);
  EXPECT_TRUE(bare.AccessControl);
  EXPECT_FALSE(bare.Wireguard.Self.has_value());
}

}  // namespace
}  // namespace lumarest::daemon
