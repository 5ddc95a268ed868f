#include "cmd/lumarest/startup-pages.h"

namespace lumarest::entry {

// The memory manager trims an idle process's working set by itself.
void ReleaseStartupPages() {}

}  // namespace lumarest::entry
