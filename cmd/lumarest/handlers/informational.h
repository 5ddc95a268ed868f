#pragma once
// The handlers of the commands built so far.
#include <string>
#include <vector>

#include "cmd/lumarest/handlers/command-table.h"
#include "intern/common/result.h"

namespace lumarest::handlers {

// find, status: the network status screen with the words as search words.
common::Status HandleStatus(const std::vector<std::string>& args);
// help, ?: the usage text on standard error; ends the process with status 2.
common::Status HandleHelp(const std::vector<std::string>& args);
// The service verbs (agent, install, uninstall, run) of this build.
CommandHandler ServiceHandler(const std::string& command);

}  // namespace lumarest::handlers
