#include "intern/models/config-manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "intern/config/paths.h"
#include "intern/crypto/crypto.h"
#include "intern/logging/logging.h"
#include "intern/models/json-record.h"
#include "intern/platform/file.h"
#include "intern/platform/platform.h"
#include "intern/system/system.h"

namespace lumarest::models {
namespace {

namespace fs = std::filesystem;

class ConfigManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("lumarest-config-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    config::SetDirsForTest(root_.string());
    ResetConfigManagerForTest();
    system::SetFreeSpaceFuncForTest(nullptr);
    logging::UpdateSettings("debug", {"daemon"});
    logging::SetSinkForTest([this](const std::string& line) {
      std::lock_guard lock(linesMu_);
      lines_.push_back(line);
    });
  }
  void TearDown() override {
    ResetConfigManagerForTest();
    system::SetFreeSpaceFuncForTest(nullptr);
    logging::SetSinkForTest(nullptr);
    logging::UpdateSettings("info", {});
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const std::string& Path() const { return config::Dirs().configFile; }
  void WriteRaw(const std::string& text) {
    fs::create_directories(fs::path(Path()).parent_path());
    std::ofstream(Path(), std::ios::binary) << text;
  }
  std::string ReadRaw() const {
    std::ifstream in(Path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Logged(const std::string& text) {
    std::lock_guard lock(linesMu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  fs::path root_;
  std::mutex linesMu_;
  std::vector<std::string> lines_;
};

TEST_F(ConfigManagerTest, AgentCreatesMissingFileWithDefaults) {
  ASSERT_FALSE(fs::exists(Path()));
  auto& m = GetConfigManager();
  EXPECT_EQ(m.GetVariant(), ConfigManager::Variant::kAgent);
  ASSERT_TRUE(fs::exists(Path()));
  EXPECT_TRUE(Logged("Creating new config file: " + Path()));
  const std::string text = ReadRaw();
  EXPECT_NE(text.back(), '\n');
  Config onDisk;
  ASSERT_TRUE(DecodeConfig(text, onDisk).ok());
  Config copy = GetConfigCopy();
  EXPECT_EQ(onDisk, copy);
  EXPECT_TRUE(copy.AutoStart);
  EXPECT_EQ(copy.LogLevel, "info");
  EXPECT_EQ(copy.SyncInterval, 60);
  EXPECT_EQ(copy.ConfigServer, config::DefaultConfigServer);
  EXPECT_EQ(*crypto::PublicKeyOf(copy.Wireguard.PrivateKey), copy.Wireguard.PublicKey);
  EXPECT_NE(text.find("\"routes\": []"), std::string::npos);
  // The file holds the token and the private key: the agent's (administrators') alone.
#ifndef _WIN32
  EXPECT_EQ(fs::status(Path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// A client that may not open config.json takes the agent's copy (secrets left out) and never
// writes it back; without a way to ask, or when the agent does not answer, it keeps the defaults.
TEST_F(ConfigManagerTest, ClientThatCannotReadTheFileAsksTheAgent) {
  Config agentView = NewConfig();
  agentView.Username = "ana@example.com";
  agentView.Authenticated = true;
  agentView.AuthToken.clear();
  agentView.Wireguard.PrivateKey.clear();
  agentView.LogLevel = "debug";
  const std::string agentText = EncodeConfig(agentView);
  struct Case {
    const char* name;
    bool unreadable;
    bool withFetcher;
    bool agentAnswers;
    std::string wantUser;
    int wantFetches;
  } cases[] = {
      {"unreadable, agent answers", true, true, true, "ana@example.com", 1},
      {"unreadable, agent down", true, true, false, "", 1},
      {"unreadable, no fetcher", true, false, false, "", 0},
      {"missing file: defaults, no request", false, true, true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetConfigManagerForTest();
    fs::remove_all(Path());
    // A folder where the file should be: it exists but cannot be read as a file.
    if (c.unreadable) fs::create_directories(Path());
    int fetches = 0;
    if (c.withFetcher) {
      SetClientConfigFetcher([&]() -> common::Result<std::string> {
        ++fetches;
        if (!c.agentAnswers) return common::Error("agent not running");
        return agentText;
      });
    } else {
      SetClientConfigFetcher(nullptr);
    }
    auto& m = GetConfigManagerClient();
    Config got = m.GetConfigCopyClient();
    EXPECT_EQ(fetches, c.wantFetches);
    EXPECT_EQ(got.Username, c.wantUser);
    if (c.wantUser.empty()) EXPECT_EQ(got.LogLevel, "info");
    else EXPECT_EQ(got.LogLevel, "debug");
    EXPECT_EQ(got.AuthToken, "");
    // Nothing loaded from the agent reaches the disk, not even through a reload.
    if (c.unreadable) {
      (void)m.Load();
      EXPECT_TRUE(fs::is_directory(Path()));
    } else {
      EXPECT_FALSE(fs::exists(Path()));
    }
  }
  SetClientConfigFetcher(nullptr);
}

TEST_F(ConfigManagerTest, ClientNeverCreatesTheFileAndDecidesTheVariant) {
  auto& client = GetConfigManagerClient();
  EXPECT_EQ(client.GetVariant(), ConfigManager::Variant::kClient);
  EXPECT_TRUE(Logged("Client config load failed (using defaults)"));
  auto& agent = GetConfigManager();
  EXPECT_EQ(&agent, &client);
  (void)GetConfigCopy();
  EXPECT_FALSE(fs::exists(Path()));
  EXPECT_EQ(client.GetConfigCopy().LogLevel, "info");
}

TEST_F(ConfigManagerTest, BadFilesAreLeftByteForByte) {
  const std::string good = EncodeConfig(NewConfig());
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not json", "this is { not json"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"wrong kind", R"({"NodeID":"n","SyncInterval":"60"})"},
      {"top-level list", "[1,2,3]"},
      {"empty", ""},
      {"deep nesting", R"({"LogLevel":4,"NodeID":)" + std::string(5000, '[') + std::string(5000, ']') + "}"},
      {"nesting just past the limit", R"({"LogLevel":4,"Unknown":)" + std::string(64, '[') + std::string(64, ']') + "}"},
      {"bad access list", R"({"LogLevel":"info","Wireguard":{"Peers":[{"ACL":[{"id":""}]}]}})"},
      {"migrated but still wrong", R"({"LogLevel":4,"SyncInterval":"60"})"},
  };
  for (auto variant : {ConfigManager::Variant::kAgent, ConfigManager::Variant::kClient}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ResetConfigManagerForTest();
      WriteRaw(c.text);
      auto& m = variant == ConfigManager::Variant::kAgent ? GetConfigManager() : GetConfigManagerClient();
      EXPECT_EQ(ReadRaw(), c.text);
      Config copy = m.GetConfigCopy();
      EXPECT_EQ(copy.LogLevel, "info");  // the defaults
      EXPECT_TRUE(copy.NodeID.empty());
      EXPECT_FALSE(m.Load().ok());
      EXPECT_EQ(ReadRaw(), c.text);
      EXPECT_EQ(m.GetConfigCopy(), copy);  // a failed load changes nothing
    }
  }
}

TEST_F(ConfigManagerTest, NumericLogLevelIsMigratedAndRewritten) {
  WriteRaw(R"({"SyncInterval": 90, "LogLevel": 4, "NodeID": "node"})");
  auto& m = GetConfigManager();
  Config c = m.GetConfigCopy();
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.SyncInterval, 90);
  EXPECT_EQ(c.NodeID, "node");
  EXPECT_TRUE(Logged("Unmarshalling error, attempt migration"));
  const std::string text = ReadRaw();
  EXPECT_EQ(text.rfind("{\n  \"NodeID\": \"node\",", 0), 0u) << text;  // the record's own order
  EXPECT_NE(text.find("\"LogLevel\": \"info\""), std::string::npos);
  EXPECT_EQ(text, EncodeConfig(m.GetConfigCopy()));

  auto [same, changed] = CheckConfigFile(R"({"LogLevel":"debug","SyncInterval":"x"})");
  EXPECT_FALSE(changed);
  EXPECT_EQ(same, R"({"LogLevel":"debug","SyncInterval":"x"})");
  auto [fixed, migrated] = CheckConfigFile(R"({"b":1,"LogLevel":null,"a":2})");
  EXPECT_TRUE(migrated);
  EXPECT_EQ(fixed, "{\n  \"LogLevel\": \"info\",\n  \"a\": 2,\n  \"b\": 1\n}");
}

TEST_F(ConfigManagerTest, LegacyAccessListIsUpgradedOnDisk) {
  WriteRaw(R"({"NodeID":"n","Wireguard":{"Peers":[{"NodeID":"p","ACL":" a, b ,a,,"}]}})");
  auto& m = GetConfigManager();
  EXPECT_TRUE(Logged("ACL legacy format detected on 1 field(s); upgrading on-disk config"));
  auto p = m.GetPeer("p");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ACL, (ACL{{"a", true, true}, {"b", true, true}}));
  auto onDisk = json::Json::parse(ReadRaw());
  EXPECT_EQ(onDisk["Wireguard"]["Peers"][0]["ACL"].dump(),
            R"([{"id":"a","device":true,"network":true},{"id":"b","device":true,"network":true}])");
  // A second load finds nothing to upgrade.
  lines_.clear();
  ASSERT_TRUE(m.Load().ok());
  EXPECT_FALSE(Logged("ACL legacy format"));
}

TEST_F(ConfigManagerTest, LoadNormalisesWithoutRewriting) {
  const std::string text = R"({"GUID":"  0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9 ",
    "Wireguard":{"Peers":[{"NodeID":"p","Endpoint":"192.168.1.5:51820","DiscoveredEndpoint":"203.0.113.7:4000"},
                          {"NodeID":"q","Endpoint":"host.example.com:51820","DiscoveredEndpoint":"[fe80::1]:3"}],
                 "Servers":[{"NodeID":"hub","Endpoint":"10.0.0.1:51820"}]}})";
  WriteRaw(text);
  auto& m = GetConfigManager();
  Config c = m.GetConfigCopy();
  EXPECT_EQ(c.GUID, "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
  EXPECT_EQ(c.Wireguard.Peers[0].Endpoint, "");
  EXPECT_EQ(c.Wireguard.Peers[0].DiscoveredEndpoint, "203.0.113.7:4000");
  EXPECT_EQ(c.Wireguard.Peers[1].Endpoint, "host.example.com:51820");
  EXPECT_EQ(c.Wireguard.Peers[1].DiscoveredEndpoint, "");
  EXPECT_EQ(c.Wireguard.Servers[0].Endpoint, "10.0.0.1:51820");  // hubs are left alone
  EXPECT_TRUE(Logged("cleared 2 undialable peer endpoint(s) from the stored config"));
  EXPECT_EQ(ReadRaw(), text);
  ASSERT_TRUE(m.Save().ok());
  EXPECT_NE(ReadRaw().find("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"), std::string::npos);
}

TEST_F(ConfigManagerTest, APrivateKeyWithoutItsPublicKeyGetsTheMatchingOne) {
  auto kp = crypto::GenerateKeyPair();
  ASSERT_TRUE(kp.ok());
  WriteRaw(R"({"Wireguard":{"PrivateKey":")" + kp->PrivateKey + R"("}})");
  EXPECT_EQ(GetConfigManager().GetConfigCopy().Wireguard.PublicKey, kp->PublicKey);
}

TEST_F(ConfigManagerTest, PeerEditsReachCopiesOnlyThroughSave) {
  WriteRaw(R"({"Wireguard":{"Peers":[{"NodeID":"p","PublicKey":"K","Endpoint":"203.0.113.1:1"}],
                            "Servers":[{"NodeID":"hub","Endpoint":"203.0.113.9:1"}]}})");
  auto& m = GetConfigManager();
  ASSERT_TRUE(m.UpdatePeerEndpoint("p", "203.0.113.2:2").ok());
  EXPECT_EQ(m.GetConfigCopy().Wireguard.Peers[0].Endpoint, "203.0.113.1:1");
  EXPECT_EQ(m.GetConfigCopyClient().Wireguard.Peers[0].Endpoint, "203.0.113.2:2");
  ASSERT_TRUE(m.UpdatePeerAllowedIPs("hub", "100.1.0.0/16").ok());
  EXPECT_EQ(m.GetConfigCopyClient().Wireguard.Servers[0].AllowedIPs, "100.1.0.0/16");
  auto missing = m.UpdatePeerEndpoint("nobody", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.Message(), "peer with NodeID nobody not found");
  EXPECT_EQ(m.UpdatePeerAllowedIPs("nobody", "x").Message(), "peer with NodeID nobody not found");

  m.SetPeerEndpoint("K", "203.0.113.3:3");
  m.SetPeerEndpoint("unknown key", "203.0.113.4:4");
  EXPECT_EQ(m.GetConfigCopyClient().Wireguard.Peers[0].Endpoint, "203.0.113.3:3");

  const auto before = m.GetConfigSnapshot();
  EXPECT_EQ(m.GetConfigSnapshot(), before);  // shared while nothing was published
  m.SyncInstanceCopy();
  EXPECT_EQ(m.GetConfigCopy().Wireguard.Peers[0].Endpoint, "203.0.113.3:3");
  EXPECT_EQ(ReadRaw().find("203.0.113.3:3"), std::string::npos);
  // A reader's shared record is never changed under it.
  EXPECT_EQ(before->Wireguard.Peers[0].Endpoint, "203.0.113.1:1");
  EXPECT_EQ(m.GetConfigSnapshot()->Wireguard.Peers[0].Endpoint, "203.0.113.3:3");

  // A load before any save brings back the file's values.
  ASSERT_TRUE(m.Load().ok());
  EXPECT_EQ(m.GetConfigCopyClient().Wireguard.Peers[0].Endpoint, "203.0.113.1:1");

  // Live edits by a writer under the lock; the copy follows after the save.
  Config* live = m.GetConfigInstance();
  {
    std::unique_lock lock(ConfigLock);
    live->NodeName = "renamed";
    EXPECT_EQ(m.GetConfigCopy().NodeName, "");  // readers do not wait for the writer
    ASSERT_TRUE(m.SaveWhileLocked().ok());
  }
  EXPECT_EQ(GetConfigCopy().NodeName, "renamed");
  // Saving the unchanged record again publishes nothing new.
  const auto saved = m.GetConfigSnapshot();
  ASSERT_TRUE(m.Save().ok());
  EXPECT_EQ(m.GetConfigSnapshot(), saved);
}

TEST_F(ConfigManagerTest, ReplacePeer) {
  WriteRaw(R"({"Wireguard":{"Peers":[{"NodeID":"p","Name":"old"}],"Servers":[{"NodeID":"hub","Name":"h"}]}})");
  auto& m = GetConfigManager();
  ASSERT_TRUE(m.ReplacePeer(Peer{.NodeID = "p", .Name = "new"}).ok());
  ASSERT_TRUE(m.ReplacePeer(Peer{.NodeID = "hub", .Name = "as peer"}).ok());
  Config c = m.GetConfigCopy();
  ASSERT_EQ(c.Wireguard.Peers.size(), 2u);
  EXPECT_EQ(c.Wireguard.Peers[0].Name, "new");
  EXPECT_EQ(c.Wireguard.Peers[1].NodeID, "hub");
  EXPECT_EQ(c.Wireguard.Servers[0].Name, "h");
  Config onDisk;
  ASSERT_TRUE(DecodeConfig(ReadRaw(), onDisk).ok());
  EXPECT_EQ(onDisk.Wireguard.Peers, c.Wireguard.Peers);

  system::SetFreeSpaceFuncForTest([](const std::string&) -> common::Result<std::uint64_t> { return 10; });
  auto st = m.ReplacePeer(Peer{.NodeID = "z"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message().rfind("failed to save config after replacing peer: insufficient disk space", 0), 0u);
  EXPECT_EQ(m.GetConfigCopy().Wireguard.Peers.size(), 2u);
}

TEST_F(ConfigManagerTest, FreeSpaceCheck) {
  auto& m = GetConfigManager();
  const std::string before = ReadRaw();
  std::string seenFolder;
  for (std::uint64_t free : {kConfigFreeSpace, kConfigFreeSpace - 1}) {
    system::SetFreeSpaceFuncForTest([free, &seenFolder](const std::string& folder) -> common::Result<std::uint64_t> {
      seenFolder = folder;
      return free;
    });
    Config* live = m.GetConfigInstance();
    std::unique_lock lock(ConfigLock);
    live->NodeName = "free-" + std::to_string(free);
    auto st = m.SaveWhileLocked();
    lock.unlock();
    if (free >= kConfigFreeSpace) {
      EXPECT_TRUE(st.ok());
      EXPECT_NE(ReadRaw().find("free-" + std::to_string(free)), std::string::npos);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.Message(), "insufficient disk space: 1048575 bytes available, need 1048576 bytes");
      EXPECT_TRUE(Logged("Cannot save config: insufficient disk space"));
      EXPECT_EQ(ReadRaw().find("free-1048575"), std::string::npos);
      EXPECT_EQ(m.GetConfigCopy().NodeName, "free-1048576");  // the copy stays as last saved
    }
  }
  EXPECT_EQ(seenFolder, platform::DirName(Path()));
  EXPECT_NE(before, ReadRaw());
}

TEST_F(ConfigManagerTest, SaveCreatesTheFolderAndFailedWritesKeepTheCopy) {
  auto& m = GetConfigManagerClient();
  EXPECT_FALSE(fs::exists(fs::path(Path()).parent_path()));
  {
    Config* live = m.GetConfigInstanceClient();
    std::unique_lock lock(ConfigLock);
    live->NodeName = "first";
    ASSERT_TRUE(m.SaveWhileLocked().ok());
  }
  EXPECT_TRUE(fs::exists(Path()));
  // A folder in the file's place makes the replacement fail.
  fs::remove(Path());
  fs::create_directories(fs::path(Path()) / "blocker");
  {
    Config* live = m.GetConfigInstanceClient();
    std::unique_lock lock(ConfigLock);
    live->NodeName = "second";
    EXPECT_FALSE(m.SaveWhileLocked().ok());
  }
  EXPECT_EQ(m.GetConfigCopy().NodeName, "first");
  EXPECT_EQ(m.GetConfigCopyClient().NodeName, "second");
}

TEST_F(ConfigManagerTest, CopiesNeverSeeATornRecord) {
  auto& m = GetConfigManager();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, copies{0};
  std::thread reader([&] {
    while (!stop.load()) {
      Config c = copies.load() % 2 ? GetConfigCopy() : m.GetConfigCopyClient();
      // Every save writes the same counter into three places.
      if (c.NodeName != c.Username || c.NodeName != c.Wireguard.Name ||
          c.Wireguard.Peers.size() != (c.NodeName.empty() ? 0u : std::stoul(c.NodeName) % 5))
        torn.fetch_add(1);
      copies.fetch_add(1);
    }
  });
  for (int i = 1; i <= 150; ++i) {
    Config* live = m.GetConfigInstance();
    std::unique_lock lock(ConfigLock);
    const std::string v = std::to_string(i);
    live->NodeName = v;
    live->Username = v;
    live->Wireguard.Name = v;
    live->Wireguard.Peers.assign(static_cast<std::size_t>(i % 5), Peer{.NodeID = v});
    ASSERT_TRUE(m.SaveWhileLocked().ok());
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(copies.load(), 0);
  Config onDisk;
  ASSERT_TRUE(DecodeConfig(ReadRaw(), onDisk).ok());
  EXPECT_EQ(onDisk.NodeName, "150");
}

TEST_F(ConfigManagerTest, ServicePortDefsMergesTheAccountsEntries) {
  WriteRaw(R"({"PortDefs":[{"Port":80,"Proto":"http","Label":"Intranet"},{"Port":7777,"Proto":"ssh","Label":"Box"}]})");
  auto defs = ServicePortDefs();
  EXPECT_EQ(defs.size(), 24u);
  EXPECT_EQ(services::Lookup(defs, 80)->Label, "Intranet");
  EXPECT_EQ(services::Lookup(defs, 7777)->Proto, "ssh");
}

// A save or a reload that finds nothing new skips its work; one that finds the file changed by
// someone else, or the record changed in memory, does it.
TEST_F(ConfigManagerTest, UnchangedSavesAndReloadsSkipOnlyWhatIsTrulyUnchanged) {
  auto& m = GetConfigManager();
  Config* cfg = m.GetConfigInstance();
  {
    std::unique_lock lock(ConfigLock);
    cfg->NodeName = "first";
    ASSERT_TRUE(m.SaveWhileLocked().ok());
  }
  const std::string saved = ReadRaw();
  // Another writer changes the file: a save of the unchanged record writes the record again, and
  // a reload takes the other writer's text.
  std::string other = saved;
  other.replace(other.find("\"first\""), 7, "\"other\"");
  WriteRaw(other);
  {
    std::unique_lock lock(ConfigLock);
    ASSERT_TRUE(m.SaveWhileLocked().ok());
  }
  EXPECT_EQ(ReadRaw(), saved);
  WriteRaw(other);
  {
    std::unique_lock lock(ConfigLock);
    ASSERT_TRUE(m.LoadWhileLocked().ok());
    EXPECT_EQ(cfg->NodeName, "other");
  }
  EXPECT_EQ(m.GetConfigCopy().NodeName, "other");
  // The record changed in memory only (published, not saved): a reload puts the file back, as it
  // always did, and a save writes the change.
  {
    std::unique_lock lock(ConfigLock);
    cfg->NodeName = "memory";
  }
  m.SyncInstanceCopy();
  {
    std::unique_lock lock(ConfigLock);
    ASSERT_TRUE(m.LoadWhileLocked().ok());
    EXPECT_EQ(cfg->NodeName, "other");
    cfg->NodeName = "memory";
    ASSERT_TRUE(m.SaveWhileLocked().ok());
    cfg->NodeName = "unsaved";
    ASSERT_TRUE(m.LoadWhileLocked().ok());
    EXPECT_EQ(cfg->NodeName, "memory");
  }
  EXPECT_NE(ReadRaw().find("\"memory\""), std::string::npos);
  // Removed behind the manager's back: written again.
  fs::remove(Path());
  {
    std::unique_lock lock(ConfigLock);
    ASSERT_TRUE(m.SaveWhileLocked().ok());
  }
  EXPECT_NE(ReadRaw().find("\"memory\""), std::string::npos);
}

// Save and Load skip comparing the record with the published copy when no write hold came since
// their own last one; every other hold, however it ends, must still reach the file.
TEST_F(ConfigManagerTest, TheStoresOwnSavesAndLoadsSeeEveryChangeOfAnotherWriteHold) {
  auto& m = GetConfigManager();
  Config* cfg = m.GetConfigInstance();
  const auto onDisk = [&] { return ReadRaw(); };
  const auto holds = [&](const std::string& needle) { return onDisk().find("\"" + needle + "\"") != std::string::npos; };
  ASSERT_TRUE(m.Save().ok());

  {  // changed, neither saved nor published
    std::unique_lock lock(ConfigLock);
    cfg->NodeName = "unsaved";
  }
  ASSERT_TRUE(m.Save().ok());
  EXPECT_TRUE(holds("unsaved"));

  // Untouched since: the file is still checked, and another writer's text is replaced.
  ASSERT_TRUE(m.Save().ok());
  const std::string saved = onDisk();
  std::string other = saved;
  other.replace(other.find("\"unsaved\""), 9, "\"xother\"");
  WriteRaw(other);
  ASSERT_TRUE(m.Save().ok());
  EXPECT_EQ(onDisk(), saved);

  {  // changed again after a save within the same hold
    std::unique_lock lock(ConfigLock);
    cfg->NodeName = "saved";
    ASSERT_TRUE(m.SaveWhileLocked().ok());
    cfg->NodeName = "after";
  }
  ASSERT_TRUE(m.Save().ok());
  EXPECT_TRUE(holds("after"));

  if (ConfigLock.try_lock()) {  // a hold taken by try_lock counts as well
    cfg->NodeName = "tried";
    ConfigLock.unlock();
  }
  ASSERT_TRUE(m.Save().ok());
  EXPECT_TRUE(holds("tried"));
  EXPECT_EQ(m.GetConfigCopy().NodeName, "tried");

  // A reload after an unsaved change puts the file back, as LoadWhileLocked does.
  {
    std::unique_lock lock(ConfigLock);
    cfg->NodeName = "dropped";
  }
  ASSERT_TRUE(m.Load().ok());
  {
    std::shared_lock lock(ConfigLock);
    EXPECT_EQ(cfg->NodeName, "tried");
  }
  // Untouched after the reload: another writer's file is still taken.
  ASSERT_TRUE(m.Load().ok());
  std::string edited = onDisk();
  edited.replace(edited.find("\"tried\""), 7, "\"xtrid\"");
  WriteRaw(edited);
  ASSERT_TRUE(m.Load().ok());
  EXPECT_EQ(m.GetConfigCopy().NodeName, "xtrid");
}

}  // namespace
}  // namespace lumarest::models
