#pragma once
// The log commands: the agent's log file shown or followed, the desktop program's log, and the
// agent's log level and areas (changed through the agent, which owns the file and the settings).
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::handlers {

// log [n] [follow|f], log level|area|areas|clear|help|send ...
common::Status HandleLog(const std::vector<std::string>& args);
// loglevel, ll, log level
common::Status HandleLogLevel(const std::vector<std::string>& args);
// log area, log areas
common::Status HandleLogArea(const std::vector<std::string>& args);
common::Status HandleLogClear(const std::vector<std::string>& args);
common::Status HandleLogHelp(const std::vector<std::string>& args);
// logui [n] [follow|f]
common::Status HandleLogUI(const std::vector<std::string>& args);
void printLogHeader();

// "none" for the list holding only "none", "all" for the empty list, else the members joined.
std::string AreasText(const std::vector<std::string>& areas);
// The areas a log-area change stores, from the areas in force and the pieces typed (already
// lower-cased and split at commas); the error names an unknown area.
common::Result<std::vector<std::string>> ApplyAreaPieces(const std::vector<std::string>& inForce,
                                                         const std::vector<std::string>& pieces);

// Tests: how a follow waits between looks (returning false ends it); empty: until Ctrl+C.
void SetLogFollowWaitForTest(std::function<bool(std::stop_token)> wait);

}  // namespace lumarest::handlers
