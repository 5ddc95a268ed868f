#include "intern/models/peer-state.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "intern/atomic/atomic.h"
#include "intern/common/task.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/json-record.h"
#include "intern/platform/file.h"
#include "intern/platform/platform.h"
#include "intern/system/system.h"

namespace lumarest::models {

std::vector<std::int64_t> DirectCheckSchedule = {60, 120, 300, 600, 1800, 3600, 10800, 21600, 43200, 86400};
std::vector<std::int64_t> ProbeCheckSchedule = {60, 60, 60, 60, 60, 300, 300, 300, 300, 300, 600};

std::string_view ConnectionStateLabel(ConnectionState s) {
  static constexpr std::string_view kLabels[] = {"?", "ok", "loc", "rly", "rh-ok", "-"};
  if (s < 0 || s > kStateDead) return "?";
  return kLabels[s];
}

std::string ConnectionStateString(ConnectionState s) {
  static constexpr std::string_view kNames[] = {"Unknown", "Direct", "Local", "Relayed", "RHost", "Dead"};
  if (s < 0 || s > kStateDead) return "Unknown(" + std::to_string(s) + ")";
  return std::string(kNames[s]);
}

namespace {

Time NowOf(const common::Clock* clock) { return clock ? clock->Now() : common::RealClock()->Now(); }

Time NextWithSchedule(const std::vector<std::int64_t>& schedule, std::int64_t failed, Time now) {
  if (schedule.empty()) return now;
  std::size_t step = 0;
  if (failed > 0) step = std::min<std::size_t>(static_cast<std::size_t>(failed), schedule.size()) - 1;
  return now + std::chrono::seconds(schedule[step]) - std::chrono::seconds(15);
}

}  // namespace

void PeerState::SetDirectCheck(bool success, const common::Clock* clock) {
  if (success) {
    DirectCheckFailed = 0;
    return;
  }
  ++DirectCheckFailed;
  DirectCheckNext = NextWithSchedule(DirectCheckSchedule, DirectCheckFailed, NowOf(clock));
}

void PeerState::SetDirectCheckProbe(bool success, const common::Clock* clock) {
  if (success) {
    DirectCheckFailed = 0;
    DirectCheckNext = Time{};
    return;
  }
  ++DirectCheckFailed;
  if (DirectCheckFailed < 5) return;
  DirectCheckNext = NextWithSchedule(ProbeCheckSchedule, DirectCheckFailed - 5, NowOf(clock));
}

Time PeerState::GetNextDirectCheck(const common::Clock* clock) const {
  return NextWithSchedule(DirectCheckSchedule, DirectCheckFailed, NowOf(clock));
}

Time PeerState::GetNextDirectCheckProbe(const common::Clock* clock) const {
  return NextWithSchedule(ProbeCheckSchedule, DirectCheckFailed - 5, NowOf(clock));
}

// --- the store ---

namespace {

std::mutex gManagerMu;
std::unique_ptr<PeerStateManager> gManager;

}  // namespace

PeerStateManager::PeerStateManager() : path_(config::Dirs().peerStateFile) {}

PeerStateManager::~PeerStateManager() { Shutdown(); }

std::pair<PeerState, bool> PeerStateManager::GetPeerState(const std::string& nodeID) const {
  std::shared_lock lock(mu_);
  auto it = peers_.find(nodeID);
  if (it == peers_.end()) return {PeerState{}, false};
  return {it->second, true};
}

void PeerStateManager::UpdatePeerState(const std::string& nodeID, PeerState state) {
  state.NodeID = nodeID;
  std::unique_lock lock(mu_);
  peers_[nodeID] = std::move(state);
  ++version_;
}

void PeerStateManager::ModifyPeerState(const std::string& nodeID,
                                       const std::function<void(PeerState& state, bool found)>& change) {
  std::unique_lock lock(mu_);
  auto it = peers_.find(nodeID);
  const bool found = it != peers_.end();
  if (!found) it = peers_.emplace(nodeID, PeerState{.NodeID = nodeID}).first;
  // A change that leaves the entry as it was (most of a configuration apply's) asks for no write.
  const PeerState before = it->second;
  change(it->second, found);
  it->second.NodeID = nodeID;
  if (!found || !(it->second == before)) ++version_;
}

void PeerStateManager::Clear() {
  std::unique_lock lock(mu_);
  peers_.clear();
  ++version_;
}

std::map<std::string, PeerState> PeerStateManager::Snapshot() const {
  std::shared_lock lock(mu_);
  return peers_;
}

std::shared_ptr<const std::map<std::string, PeerState>> PeerStateManager::SharedSnapshot() const {
  std::uint64_t version;
  {
    std::shared_lock lock(mu_);
    version = version_;
  }
  {
    std::lock_guard lock(sharedMu_);
    if (shared_ && sharedVersion_ == version) return shared_;
  }
  std::shared_ptr<const std::map<std::string, PeerState>> fresh;
  {
    std::shared_lock lock(mu_);
    version = version_;
    fresh = std::make_shared<const std::map<std::string, PeerState>>(peers_);
  }
  std::lock_guard lock(sharedMu_);
  // A slower caller's older copy does not replace a newer one.
  if (!shared_ || sharedVersion_ < version) {
    shared_ = fresh;
    sharedVersion_ = version;
  }
  return fresh;
}

std::string PeerStateManager::EncodeLocked() const {
  std::string out = "{\n  \"Peers\": ";
  json::AppendText(out, peers_, 2, 1);
  out += "\n}\n";
  return out;
}

// Only the saver task (or, after shutdown, the caller) writes, so writes keep their order; the
// store is locked for the encode alone, not for the disk.
void PeerStateManager::saveNow() {
  const std::string& path = path_;
  if (auto st = system::CheckDiskSpace(platform::DirName(path), system::kStateFileFreeSpace); !st.ok()) {
    logging::Errorf("daemon", "Cannot save peer state: {}", st.Message());
    return;
  }
  std::uint64_t version;
  {
    std::shared_lock lock(mu_);
    version = version_;
  }
  {
    // Nothing changed since the text the file was last given: not even encoded.
    std::lock_guard write(writeMu_);
    if (lastWritten_ && writtenVersion_ == version && platform::FileExists(path)) return;
  }
  std::string text;
  try {
    std::shared_lock lock(mu_);
    text = EncodeLocked();
    version = version_;
  } catch (const std::exception& e) {
    logging::Errorf("daemon", "Failed to marshal peer state: {}", e.what());
    return;
  }
  const std::size_t digest = std::hash<std::string>{}(text);
  std::lock_guard write(writeMu_);
  // The same text as the last one written: the file already holds it.
  if (lastWritten_ && *lastWritten_ == digest && platform::FileExists(path)) {
    writtenVersion_ = version;
    return;
  }
  lastWritten_.reset();
  if (auto st = atomic::WriteFile(path, text, 0644); !st.ok()) {
    logging::Errorf("daemon", "Failed to marshal peer state: {}", st.Message());
    return;
  }
  lastWritten_ = digest;
  writtenVersion_ = version;
}

void PeerStateManager::Save() {
  {
    std::lock_guard lock(saveMu_);
    savePending_ = true;
    if (saverRunning_) return;  // the running saver picks it up
    if (saver_.Start("PeerStateSave", [this](std::stop_token) { saverLoop(); })) {
      saverRunning_ = true;
      return;
    }
    savePending_ = false;
  }
  // Shut down: nobody would write it later.
  saveNow();
}

void PeerStateManager::saverLoop() {
  std::unique_lock lock(saveMu_);
  while (savePending_) {
    savePending_ = false;
    lock.unlock();
    saveNow();
    lock.lock();
  }
  saverRunning_ = false;
  saveCv_.notify_all();
}

void PeerStateManager::Flush() {
  std::unique_lock lock(saveMu_);
  saveCv_.wait(lock, [&] { return !saverRunning_; });
}

void PeerStateManager::Shutdown() {
  // The saver drains what is pending before it ends; the stop only refuses new savers.
  saver_.RequestStop();
  Flush();
  saver_.Join();
}

void PeerStateManager::load() {
  const std::string& path = path_;
  if (!platform::FileExists(path)) {
    Save();
    return;
  }
  auto text = platform::ReadWholeFile(path);
  if (!text) {
    logging::Errorf("daemon", "Failed to read peer state file: {}", text.error().Message());
    return;
  }
  std::unique_lock lock(mu_);
  FileForm form;
  if (auto st = json::FromText(*text, form); !st.ok()) {
    logging::Errorf("daemon", "Failed to read peer state file: {}", st.Message());
  }
  // What decoded before a failure is kept.
  peers_ = std::move(form.Peers);
  for (auto& [id, st] : peers_) st.NodeID = id;
  ++version_;
}

PeerStateManager& GetPeerStateManager() {
  std::lock_guard lock(gManagerMu);
  if (!gManager) {
    gManager.reset(new PeerStateManager());
    gManager->load();
  }
  return *gManager;
}

void ResetPeerStateManagerForTest() {
  std::lock_guard lock(gManagerMu);
  gManager.reset();
}

void ShutdownPeerStateStore() {
  std::lock_guard lock(gManagerMu);
  if (gManager) gManager->Shutdown();
}

void FinishBackgroundWork() {
  // Background tasks may still ask for saves while they end: the store shuts down after them.
  common::BackgroundTasks().Stop();
  ShutdownPeerStateStore();
}

// --- relay-down marks ---

namespace {
std::mutex gRelayMu;
std::map<std::string, bool> gRelayDown;
}  // namespace

bool SetRelayDown(const std::string& nodeID, bool down) {
  std::lock_guard lock(gRelayMu);
  auto it = gRelayDown.find(nodeID);
  const bool prev = it != gRelayDown.end() && it->second;
  gRelayDown[nodeID] = down;
  return prev != down;
}

bool RelayDown(const std::string& nodeID) {
  std::lock_guard lock(gRelayMu);
  auto it = gRelayDown.find(nodeID);
  return it != gRelayDown.end() && it->second;
}

bool NoRelayReachable(const std::vector<Peer>& peers) {
  std::lock_guard lock(gRelayMu);
  for (const auto& p : peers) {
    if (p.NodeType == "Server") return false;
    auto it = gRelayDown.find(p.NodeID);
    if (it == gRelayDown.end() || !it->second) return false;
  }
  for (const auto& [id, down] : gRelayDown)
    if (down) return true;
  return false;
}

void ClearRelayDownForTest() {
  std::lock_guard lock(gRelayMu);
  gRelayDown.clear();
}

}  // namespace lumarest::models
