#pragma once
// How this agent reaches every peer, kept across restarts in peer-state.json, plus the in-memory
// marks of peers whose relay path is down.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/fields.h"
#include "intern/common/task.h"
#include "intern/models/config.h"

namespace lumarest::models {

// Stored as its integer value.
using ConnectionState = int;
inline constexpr ConnectionState kStateUnknown = 0;
inline constexpr ConnectionState kStateDirect = 1;
inline constexpr ConnectionState kStateLocal = 2;
inline constexpr ConnectionState kStateRelayed = 3;
inline constexpr ConnectionState kStateRHost = 4;
inline constexpr ConnectionState kStateDead = 5;

// "?", "ok", "loc", "rly", "rh-ok", "-"; "?" outside the known range.
std::string_view ConnectionStateLabel(ConnectionState s);
// "Unknown" ... "Dead"; "Unknown(<n>)" outside the known range.
std::string ConnectionStateString(ConnectionState s);

struct ConnTestState {
  std::string NodeID;
  std::string TestType;
  bool IsActive = false;
  std::string RequestedBy;
  Time StartTime{};
  Time ExpiresAt{};
  std::int64_t Duration = 0;  // seconds

  static constexpr auto Fields() {
    return std::make_tuple(common::Field("NodeID", &ConnTestState::NodeID),
                           common::Field("TestType", &ConnTestState::TestType),
                           common::Field("IsActive", &ConnTestState::IsActive),
                           common::Field("RequestedBy", &ConnTestState::RequestedBy),
                           common::Field("StartTime", &ConnTestState::StartTime),
                           common::Field("ExpiresAt", &ConnTestState::ExpiresAt),
                           common::Field("Duration", &ConnTestState::Duration));
  }
  bool operator==(const ConnTestState& o) const { return common::FieldsEqual(*this, o); }
};

// Seconds per step of the two back-off schedules.
extern std::vector<std::int64_t> DirectCheckSchedule;
extern std::vector<std::int64_t> ProbeCheckSchedule;

struct PeerState {
  std::string NodeID;
  std::string GUID;
  bool IsAlive = false;
  bool IsAlivePrev = false;
  bool IsAliveWG = false;
  bool IsAliveWGHub = false;
  Time FirstSync{};
  Time LastContact{};
  std::string LastContactAgo;
  ConnectionState ConnectMethod = kStateUnknown;
  ConnectionState ConnectMethodPrev = kStateUnknown;
  std::string ConnectStr;
  std::int64_t DirectCheckFailed = 0;
  Time DirectCheckNext{};
  std::optional<ConnTestState> TestMode;
  std::string RelayHost;
  bool IsActiveRelay = false;
  Time StateChangedAt{};
  Time FirstRelayAt{};
  Time FirstDirectAt{};
  Time SessionStart{};

  static constexpr auto Fields() {
    return std::make_tuple(
        common::Field("NodeID", &PeerState::NodeID), common::Field("GUID", &PeerState::GUID),
        common::Field("IsAlive", &PeerState::IsAlive), common::Field("IsAlivePrev", &PeerState::IsAlivePrev),
        common::Field("IsAliveWG", &PeerState::IsAliveWG), common::Field("IsAliveWGHub", &PeerState::IsAliveWGHub),
        common::Field("FirstSync", &PeerState::FirstSync), common::Field("LastContact", &PeerState::LastContact),
        common::Field("LastContactAgo", &PeerState::LastContactAgo),
        common::Field("ConnectMethod", &PeerState::ConnectMethod),
        common::Field("ConnectMethodPrev", &PeerState::ConnectMethodPrev),
        common::Field("ConnectStr", &PeerState::ConnectStr),
        common::Field("DirectCheckFailed", &PeerState::DirectCheckFailed),
        common::Field("DirectCheckNext", &PeerState::DirectCheckNext),
        common::Field("TestMode", &PeerState::TestMode, kOmitEmpty),
        common::Field("RelayHost", &PeerState::RelayHost, kOmitEmpty),
        common::Field("IsActiveRelay", &PeerState::IsActiveRelay),
        common::Field("StateChangedAt", &PeerState::StateChangedAt),
        common::Field("FirstRelayAt", &PeerState::FirstRelayAt),
        common::Field("FirstDirectAt", &PeerState::FirstDirectAt),
        common::Field("SessionStart", &PeerState::SessionStart));
  }
  bool operator==(const PeerState& o) const { return common::FieldsEqual(*this, o); }

  // The clock defaults to the real one.
  void SetDirectCheck(bool success, const common::Clock* clock = nullptr);
  void SetDirectCheckProbe(bool success, const common::Clock* clock = nullptr);
  Time GetNextDirectCheck(const common::Clock* clock = nullptr) const;
  Time GetNextDirectCheckProbe(const common::Clock* clock = nullptr) const;
  bool IsDirect() const { return ConnectMethod == kStateDirect || ConnectMethod == kStateLocal; }
};

class PeerStateManager {
 public:
  std::pair<PeerState, bool> GetPeerState(const std::string& nodeID) const;
  void UpdatePeerState(const std::string& nodeID, PeerState state);
  // Changes one entry in place under the write lock, so that no other writer's change made
  // between a read and a write is lost. A missing entry starts as a record holding only its
  // node ID; found tells which.
  void ModifyPeerState(const std::string& nodeID, const std::function<void(PeerState& state, bool found)>& change);
  void Clear();
  // Asks for peer-state.json to be written and returns at once. One saver task per store writes
  // the state current when it runs; requests made meanwhile fold into one more write. After
  // Shutdown the write happens on the caller's thread.
  void Save();
  // Waits until every requested save is on disk.
  void Flush();
  // Writes a pending save, ends the saver task and joins it.
  void Shutdown();
  // The whole map, copied.
  std::map<std::string, PeerState> Snapshot() const;
  // The whole map, shared: the same one until the map changes.
  std::shared_ptr<const std::map<std::string, PeerState>> SharedSnapshot() const;

  // The file's text for the current map (two-space indent, final line feed).
  std::string EncodeLocked() const;

  // Tests: waits until every started save has finished.
  void WaitForSavesForTest() { Flush(); }

  PeerStateManager();
  ~PeerStateManager();
  PeerStateManager(const PeerStateManager&) = delete;
  PeerStateManager& operator=(const PeerStateManager&) = delete;

 private:
  friend PeerStateManager& GetPeerStateManager();
// The programs' exit: writes a pending save of the process's store (when one was made) and ends
// its saver task. Later saves write on the caller's thread.
void ShutdownPeerStateStore();
// What every program runs before main returns: stops and joins the process's background tasks,
// then writes the peer states still to be saved.
void FinishBackgroundWork();
  friend void ResetPeerStateManagerForTest();
  void load();
  void saveNow();
  void saverLoop();

  struct FileForm {
    std::map<std::string, PeerState> Peers;
    static constexpr auto Fields() { return std::make_tuple(common::Field("Peers", &FileForm::Peers)); }
  };

  mutable std::shared_mutex mu_;
  std::map<std::string, PeerState> peers_;
  std::uint64_t version_ = 1;  // counts the changes of peers_
  // The last shared copy and the version it was made from; never locked with mu_ held.
  mutable std::mutex sharedMu_;
  mutable std::shared_ptr<const std::map<std::string, PeerState>> shared_;
  mutable std::uint64_t sharedVersion_ = 0;
  // Copied at construction: a save must not read the folder table while the process tears it down.
  std::string path_;

  // A digest of the text the file was last given, so that an unchanged state is not written again.
  std::mutex writeMu_;
  std::optional<std::size_t> lastWritten_;
  std::uint64_t writtenVersion_ = 0;  // the version that text was encoded from

  std::mutex saveMu_;
  std::condition_variable saveCv_;
  bool savePending_ = false;
  bool saverRunning_ = false;
  common::TaskGroup saver_;
};

PeerStateManager& GetPeerStateManager();
// The programs' exit: writes a pending save of the process's store (when one was made) and ends
// its saver task. Later saves write on the caller's thread.
void ShutdownPeerStateStore();
// What every program runs before main returns: stops and joins the process's background tasks,
// then writes the peer states still to be saved.
void FinishBackgroundWork();
// Tests: waits for pending saves, then forgets the manager so the next use loads the file again.
void ResetPeerStateManagerForTest();

bool SetRelayDown(const std::string& nodeID, bool down);
bool RelayDown(const std::string& nodeID);
bool NoRelayReachable(const std::vector<Peer>& peers);
void ClearRelayDownForTest();

}  // namespace lumarest::models
