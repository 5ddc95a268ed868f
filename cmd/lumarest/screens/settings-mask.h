#pragma once
// config.json for display: the same keys in the same order with two-space indentation, each
// non-empty secret ("AuthToken", the WireGuard "PrivateKey", every "APIKey") shown as a mask.
#include <string>
#include <string_view>

#include "intern/common/result.h"

namespace lumarest::screens {

inline constexpr const char* kSecretMask = "********";

// Fails on a text that is not one JSON object within the state-file limits.
common::Result<std::string> MaskedConfigText(std::string_view text);

}  // namespace lumarest::screens
