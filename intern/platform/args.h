#pragma once
#include <string>
#include <vector>

namespace lumarest::platform {

// The process's arguments after the program name, as UTF-8 (Windows: from the wide command line).
std::vector<std::string> ProcessArgs(int argc, char** argv);

}  // namespace lumarest::platform
