#pragma once
// The command line's overview of its commands ("help", "?").
#include <functional>
#include <string>

namespace lumarest::screens {

// The text without the final line break that Usage adds.
std::string UsageText();
// Prints the text on standard error and ends the process with exit status 2.
void Usage();
// Tests: called with the status in place of ending the process; Usage then returns.
void SetUsageExitForTest(std::function<void(int)> exitFn);

}  // namespace lumarest::screens
