#include "cmd/lumarest/startup-pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "intern/logging/logging.h"

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace lumarest::entry {

void ReleaseStartupPages() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return;
  self[n] = '\0';
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::size_t released = 0;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode >> path;
    // Only the program's own file: a shared library's pages are shared with other processes and
    // stay. Writable mappings hold live data; a read-only one that relocation wrote to is kept
    // intact by a page-out (it goes to swap or stays), so none of these can lose content.
    if (path != self || perms.size() < 2 || perms[1] == 'w') continue;
    std::uintptr_t begin = 0, end = 0;
    if (std::sscanf(range.c_str(), "%lx-%lx", &begin, &end) != 2 || end <= begin) continue;
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_PAGEOUT) == 0) released += end - begin;
  }
  logging::Debugf("daemon", "Start-up over: {} kB of program pages handed back", released / 1024);
}

}  // namespace lumarest::entry
