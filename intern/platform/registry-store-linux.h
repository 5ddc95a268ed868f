#pragma once
// The simulated Windows host's state folder, shared with the test harness: JSON files replaced
// atomically, all of them guarded by one lock file (flock on state/.lock).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

#include "intern/common/result.h"

namespace lumarest::platform::winsim {

// $WINSIM_ROOT/state, else the state folder beside %SystemRoot%.
common::Result<std::string> StateDir();

class StateLock {
 public:
  explicit StateLock(const std::string& stateDir);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline constexpr std::size_t kMaxStateFileBytes = 8u << 20;

// The folder and its parents, made when missing.
common::Status EnsureStateDir(const std::string& stateDir);

// A missing file fails with kNotExist; one past the size or nesting cap, or not JSON, with kInvalid.
common::Result<nlohmann::json> ReadJsonFile(const std::string& stateDir, const std::string& name);
// A missing or undecodable file reads as fallback.
nlohmann::json ReadJson(const std::string& stateDir, const std::string& name, nlohmann::json fallback);
common::Status WriteJson(const std::string& stateDir, const std::string& name, const nlohmann::json& value);

}  // namespace lumarest::platform::winsim
