#pragma once
// Whole-file replacement: a crash at any point leaves either the complete old file or the
// complete new one.
#include <functional>
#include <string>
#include <string_view>

#include "intern/common/result.h"

namespace lumarest::atomic {

// A source of bytes: called repeatedly with a sink until it returns; an error aborts the write.
using Source = std::function<common::Status(const std::function<common::Status(std::string_view)>& sink)>;

// A mode without group and other bits (0600) also makes the file private on Windows: SYSTEM and
// Administrators only, set when the temporary file is created, before its first byte.
common::Status WriteFile(const std::string& path, const Source& source, int mode = 0644);
common::Status WriteFile(const std::string& path, std::string_view content, int mode = 0644);
// Tolerates readers that hold the target open (Windows: retried for a bounded time, then an error).
common::Status ReplaceFile(const std::string& source, const std::string& target);

}  // namespace lumarest::atomic

namespace lumarest::atomic {
// How every state file is saved: the 1 MiB free-space check on its folder, then WriteFile, 0644.
common::Status WriteStateFile(const std::string& path, std::string_view content);
}  // namespace lumarest::atomic
