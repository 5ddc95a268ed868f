#if defined(__linux__)
#include <malloc.h>
#endif

#include "cmd/lumarest/entry.h"
#include "intern/platform/args.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // A fixed trim threshold also fixes the mmap threshold, so a freed large buffer (a sync reply, a
  // state file) goes back to the system instead of raising both thresholds and staying resident
  // while the agent idles.
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  // A few arenas, not eight per core: each arena a burst of pipe workers made keeps some memory
  // after a trim (about 3 MiB after 32 large requests with the default).
  mallopt(M_ARENA_MAX, 4);
#endif
  return lumarest::entry::Run(lumarest::platform::ProcessArgs(argc, argv));
}
