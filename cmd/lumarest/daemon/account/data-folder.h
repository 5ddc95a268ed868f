#pragma once
// The data folder's entries, and removal of one entry with everything below it that never
// follows a link (symbolic link, junction) out of the folder: a link is removed itself.
#include <string>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::daemon {

common::Result<std::vector<std::string>> ListFolder(const std::string& dir);
common::Status RemoveTree(const std::string& path);

}  // namespace lumarest::daemon
