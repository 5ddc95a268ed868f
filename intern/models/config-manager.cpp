#include "intern/models/config-manager.h"

#include "intern/crypto/crypto.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "intern/atomic/atomic.h"
#include "intern/common/bounded-json.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/json-record.h"
#include "intern/platform/file.h"
#include "intern/platform/platform.h"
#include "intern/system/system.h"
#include "intern/uuid/uuid.h"

namespace lumarest::models {

RecordLock ConfigLock;
std::shared_mutex ConfigCopyLock;

namespace {

// Set once under ConfigLock; read without it so that copies never wait for a writer.
std::atomic<ConfigManager*> manager{nullptr};
std::unique_ptr<ConfigManager>& Owned() {
  static std::unique_ptr<ConfigManager> owned;
  return owned;
}

std::mutex fetcherMu;
ConfigFetcher& Fetcher() {
  static ConfigFetcher f;
  return f;
}

// Deeper nesting than any real file is refused before the generic re-encode walks it.
constexpr int kMaxMigrationDepth = common::kMaxJsonDepth;
constexpr std::size_t kMaxConfigFileJson = common::kMaxStateFileJson;

}  // namespace

void SetClientConfigFetcher(ConfigFetcher fetcher) {
  std::lock_guard lock(fetcherMu);
  Fetcher() = std::move(fetcher);
}

ConfigManager::ConfigManager(Config initial, Variant variant)
    : variant_(variant), instance_(std::move(initial)), published_(std::make_shared<const Config>(instance_)) {}

void InitConfigManagerLocked(ConfigManager::Variant variant) {
  const bool agent = variant == ConfigManager::Variant::kAgent;
  if (agent)
    logging::Debug("daemon", "Initializing ConfigManager instance");
  else
    logging::Debug("daemon", "Initializing ConfigManager client instance");
  Owned() = std::make_unique<ConfigManager>(NewConfig(), variant);
  ConfigManager* m = Owned().get();
  auto st = m->LoadWhileLocked();
  if (!st.ok()) {
    if (!agent) {
      logging::Debugf("daemon", "Client config load failed (using defaults): {}", st.Message());
    } else if (st.error().Is(common::ErrorKind::kNotExist)) {
      logging::Debugf("daemon", "Creating new config file: {}", config::Dirs().configFile);
      (void)m->SaveWhileLocked();
    } else {
      logging::Debugf("daemon", "Config load failed, running on defaults: {}", st.Message());
    }
  }
  m->PublishLocked();
  manager.store(m);
}

namespace {
ConfigManager& Factory(ConfigManager::Variant variant) {
  if (ConfigManager* m = manager.load()) return *m;
  std::unique_lock lock(ConfigLock);
  if (ConfigManager* m = manager.load()) return *m;
  InitConfigManagerLocked(variant);
  return *manager.load();
}
}  // namespace

ConfigManager& GetConfigManager() { return Factory(ConfigManager::Variant::kAgent); }
ConfigManager& GetConfigManagerClient() { return Factory(ConfigManager::Variant::kClient); }
Config GetConfigCopy() { return GetConfigManager().GetConfigCopy(); }
std::shared_ptr<const Config> GetConfigSnapshot() { return GetConfigManager().GetConfigSnapshot(); }
std::vector<services::Def> ServicePortDefs() { return GetConfigManager().ServicePortDefs(); }

void ResetConfigManagerForTest() {
  std::unique_lock lock(ConfigLock);
  manager.store(nullptr);
  Owned().reset();
  (void)ConsumeLegacyACLCount();
}

std::pair<std::string, bool> CheckConfigFile(const std::string& text) {
  nlohmann::json obj;
  std::string failure;
  if (!common::CheckJsonBounds(text, {.maxBytes = text.size(), .maxDepth = kMaxMigrationDepth}).ok()) {
    failure = "nesting too deep";
  } else if (auto parsed = common::ParseJson(text, {.maxBytes = kMaxConfigFileJson}); !parsed) {
    failure = parsed.error().Message();
  } else if (!parsed->is_object()) {
    failure = "not a JSON object";
  } else {
    obj = std::move(*parsed);
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "Unmarshalling error %s\n", failure.c_str());
    return {text, false};
  }
  auto it = obj.find("LogLevel");
  if (it == obj.end() || it->is_string()) return {text, false};
  *it = "info";
  return {obj.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), true};
}

void ConfigManager::PublishLocked() {
  auto next = std::make_shared<const Config>(instance_);
  std::unique_lock copyLock(ConfigCopyLock);
  published_.swap(next);
}

bool ConfigManager::UntouchedSinceCleanLocked() const { return cleanAt_ && ConfigLock.WriteHolds() == *cleanAt_ + 1; }

common::Status ConfigManager::InOwnHold(common::Status (ConfigManager::*step)(bool)) {
  std::unique_lock lock(ConfigLock);
  auto st = (this->*step)(UntouchedSinceCleanLocked());
  cleanAt_.reset();
  if (st.ok()) cleanAt_ = ConfigLock.WriteHolds();
  return st;
}

common::Status ConfigManager::Load() { return InOwnHold(&ConfigManager::LoadLocked); }

namespace {
// The digest of a text, block by block, so that a file's can be taken through one small buffer:
// reading the file whole for it faulted in fresh pages on every check.
constexpr std::size_t kDigestBlock = 64 * 1024;

std::size_t MixBlock(std::size_t h, std::string_view block) {
  return (h ^ std::hash<std::string_view>{}(block)) * 0x100000001b3ULL + block.size();
}

std::size_t TextDigest(std::string_view text) {
  std::size_t h = 0xcbf29ce484222325ULL;
  for (std::size_t at = 0; at < text.size(); at += kDigestBlock) h = MixBlock(h, text.substr(at, kDigestBlock));
  return h;
}

std::optional<std::size_t> FileDigest(const std::string& path) {
  std::size_t h = 0xcbf29ce484222325ULL;
  if (!platform::ReadFileInBlocks(path, kDigestBlock, [&](std::string_view b) { h = MixBlock(h, b); }).ok())
    return std::nullopt;
  return h;
}

// Only a settled stamp may stand in for reading the file.
std::optional<platform::FileStamp> SettledStamp(const std::string& path) {
  auto stamp = platform::StampOf(path);
  if (stamp && !stamp->settled) stamp.reset();
  return stamp;
}
}  // namespace

common::Status ConfigManager::LoadWhileLocked() { return LoadLocked(false); }

common::Status ConfigManager::LoadLocked(bool untouched) {
  const std::string& path = config::Dirs().configFile;
  // Taken before the read: a write in between leaves a stamp that no longer matches, never a match
  // for text that was not read.
  const auto stamp = SettledStamp(path);
  auto unchanged = [&] {
    // The file still holds what the live record was loaded from or saved as, and the record has
    // not changed since: decoding it again would give the same record.
    const int cleared = SanitizePeerEndpoints(instance_.Wireguard.Peers);
    std::string guid = uuid::Normalize(instance_.GUID);
    // Still the published copy: copying the whole record again would change nothing.
    if (cleared > 0 || guid != instance_.GUID) {
      instance_.GUID = std::move(guid);
      PublishLocked();
    }
    copyIsFile_ = true;
    return common::Status{};
  };
  std::optional<bool> compared;
  const auto asPublished = [&] {
    if (!compared) compared = untouched || instance_ == *published_;
    return *compared;
  };
  if (fileDigest_ && stamp && fileStamp_ == stamp && copyIsFile_ && asPublished()) return unchanged();
  if (fileDigest_ && copyIsFile_ && asPublished()) {
    if (auto d = FileDigest(path); d && *d == *fileDigest_) {
      fileStamp_ = stamp;
      return unchanged();
    }
  }
  auto text = platform::ReadWholeFile(path);
  // A client that may not read the file asks the agent. What the agent sends lacks the secrets,
  // so nothing loaded that way is ever written back.
  bool fromAgent = false;
  if (!text && variant_ == Variant::kClient && !text.error().Is(common::ErrorKind::kNotExist)) {
    ConfigFetcher fetch;
    {
      std::lock_guard lock(fetcherMu);
      fetch = Fetcher();
    }
    if (!fetch) return text.error();
    auto fetched = fetch();
    if (!fetched) return fetched.error().Wrap("cannot read " + path + " (" + text.error().Message() + "); from the agent");
    text = std::move(fetched);
    fromAgent = true;
  }
  if (!text) return text.error();

  const std::size_t digest = TextDigest(*text);
  if (!fromAgent && fileDigest_ && *fileDigest_ == digest && copyIsFile_ && asPublished()) {
    fileStamp_ = stamp;
    return unchanged();
  }
  savedAsIs_ = false;

  // The record changes only when a decode succeeds, so a bad file leaves it as it was.
  (void)ConsumeLegacyACLCount();
  Config decoded = instance_;
  auto st = DecodeConfig(*text, decoded);
  bool migrated = false;
  if (!st.ok()) {
    logging::Debugf("daemon", "Unmarshalling error, attempt migration: {}", st.Message());
    auto [fixed, changed] = CheckConfigFile(*text);
    (void)ConsumeLegacyACLCount();
    decoded = instance_;
    auto again = DecodeConfig(fixed, decoded);
    if (!again.ok()) {
      logging::Debugf("daemon", "Unmarshalling error after migration: {}", again.Message());
      (void)ConsumeLegacyACLCount();
      return again;
    }
    if (!changed) return st;  // unreachable in practice: the same text decoded twice
    migrated = !fromAgent;
  }
  // A file with a private key but no public one would keep the default record's random public key.
  if (!decoded.Wireguard.PrivateKey.empty()) {
    if (auto pub = crypto::PublicKeyOf(decoded.Wireguard.PrivateKey); pub.ok()) decoded.Wireguard.PublicKey = *pub;
  }
  instance_ = std::move(decoded);
  if (migrated) (void)SaveWhileLocked();

  int cleared = SanitizePeerEndpoints(instance_.Wireguard.Peers);
  if (cleared > 0) logging::Debugf("daemon", "cleared {} undialable peer endpoint(s) from the stored config", cleared);
  instance_.GUID = uuid::Normalize(instance_.GUID);
  PublishLocked();
  if (fromAgent || migrated) {
    fileDigest_.reset();
    fileStamp_.reset();
    copyIsFile_ = false;
  } else {
    fileDigest_ = digest;
    fileStamp_ = stamp;
    copyIsFile_ = true;
  }

  int legacy = ConsumeLegacyACLCount();
  if (legacy > 0 && !fromAgent) {
    logging::Infof("daemon", "ACL legacy format detected on {} field(s); upgrading on-disk config", legacy);
    if (auto save = SaveWhileLocked(); !save.ok())
      logging::Warnf("daemon", "ACL upgrade Save failed: {}", save.Message());
  }
  return {};
}

common::Status ConfigManager::Save() { return InOwnHold(&ConfigManager::SaveLocked); }

common::Status ConfigManager::SaveWhileLocked() { return SaveLocked(false); }

common::Status ConfigManager::SaveLocked(bool untouched) {
  const std::string& path = config::Dirs().configFile;
  const std::string dir = platform::DirName(path);
  if (!dir.empty() && !platform::FileExists(dir)) {
    if (auto st = platform::CreateDirectories(dir, 0755); !st.ok()) {
      logging::Errorf("daemon", "Cannot save config: cannot create {}: {}", dir, st.Message());
      return st;
    }
  }
  if (auto st = system::CheckDiskSpace(dir.empty() ? "." : dir, kConfigFreeSpace); !st.ok()) {
    logging::Errorf("daemon", "Cannot save config: {}", st.Message());
    return st;
  }
  // Whether the file still holds the text of fileDigest_: by its stamp, else by reading it.
  auto fileHoldsDigest = [&] {
    const auto stamp = SettledStamp(path);
    if (stamp && fileStamp_ == stamp) return true;
    if (FileDigest(path) != fileDigest_) return false;
    fileStamp_ = stamp;
    return true;
  };
  // Nothing changed since this record was last saved: the file is checked, not written anew.
  if (savedAsIs_ && fileDigest_ && (untouched || instance_ == *published_) && fileHoldsDigest()) return {};
  savedAsIs_ = false;
  std::string text = EncodeConfig(instance_);
  const std::size_t digest = TextDigest(text);
  // Unchanged since the file was last written or read, and the file still holds that text: no
  // write and no flush to disk.
  const bool same = fileDigest_ && *fileDigest_ == digest && fileHoldsDigest();
  if (!same) {
    fileDigest_.reset();
    fileStamp_.reset();
    if (auto st = atomic::WriteFile(path, text, 0600); !st.ok()) {
      logging::Debugf("daemon", "conf.Save: {}", st.Message());
      copyIsFile_ = false;
      return st;
    }
    fileDigest_ = digest;
  }
  PublishLocked();
  copyIsFile_ = true;
  savedAsIs_ = true;
  return {};
}

Config* ConfigManager::GetConfigInstance() {
  std::unique_lock lock(ConfigLock);
  return &instance_;
}

Config* ConfigManager::GetConfigInstanceClient() { return GetConfigInstance(); }

Config ConfigManager::GetConfigCopy() { return *GetConfigSnapshot(); }

std::shared_ptr<const Config> ConfigManager::GetConfigSnapshot() {
  std::shared_lock lock(ConfigCopyLock);
  return published_;
}

Config ConfigManager::GetConfigCopyClient() {
  std::shared_lock lock(ConfigLock);
  return instance_;
}

void ConfigManager::SyncInstanceCopy() {
  std::shared_lock lock(ConfigLock);
  auto next = std::make_shared<const Config>(instance_);
  {
    std::unique_lock copyLock(ConfigCopyLock);
    published_.swap(next);
  }
  copyIsFile_ = false;
  savedAsIs_ = false;
}

std::optional<Peer> ConfigManager::GetPeer(const std::string& nodeID) {
  std::shared_lock lock(ConfigLock);
  for (const auto& p : instance_.Wireguard.Peers)
    if (p.NodeID == nodeID) return p;
  return std::nullopt;
}

void ConfigManager::SetPeerEndpoint(const std::string& publicKey, const std::string& endpoint) {
  std::unique_lock lock(ConfigLock);
  for (auto& p : instance_.Wireguard.Peers)
    if (p.PublicKey == publicKey) {
      p.Endpoint = endpoint;
      return;
    }
}

namespace {
Peer* FindPeerOrServer(Config& c, const std::string& nodeID) {
  for (auto& p : c.Wireguard.Peers)
    if (p.NodeID == nodeID) return &p;
  for (auto& p : c.Wireguard.Servers)
    if (p.NodeID == nodeID) return &p;
  return nullptr;
}
}  // namespace

common::Status ConfigManager::UpdatePeerEndpoint(const std::string& nodeID, const std::string& endpoint) {
  std::unique_lock lock(ConfigLock);
  Peer* p = FindPeerOrServer(instance_, nodeID);
  if (!p) return common::Error(fmt::format("peer with NodeID {} not found", nodeID), common::ErrorKind::kNotExist);
  p->Endpoint = endpoint;
  return {};
}

common::Status ConfigManager::UpdatePeerAllowedIPs(const std::string& nodeID, const std::string& allowedIPs) {
  std::unique_lock lock(ConfigLock);
  Peer* p = FindPeerOrServer(instance_, nodeID);
  if (!p) return common::Error(fmt::format("peer with NodeID {} not found", nodeID), common::ErrorKind::kNotExist);
  p->AllowedIPs = allowedIPs;
  return {};
}

common::Status ConfigManager::ReplacePeer(const Peer& peer) {
  std::unique_lock lock(ConfigLock);
  bool replaced = false;
  for (auto& p : instance_.Wireguard.Peers)
    if (p.NodeID == peer.NodeID) {
      p = peer;
      replaced = true;
      break;
    }
  if (!replaced) instance_.Wireguard.Peers.push_back(peer);
  if (auto st = SaveWhileLocked(); !st.ok()) return st.Wrap("failed to save config after replacing peer");
  return {};
}

std::vector<services::Def> ConfigManager::ServicePortDefs() {
  std::shared_lock lock(ConfigLock);
  return services::Merge(services::DefaultDefs(), instance_.PortDefs);
}

}  // namespace lumarest::models
