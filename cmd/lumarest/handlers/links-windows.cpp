#include <windows.h>

#include "cmd/lumarest/handlers/service-commands.h"
#include "intern/platform/wide.h"

namespace lumarest::handlers {

// Symbolic links, junctions and mount points are all reparse points; a removal must never walk
// into one.
bool IsLink(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(platform::Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace lumarest::handlers
