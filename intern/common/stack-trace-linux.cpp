#include <execinfo.h>

#include <cstdlib>
#include <string>

#include "intern/common/task.h"

namespace lumarest::common {

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "\n\t";
    out += names ? names[i] : "?";
  }
  std::free(names);
  return out;
}

}  // namespace lumarest::common
