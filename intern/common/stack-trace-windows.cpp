#include <windows.h>

#include <cstdio>
#include <string>

#include "intern/common/task.h"

namespace lumarest::common {

std::string StackTrace() {
  void* frames[62];
  USHORT n = CaptureStackBackTrace(0, 62, frames, nullptr);
  std::string out;
  char buf[32];
  for (USHORT i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "\n\t%p", frames[i]);
    out += buf;
  }
  return out;
}

}  // namespace lumarest::common
