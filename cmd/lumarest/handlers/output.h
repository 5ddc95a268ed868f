#pragma once
// Where the command handlers write their lines: standard output, or a test's stream.
#include <ostream>

namespace lumarest::handlers {

std::ostream& Out();
// Tests: nullptr goes back to standard output.
void SetOutForTest(std::ostream* out);

}  // namespace lumarest::handlers
