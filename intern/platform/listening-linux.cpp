#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <fmt/format.h>

#include "intern/platform/listening.h"

namespace lumarest::platform {

namespace {

// A busy host's table stays far below this; past it the read is refused rather than truncated.
constexpr std::size_t kMaxTableBytes = 32 * 1024 * 1024;

common::Result<std::string> ReadTable(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A kernel without IPv6 has no tcp6 table: no listeners there.
    if (errno == ENOENT) return std::string();
    return common::Error(fmt::format("open {}: {}", path, strerror(errno)));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      common::Error e(fmt::format("read {}: {}", path, strerror(errno)));
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxTableBytes) {
      ::close(fd);
      return common::Error(fmt::format("read {}: table larger than {} bytes", path, kMaxTableBytes));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

common::Result<std::vector<ListeningSocket>> ListeningTcp() {
  auto t4 = ReadTable("/proc/net/tcp");
  if (!t4) return t4.error();
  auto l4 = ParseProcNetTcp(*t4, false);
  if (!l4) return l4.error();
  auto t6 = ReadTable("/proc/net/tcp6");
  if (!t6) return t6.error();
  auto l6 = ParseProcNetTcp(*t6, true);
  if (!l6) return l6.error();
  l4->insert(l4->end(), l6->begin(), l6->end());
  return l4;
}

}  // namespace lumarest::platform
