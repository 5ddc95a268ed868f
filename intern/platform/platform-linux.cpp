#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "intern/platform/platform.h"

namespace lumarest::platform {

using common::Error;
using common::ErrorKind;

namespace {
Error Errno(const std::string& what, int err) {
  return Error(what + ": " + std::strerror(err), err == ENOENT ? ErrorKind::kNotExist
                                                 : err == EACCES || err == EPERM ? ErrorKind::kDenied
                                                                                   : ErrorKind::kOther);
}
}  // namespace

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

bool SetEnv(const std::string& name, const std::string& value) { return ::setenv(name.c_str(), value.c_str(), 1) == 0; }
bool UnsetEnv(const std::string& name) { return ::unsetenv(name.c_str()) == 0; }

std::string TempDir() {
  auto t = GetEnv("TMPDIR");
  std::string dir = t && !t->empty() ? *t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

common::Result<std::uint64_t> FreeBytes(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return Errno("statvfs " + path, errno);
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

common::Status ReplaceFile(const std::string& source, const std::string& target) {
  if (::rename(source.c_str(), target.c_str()) != 0) return Errno("rename " + source + " " + target, errno);
  return {};
}

bool IsStdoutTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool IsStdinTerminal() { return ::isatty(STDIN_FILENO) == 1; }

common::Result<bool> IsElevated() { return ::geteuid() == 0; }

common::Result<bool> StartedByServiceManager() {
  // The simulated service manager marks the processes it starts as services.
  auto v = GetEnv("LUMAREST_SCM_SERVICE");
  return v.has_value() && !v->empty();
}

common::Status RandomBytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Errno("getrandom", errno);
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace lumarest::platform
