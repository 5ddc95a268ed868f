#include <sys/stat.h>

#include "cmd/lumarest/handlers/service-commands.h"

namespace lumarest::handlers {

bool IsLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace lumarest::handlers
