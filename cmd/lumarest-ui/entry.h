#pragma once
// The desktop program's entry: the console sub-commands and the window program.
#include <ostream>
#include <string>
#include <vector>

namespace lumarest::ui {

// args[0] is the program path.
int Run(const std::vector<std::string>& args);

// The `log` sub-command on the words after "log".
int HandleLogCLI(const std::vector<std::string>& words, const std::string& logFile, std::ostream& out,
                 std::ostream& err);

// The show-request file, and a second instance's request to show the window.
std::string ShowRequestFile();
void RequestShow();

}  // namespace lumarest::ui
