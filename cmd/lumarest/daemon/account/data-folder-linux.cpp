#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/lumarest/daemon/account/data-folder.h"
#include "intern/platform/platform.h"

namespace lumarest::daemon {

namespace {
common::Error Errno(const std::string& what, const std::string& path) {
  const int e = errno;
  return common::Error(what + " " + path + ": " + std::strerror(e),
                       e == ENOENT ? common::ErrorKind::kNotExist : common::ErrorKind::kOther);
}
}  // namespace

common::Result<std::vector<std::string>> ListFolder(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Errno("open", dir);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  return names;
}

common::Status RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Errno("lstat", path);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return Errno("unlink", path);
    return {};
  }
  auto names = ListFolder(path);
  if (!names) return names.error();
  common::Status first;
  for (const auto& n : *names) {
    auto st2 = RemoveTree(platform::JoinPath(path, n));
    if (!st2.ok() && first.ok()) first = st2;
  }
  if (!first.ok()) return first;
  if (::rmdir(path.c_str()) != 0) return Errno("rmdir", path);
  return {};
}

}  // namespace lumarest::daemon
