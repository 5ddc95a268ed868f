#pragma once
// One desktop program per logon session. Windows: the existence of a named mutex (no "Global\"
// prefix, so the lock is per session). Linux: an exclusive flock on "<name>-ui.lock" in
// $XDG_RUNTIME_DIR (the user's own folder), else in the temporary folder. The lock lasts while
// this process holds it; a crash releases it.
#include <cstdint>
#include <memory>
#include <string>

#include "intern/common/result.h"

namespace lumarest::platform {

inline constexpr const char* kAlreadyRunning = "another instance of the app is already running";

class AppLock {
 public:
  virtual ~AppLock() = default;
  // Fails with kAlreadyRunning (kind kExists) while another holder has the name.
  virtual common::Status GetAppLock(const std::string& name) = 0;
  // Nothing to do when no lock is held.
  virtual common::Status ReleaseAppLock() = 0;
};

std::unique_ptr<AppLock> NewAppLock();

// The file's modification time in nanoseconds since the epoch, following no symlink.
common::Result<std::int64_t> ModificationTime(const std::string& path);

}  // namespace lumarest::platform
