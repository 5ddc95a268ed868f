#pragma once

namespace lumarest::entry {

// Hands back the pages of the program's own code and read-only data that nothing has touched
// since start-up; pages still in use come back on their next touch. Best effort: a system that
// cannot do it leaves them as they are.
void ReleaseStartupPages();

}  // namespace lumarest::entry
