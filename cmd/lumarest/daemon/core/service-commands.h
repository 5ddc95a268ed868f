#pragma once
// The command line's service words, served by Control in this process.
#include <string>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::daemon {

// "agent", "start", "stop", "restart", "install", "uninstall", "run".
bool IsServiceCommand(const std::string& word);
common::Status RunServiceCommand(const std::string& word, const std::vector<std::string>& args);

}  // namespace lumarest::daemon
