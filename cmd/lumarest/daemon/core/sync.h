#pragma once
// The main loop and one sync: when the agent synchronises with the central service, and the
// fixed order of steps that brings the host in line with the downloaded configuration.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#include "intern/common/clock.h"
#include "intern/common/result.h"

namespace lumarest::daemon {

class SyncRequests;

// A running flag under a read-write lock.
class TaskRunning {
 public:
  bool Get() const;
  void Set(bool running);
  // False when the flag is already set; otherwise sets it.
  bool SetIfNotRunning();

 private:
  mutable std::shared_mutex mu_;
  bool running_ = false;
};

// The single-flight guard of the sync.
extern TaskRunning syncRunning;

// Flags of the sync, written by the sync task unless their own writers say otherwise.
extern std::atomic<bool> apiReachable;
extern std::atomic<bool> tunnelWanted;
extern std::atomic<bool> autoStartPending;
extern std::atomic<bool> loggedOutCleanupDone;
extern std::atomic<bool> signalOnline;
extern std::atomic<bool> firstSyncAfterTunnelStart;
// Set once the ordered shutdown has begun: a sync still running must not start the tunnel again.
extern std::atomic<bool> shutdownStarted;

// The boundaries of one sync that tests replace; an empty member means the real one.
struct SyncDeps {
  std::function<common::Status()> configDownload;
  std::function<bool()> isInternetUp;
  std::function<bool()> tunnelExists;
  std::function<common::Status()> tunnelStart;
  std::shared_ptr<common::Clock> clock;
};
void SetSyncDeps(SyncDeps deps);
// The configuration download the sync and the service-manager interface call.
common::Status SyncConfigDownload();

// One guarded sync: a second caller while one runs returns at once without error.
common::Status RunSyncTask();
// The body of one sync; the error names why it is incomplete.
common::Status SyncTask();

// 3 s doubled for each further consecutive failure, at most the interval.
common::Duration RetryDelay(int failures, common::Duration interval);
// The wait before the next regular sync, counted from the start of this one.
common::Duration RegularWait(common::Duration interval, double offset, common::TimePoint now);

enum class LoopEnd { kExit, kSyncedForExit };
// Runs the first sync, then syncs on the timer and on requests until exit; with endAfterSync,
// also ends after the first sync that completes with the tunnel up.
LoopEnd MainLoop(common::Clock& clock, std::stop_token exit, SyncRequests& requests, bool endAfterSync = false);

}  // namespace lumarest::daemon

namespace lumarest::daemon {
// Held while the sync starts the tunnel and while the shutdown stops it, so that the two never
// overlap and a start after the shutdown's stop is seen as such.
extern std::mutex tunnelLifeMu;
// Whether the WireGuard device exists now.
bool TunnelExists();
}  // namespace lumarest::daemon
