#pragma once
// Free-space checks made before any state file is rewritten.
#include <cstdint>
#include <functional>
#include <string>

#include "intern/common/result.h"

namespace lumarest::system {

inline constexpr std::uint64_t kStateFileFreeSpace = 1024 * 1024;

common::Result<std::uint64_t> GetAvailableDiskSpace(const std::string& folder);
// Ok when the volume holding folder has at least need bytes free for the caller.
common::Status CheckDiskSpace(const std::string& folder, std::uint64_t need);

// Tests: replace the free-space query (nullptr restores the system's).
void SetFreeSpaceFuncForTest(std::function<common::Result<std::uint64_t>(const std::string&)> fn);

}  // namespace lumarest::system
