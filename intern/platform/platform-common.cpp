#include <string>
#include <string_view>

#include "intern/platform/platform.h"

namespace lumarest::platform {

namespace {
bool IsSep(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}
}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (!b.empty() && IsSep(b.front())) b.remove_prefix(1);
  if (!IsSep(out.back())) out.push_back(kPathSeparator);
  out.append(b);
  return out;
}

std::string DirName(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (IsSep(path[i - 1])) return std::string(path.substr(0, i == 1 ? 1 : i - 1));
  }
  return "";
}

std::string BaseName(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (IsSep(path[i - 1])) return std::string(path.substr(i));
  }
  return std::string(path);
}

}  // namespace lumarest::platform
