#pragma once
#include <string>
#include <vector>

namespace lumarest::entry {

// The whole process: folders, role selection, the chosen role. Returns the exit status.
int Run(const std::vector<std::string>& args);

}  // namespace lumarest::entry
