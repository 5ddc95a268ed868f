#pragma once
// The central service's login and ping answers, read within the bounds of outside input. Kept
// apart from the login flow so that they can be exercised on their own.
#include <nlohmann/json.hpp>

#include <string_view>

#include "intern/common/result.h"

namespace lumarest::daemon {

// The login answer as an object; otherwise the error the login ends with ("failed to parse
// response: ...", kInvalid).
common::Result<nlohmann::ordered_json> ParseLoginReply(std::string_view body);
// The ping answer as an object; otherwise "failed to decode ping response: ...".
common::Result<nlohmann::ordered_json> ParsePingReply(std::string_view body);

}  // namespace lumarest::daemon
