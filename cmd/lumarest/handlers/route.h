#pragma once
// The command line: runs the command named by the first word with the rest.
#include <string>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::handlers {

common::Status RouteCommand(const std::vector<std::string>& args, bool elevated);

}  // namespace lumarest::handlers
