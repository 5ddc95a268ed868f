#pragma once
// The few registry values this system reads and writes. Every operation opens the key it needs
// and closes it on every way out; errors are the platform's, unchanged, and nothing is logged.
#include <string>

#include "intern/common/result.h"
#include "intern/platform/registry.h"

namespace lumarest::registry {

inline constexpr const char* kIdentityKey = R"(SOFTWARE\Corbelwick)";
inline constexpr const char* kIdentityValue = "GUID";
inline constexpr const char* kRunKey = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Run)";
inline constexpr const char* kCurrentVersionKey = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)";

// The machine's device identifier as stored; a missing key or value, or a value that is not text,
// is an error.
common::Result<std::string> GetCwGUID(platform::Registry& reg = platform::SystemRegistry());
// Creates the key when missing and writes the identifier as REG_SZ.
common::Status SetCwGUID(const std::string& guid, platform::Registry& reg = platform::SystemRegistry());

// The stored identifier, normalised, or "" when absent or not a valid identifier.
std::string Stored(platform::Registry& reg = platform::SystemRegistry());
// Stores the normalised identifier.
common::Status Store(const std::string& guid, platform::Registry& reg = platform::SystemRegistry());
// Makes uuid::Stored (and so a new installation's configuration) read the registry.
void InstallStoredReader();

// The current user's start-at-logon entries; the Run key must already exist.
common::Status AddRun(const std::string& name, const std::string& commandLine,
                      platform::Registry& reg = platform::SystemRegistry());
common::Status DeleteRun(const std::string& name, platform::Registry& reg = platform::SystemRegistry());
// The Run value for an executable: its path in double quotes, so that a path with blanks cannot
// be read as another program followed by arguments.
std::string RunCommandLine(const std::string& exePath);

// "Desktop" for a client installation, "Server" for any other; "" and the error when unreadable.
common::Result<std::string> GetWindowsInstallationType(platform::Registry& reg = platform::SystemRegistry());

}  // namespace lumarest::registry
