#pragma once
// The process's one live Config and its published copy.
//
// Writers fetch the live record (GetConfigInstance), take ConfigLock in write mode, change it,
// call SaveWhileLocked and release. Readers take GetConfigCopy, which waits only for
// ConfigCopyLock, never for a writer; a change reaches later copies only through a successful save
// or SyncInstanceCopy. Lock order: ConfigLock before ConfigCopyLock. Neither lock is re-entrant.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "intern/common/result.h"
#include "intern/platform/file.h"
#include "intern/models/config.h"
#include "pkg/services/services.h"

namespace lumarest::models {

// The live record's lock. The record changes only while it is held in write mode, so a count of
// the write-mode holds tells the store that nobody can have changed the record since it last
// compared it with the published copy.
class RecordLock {
 public:
  void lock() {
    mu_.lock();
    ++writeHolds_;
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    ++writeHolds_;
    return true;
  }
  void unlock() { mu_.unlock(); }
  void lock_shared() { mu_.lock_shared(); }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }
  // Read with the lock held: the write-mode holds so far, the current one included.
  std::uint64_t WriteHolds() const { return writeHolds_; }

 private:
  std::shared_mutex mu_;
  std::uint64_t writeHolds_ = 0;  // changed only in write mode
};

extern RecordLock ConfigLock;
extern std::shared_mutex ConfigCopyLock;

inline constexpr std::uint64_t kConfigFreeSpace = 1024 * 1024;

class ConfigManager {
 public:
  enum class Variant { kAgent, kClient };

  ConfigManager(Config initial, Variant variant);

  Variant GetVariant() const { return variant_; }

  common::Status Load();
  // Caller holds ConfigLock in write mode.
  common::Status LoadWhileLocked();
  common::Status Save();
  // Caller holds ConfigLock in write mode.
  common::Status SaveWhileLocked();

  // The live record, to be changed only under ConfigLock (write).
  Config* GetConfigInstance();
  Config* GetConfigInstanceClient();
  // A deep copy of the published copy.
  Config GetConfigCopy();
  // The published copy itself, shared and never changed: one deep copy per published change,
  // however many readers take it.
  std::shared_ptr<const Config> GetConfigSnapshot();
  // A deep copy of the live record.
  Config GetConfigCopyClient();
  void SyncInstanceCopy();

  std::optional<Peer> GetPeer(const std::string& nodeID);
  void SetPeerEndpoint(const std::string& publicKey, const std::string& endpoint);
  common::Status UpdatePeerEndpoint(const std::string& nodeID, const std::string& endpoint);
  common::Status UpdatePeerAllowedIPs(const std::string& nodeID, const std::string& allowedIPs);
  // Replaces the peer with the same NodeID in Wireguard.Peers (or appends it), then saves.
  common::Status ReplacePeer(const Peer& peer);
  std::vector<services::Def> ServicePortDefs();

 private:
  friend void InitConfigManagerLocked(ConfigManager::Variant variant);
  void PublishLocked();
  // untouched: the live record is known to equal the published copy without comparing them.
  common::Status LoadLocked(bool untouched);
  common::Status SaveLocked(bool untouched);
  // In a write hold of Load or Save, which change nothing before they look: no other write hold
  // came between it and the last one of theirs that left the record as published.
  bool UntouchedSinceCleanLocked() const;
  // Load or Save in a write hold of their own, noting the hold when the record is left as published.
  common::Status InOwnHold(common::Status (ConfigManager::*step)(bool));

  Variant variant_;
  Config instance_;
  // The published copy: replaced whole (under ConfigCopyLock, exclusive), never changed, so a
  // reader may keep it after the lock.
  std::shared_ptr<const Config> published_;
  // Under ConfigLock: a digest of the text config.json was last read from or given, and whether
  // the published copy is exactly what that text holds.
  std::optional<std::size_t> fileDigest_;
  // The file as it stood when fileDigest_ was taken: while it stands so, the file is not read again.
  std::optional<platform::FileStamp> fileStamp_;
  std::atomic<bool> copyIsFile_{false};  // also cleared by SyncInstanceCopy, under the read lock
  // The file was last written by a save of the published copy (not read).
  std::atomic<bool> savedAsIs_{false};
  // Under ConfigLock: the write hold in which Load or Save last left the live record equal to the
  // published copy.
  std::optional<std::uint64_t> cleanAt_;
};

// config.json holds the token and the private key, so it is the administrators' alone (saved
// with 0600: SYSTEM and Administrators on Windows). A client that may not open it asks the agent
// instead: the fetcher returns the agent's configuration as JSON text (its "Daemon.GetConfig"),
// with the secrets left out. Set by the client programs before the first factory call; the
// configuration component itself knows no transport.
using ConfigFetcher = std::function<common::Result<std::string>()>;
void SetClientConfigFetcher(ConfigFetcher fetcher);

// The process-wide manager; the first of the two factories called decides the variant.
ConfigManager& GetConfigManager();
ConfigManager& GetConfigManagerClient();
Config GetConfigCopy();
std::shared_ptr<const Config> GetConfigSnapshot();
std::vector<services::Def> ServicePortDefs();

// The migration of a file that failed to decode: a non-text "LogLevel" becomes "info".
std::pair<std::string, bool> CheckConfigFile(const std::string& text);

// Tests: forget the process-wide manager (no other thread may still use it).
void ResetConfigManagerForTest();

}  // namespace lumarest::models
