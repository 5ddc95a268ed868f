#pragma once
// launch-apps.json: the program the user chose per URL scheme, in the user's roaming
// configuration folder under "Lumarest".
#include <map>
#include <string>
#include <string_view>

#include "intern/common/result.h"

namespace lumarest::app::launch {

using LaunchApps = std::map<std::string, std::string>;

// The largest file that is read; a larger one reads as no choices.
inline constexpr std::size_t kMaxLaunchAppsBytes = 64 * 1024;

// "" when the user's configuration folder cannot be determined.
std::string LaunchAppsFile();
// The file's text as a map: anything but an object of texts (or more than the cap) is refused.
common::Result<LaunchApps> DecodeLaunchApps(std::string_view text);
// Two-space indentation, keys in ascending order.
std::string EncodeLaunchApps(const LaunchApps& apps);
// A missing, unreadable or undecodable file is an empty map.
LaunchApps LoadLaunchApps(const std::string& file);
// The folder is made 0700 when missing; the text goes to file + ".tmp" (0600) and is then moved
// over file. An empty file name fails with "no user config directory".
common::Status SaveLaunchApps(const std::string& file, const LaunchApps& apps);

}  // namespace lumarest::app::launch
