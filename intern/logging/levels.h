#pragma once
// Level names for the settings requests: the logger's level read and set by name.
#include <optional>
#include <string_view>

#include "intern/logging/logging.h"

namespace lumarest::logging {

// A level name in any letter case ("warn" too); nothing for any other text.
std::optional<Level> LookupLevel(std::string_view name);
// "panic", "fatal", "error", "warning", "info", "debug", "trace"; empty outside 0..6.
std::string_view LevelName(int level);
// Sets the level alone, at once for every thread.
void SetLevel(int level);

}  // namespace lumarest::logging
