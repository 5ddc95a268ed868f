#include <windows.h>

#include "cmd/lumarest/daemon/account/data-folder.h"
#include "intern/platform/platform.h"
#include "intern/platform/wide.h"

namespace lumarest::daemon {

namespace {
common::Error LastError(const std::string& what, const std::string& path) {
  const DWORD code = GetLastError();
  const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return common::Error(what + " " + path + ": " + platform::SystemMessage(code),
                       missing ? common::ErrorKind::kNotExist : common::ErrorKind::kOther);
}
}  // namespace

common::Result<std::vector<std::string>> ListFolder(const std::string& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(platform::Widen(platform::JoinPath(dir, "*")).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return LastError("open", dir);
  std::vector<std::string> names;
  do {
    std::wstring n = fd.cFileName;
    if (n != L"." && n != L"..") names.push_back(platform::Narrow(n));
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return names;
}

common::Status RemoveTree(const std::string& path) {
  const std::wstring w = platform::Widen(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return LastError("stat", path);
  if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  const bool dir = attrs & FILE_ATTRIBUTE_DIRECTORY;
  // A junction or directory link is removed as the link; its target stays untouched.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (!(dir ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str()))) return LastError("remove", path);
    return {};
  }
  if (!dir) {
    if (!DeleteFileW(w.c_str())) return LastError("remove", path);
    return {};
  }
  auto names = ListFolder(path);
  if (!names) return names.error();
  common::Status first;
  for (const auto& n : *names) {
    auto st = RemoveTree(platform::JoinPath(path, n));
    if (!st.ok() && first.ok()) first = st;
  }
  if (!first.ok()) return first;
  if (!RemoveDirectoryW(w.c_str())) return LastError("remove", path);
  return {};
}

}  // namespace lumarest::daemon
