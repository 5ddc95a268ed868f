#pragma once
// routes and pause: the sub-command resolved here, the work done by the client's route wrappers.
#include <string>
#include <vector>

#include "cmd/lumarest/handlers/command-table.h"
#include "intern/common/result.h"

namespace lumarest::handlers {

common::Status HandleRoute(const std::vector<std::string>& args);
common::Status HandlePause(const std::vector<std::string>& args);

// The handler of a lower-cased sub-command word: its exact word, else the one prefix word it
// begins; none for a word that begins no prefix word; an error when it begins several.
common::Result<const CommandHandler*> findRouteSubcommand(const std::string& word);
// The route sub-command words and their handlers.
SubcommandMap BuildRouteSubcommands();
std::string RouteHelpText();

}  // namespace lumarest::handlers
