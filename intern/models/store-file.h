#pragma once
// Reading and keeping the small state files of the agent's stores: a size-capped read, the
// bounded JSON parse, and a copy of an unreadable file kept beside it before a save replaces it.
#include <cstddef>
#include <string>
#include <string_view>

#include "intern/common/bounded-json.h"
#include "intern/common/result.h"
#include "intern/models/json-record.h"

namespace lumarest::models {

inline constexpr std::size_t kMaxStoreFileBytes = 8u << 20;
inline constexpr const char* kStoreCorruptSuffix = ".corrupt";

// The whole file, refused (kInvalid) past maxBytes; a missing file has kind kNotExist.
common::Result<std::string> ReadStoreFile(const std::string& path, std::size_t maxBytes = kMaxStoreFileBytes);
common::Result<json::Json> ParseStoreText(std::string_view text, std::size_t maxBytes = kMaxStoreFileBytes);
// Copies text to path + ".corrupt" (one copy, replaced by a later one) and logs where it went.
void KeepStoreFileAside(const std::string& path, std::string_view text, std::string_view area);

}  // namespace lumarest::models
