#include "cmd/lumarest/daemon/account/identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "cmd/lumarest/daemon/account/account-test-support.h"
#include "intern/models/peer-state.h"
#include "intern/uuid/uuid.h"

namespace lumarest::daemon {
namespace {

using testing::kDeviceGUID;
namespace fs = std::filesystem;

constexpr const char* kOtherGUID = "11111111-2222-4333-8444-555555555555";

class IdentityTest : public testing::AccountFixture {
 protected:
  fs::path Data() const { return fs::path(config::Dirs().configDir); }
  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::set<std::string> Entries() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(Data())) out.insert(e.path().filename().string());
    return out;
  }
};

TEST(IdentityActionTest, ChosenFromRegistryConfigAndStoredFlag) {
  const struct {
    const char* reg;
    const char* cfg;
    bool stored;
    IdentityAction want;
  } cases[] = {
      {"", kDeviceGUID, false, IdentityAction::kSeed},
      {"", kDeviceGUID, true, IdentityAction::kSeed},
      {kDeviceGUID, kDeviceGUID, false, IdentityAction::kKeep},
      {kDeviceGUID, "0B7E5D5E-3C1F-4A8E-9A55-1D2F3E4A5B6C", true, IdentityAction::kKeep},
      {kOtherGUID, kDeviceGUID, false, IdentityAction::kSeed},
      {kOtherGUID, "", false, IdentityAction::kSeed},
      {kOtherGUID, kDeviceGUID, true, IdentityAction::kApply},
      {kOtherGUID, "", true, IdentityAction::kApply},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChooseIdentityAction(c.reg, c.cfg, c.stored), c.want) << c.reg << " / " << c.cfg << " / " << c.stored;
}

TEST_F(IdentityTest, SeedKeepAndOverwriteLeaveTheDataFolderAlone) {
  Write(Data() / "peer-state.json", "{}\n");
  const struct {
    const char* name;
    std::string registry;  // "" : no value
    bool stored;
    std::string wantRegistry;
  } cases[] = {
      {"no registry value", "", false, kDeviceGUID},
      {"equal, not yet confirmed", kDeviceGUID, false, kDeviceGUID},
      {"different, never confirmed", kOtherGUID, false, kDeviceGUID},
      {"35 characters counts as absent", std::string(kOtherGUID).substr(0, 35), true, kDeviceGUID},
      {"underscore counts as absent", "11111111_2222-4333-8444-555555555555", true, kDeviceGUID},
  };
  for (const auto& c : cases) {
    registry_ = registry::testing::FakeRegistry();
    if (!c.registry.empty()) SetRegistryGUID(c.registry);
    Mutate([&](models::Config& cfg) {
      cfg.GUID = kDeviceGUID;
      cfg.GUIDStored = c.stored;
      cfg.Username = "alice";
    });
    EXPECT_FALSE(ReconcileIdentityConfig()) << c.name;
    EXPECT_EQ(RegistryGUID(), c.wantRegistry) << c.name;
    const models::Config disk = OnDisk();
    EXPECT_TRUE(disk.GUIDStored) << c.name;
    EXPECT_EQ(disk.GUID, kDeviceGUID) << c.name;
    EXPECT_FALSE(disk.LoginNewDevice) << c.name;
    EXPECT_TRUE(fs::exists(Data() / "peer-state.json")) << c.name;
  }
}

TEST_F(IdentityTest, RegistryThatCannotBeWrittenLeavesTheFlagForTheNextStart) {
  Mutate([](models::Config& cfg) { cfg.GUIDStored = false; });
  registry_.RefuseWrites(true);
  EXPECT_FALSE(ReconcileIdentityConfig());
  EXPECT_FALSE(OnDisk().GUIDStored);
  EXPECT_TRUE(Logged("cannot store the device identity: Access is denied."));
}

TEST_F(IdentityTest, AnotherIdentityInTheRegistryMakesANewDevice) {
  Mutate([](models::Config& cfg) {
    cfg.GUIDStored = true;
    cfg.Username = "alice";
    cfg.AuthToken = "t1";
    cfg.Authenticated = true;
    cfg.PortalServer = "https://portal.lumarest.test";
    cfg.LegacyFirewall = true;
    cfg.AccountID = "acct-1";
    cfg.NodeName = "old-name";
    cfg.SyncInterval = 120;
    cfg.Wireguard.PrivateKey = "old-private";
    cfg.Wireguard.PublicKey = "old-public";
    models::Peer p;
    p.NodeID = "n1";
    cfg.Wireguard.Peers = {p};
  });
  models::GetPeerStateManager().UpdatePeerState("n1", models::PeerState{});
  SetRegistryGUID(kOtherGUID);
  for (const char* name : {"peer-state.json", "alerts.json", "vdevices.json", "proxy-state.json", "host-prefs.json",
                           "host-cache.json", "lwg0.conf", "lumarest.log", "lumarest-2026-12-01T10-00-00.000.log.gz"})
    Write(Data() / name, "x");
  Write(Data() / "scans" / "old.json", "{}");
  Write(Data() / "config-edge.json", R"({"Server":"https://edge.test","Token":"secret","Peers":[1]})");
  autoStartPending = false;

  ReconcileIdentity();

  const models::Config disk = OnDisk();
  EXPECT_EQ(disk.GUID, kOtherGUID);
  EXPECT_TRUE(disk.GUIDStored);
  EXPECT_TRUE(disk.LoginNewDevice);
  EXPECT_EQ(disk.NodeName, "DESKTOP-7");
  EXPECT_EQ(disk.Username, "alice");
  EXPECT_EQ(disk.AuthToken, "t1");
  EXPECT_TRUE(disk.Authenticated);
  EXPECT_EQ(disk.ConfigServer, testing::kServer);
  EXPECT_EQ(disk.PortalServer, "https://portal.lumarest.test");
  EXPECT_TRUE(disk.LegacyFirewall);
  EXPECT_EQ(disk.AccountID, "");
  EXPECT_EQ(disk.SyncInterval, 60);
  EXPECT_TRUE(disk.Wireguard.Peers.empty());
  EXPECT_NE(disk.Wireguard.PrivateKey, "old-private");
  EXPECT_NE(disk.Wireguard.PublicKey, "old-public");
  EXPECT_FALSE(disk.Wireguard.PublicKey.empty());
  EXPECT_TRUE(autoStartPending.load());
  EXPECT_FALSE(models::GetPeerStateManager().GetPeerState("n1").second);
  EXPECT_EQ(RegistryGUID(), kOtherGUID);
  EXPECT_TRUE(Logged("the stored device identity changed: registering as a new device"));

  EXPECT_EQ(Entries(), (std::set<std::string>{"config.json", "host-cache.json", "lwg0.conf", "config-edge.json",
                                              "lumarest.log", "lumarest-2026-12-01T10-00-00.000.log.gz"}));
  EXPECT_EQ(Read(Data() / "config-edge.json"), "{\n  \"Server\": \"https://edge.test\"\n}");
}

TEST_F(IdentityTest, CleaningRemovesALinkButNotWhatItPointsTo) {
  const fs::path outside = fs::path(root_) / "outside";
  Write(outside / "precious.txt", "keep me");
  Write(Data() / "stale" / "inner.txt", "x");
  std::error_code ec;
  fs::create_directory_symlink(outside, Data() / "link-dir", ec);
  if (ec) GTEST_SKIP() << "no directory links here: " << ec.message();
  fs::create_symlink(outside / "precious.txt", Data() / "link-file", ec);
  RemoveDeviceData(Data().string());
  EXPECT_FALSE(fs::exists(fs::symlink_status(Data() / "link-dir")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Data() / "link-file")));
  EXPECT_FALSE(fs::exists(Data() / "stale"));
  EXPECT_EQ(Read(outside / "precious.txt"), "keep me");
}

TEST_F(IdentityTest, EdgeConfigThatIsNotAnObjectIsDeleted) {
  for (const char* text : {"not json", "[1,2]"}) {
    Write(Data() / "config-edge.json", text);
    TrimEdgeConfig((Data() / "config-edge.json").string());
    EXPECT_FALSE(fs::exists(Data() / "config-edge.json")) << text;
  }
  TrimEdgeConfig((Data() / "config-edge.json").string());  // missing: nothing
  Write(Data() / "config-edge.json", R"({"Other":1})");
  TrimEdgeConfig((Data() / "config-edge.json").string());
  EXPECT_EQ(Read(Data() / "config-edge.json"), "{}");
}

TEST_F(IdentityTest, UnreadableConfigIsKeptAsideBeforeTheDefaultsAreSaved) {
  const std::string cfgFile = config::Dirs().configFile;
  // The file on disk does not decode; the live record is what the agent runs on.
  {
    auto& cm = models::GetConfigManager();
    models::Config* live = cm.GetConfigInstance();
    std::unique_lock lock(models::ConfigLock);
    live->GUIDStored = false;
  }
  Write(cfgFile, "{\"GUID\": \"first broken");
  EXPECT_FALSE(ReconcileIdentityConfig());
  EXPECT_EQ(Read(cfgFile + ".corrupt"), "{\"GUID\": \"first broken");
  EXPECT_TRUE(OnDisk().GUIDStored) << "the defaults are saved once the file is kept";
  EXPECT_TRUE(Logged("could not be read; kept it as"));

  {
    auto& cm = models::GetConfigManager();
    models::Config* live = cm.GetConfigInstance();
    std::unique_lock lock(models::ConfigLock);
    live->GUIDStored = false;
  }
  Write(cfgFile, "second broken");
  EXPECT_FALSE(ReconcileIdentityConfig());
  EXPECT_EQ(Read(cfgFile + ".corrupt"), "second broken") << "one copy, replaced by a later one";
  EXPECT_TRUE(KeptDataFile("config.json.corrupt"));
}

TEST_F(IdentityTest, RegisterAsNewDeviceNeedsTheRegistry) {
  Mutate([](models::Config& c) {
    c.Username = "alice";
    c.AuthToken = "t1";
  });
  auto& cm = models::GetConfigManager();
  models::Config* live = cm.GetConfigInstance();
  registry_.RefuseWrites(true);
  {
    std::unique_lock lock(models::ConfigLock);
    auto st = RegisterAsNewDevice(cm, *live);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.Message(), "cannot store the new device identity: Access is denied.");
    EXPECT_EQ(live->GUID, kDeviceGUID);
  }
  registry_.RefuseWrites(false);
  {
    std::unique_lock lock(models::ConfigLock);
    ASSERT_TRUE(RegisterAsNewDevice(cm, *live).ok());
  }
  const models::Config disk = OnDisk();
  EXPECT_NE(disk.GUID, kDeviceGUID);
  EXPECT_TRUE(uuid::IsValid(disk.GUID));
  EXPECT_EQ(RegistryGUID(), disk.GUID);
  EXPECT_EQ(disk.Username, "alice");
  EXPECT_TRUE(disk.LoginNewDevice);
}

}  // namespace
}  // namespace lumarest::daemon
