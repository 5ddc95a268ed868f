#pragma once
// Device identifiers: version-4 UUID texts, lower-case hexadecimal with hyphens.
#include <functional>
#include <string>
#include <string_view>

namespace lumarest::uuid {

// A new random version-4 UUID (36 characters). Empty only when the system has no randomness.
std::string New();
// Trimmed and lower-cased.
std::string Normalize(std::string_view text);
// 36 letters, digits or hyphens after Normalize.
bool IsValid(std::string_view text);

// Where the stored identifier is read from (the registry reader installs itself at start);
// without one nothing is stored.
void SetStoredReader(std::function<std::string()> reader);
// The stored identifier, normalised, or "" when none or invalid.
std::string Stored();
// Stored() when non-empty, else a new identifier (not stored).
std::string GetUUID();

}  // namespace lumarest::uuid
