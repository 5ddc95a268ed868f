#pragma once
// The operating-system layer: environment, paths, files, identity of the process.
// One Windows and one Linux implementation, chosen at build time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "intern/common/result.h"

namespace lumarest::platform {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// An unset variable and an empty one are both "not set" for the callers that matter.
std::optional<std::string> GetEnv(const std::string& name);
// The computer's own name from the operating system (never the environment); "" when unknown.
std::string HostName();
bool SetEnv(const std::string& name, const std::string& value);
bool UnsetEnv(const std::string& name);

// The process's temporary folder as the system reports it (no trailing separator).
std::string TempDir();

// Joins with the host's separator, without doubling one already there.
std::string JoinPath(std::string_view a, std::string_view b);
template <typename... Rest>
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c, Rest... rest) {
  return JoinPath(JoinPath(a, b), c, rest...);
}
// The folder part of a path ("" when it has none).
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

bool FileExists(const std::string& path);

// Free bytes available to the caller on the volume that holds the path.
common::Result<std::uint64_t> FreeBytes(const std::string& path);
// Moves source over target, replacing an existing target.
common::Status ReplaceFile(const std::string& source, const std::string& target);

bool IsStdoutTerminal();
bool IsStdinTerminal();
// Whether the process runs with administrative rights (Linux: effective uid 0).
common::Result<bool> IsElevated();
// Whether the service control manager started this process.
common::Result<bool> StartedByServiceManager();

// Cryptographically strong random bytes.
common::Status RandomBytes(void* out, std::size_t n);

}  // namespace lumarest::platform
