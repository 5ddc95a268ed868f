#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "intern/platform/dns-servers.h"

namespace lumarest::platform {

common::Result<std::string> ReadSmallFile(const std::string& path, std::size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return common::Error("open " + path + ": " + std::strerror(e),
                         e == ENOENT ? common::ErrorKind::kNotExist : common::ErrorKind::kOther);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return common::Error("read " + path + ": " + std::strerror(e), common::ErrorKind::kOther);
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > maxBytes) {
      ::close(fd);
      return common::Error(path + " is larger than " + std::to_string(maxBytes) + " bytes",
                           common::ErrorKind::kInvalid);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

common::Result<std::vector<std::uint32_t>> SystemDnsServers4() {
  auto text = ReadSmallFile("/etc/resolv.conf", kMaxResolverFileBytes);
  if (!text.ok()) {
    // No resolver file: the resolver then asks the local host only, as glibc does.
    if (text.error().Is(common::ErrorKind::kNotExist)) return std::vector<std::uint32_t>{0x7f000001u};
    return text.error();
  }
  return ParseResolvConf(*text);
}

}  // namespace lumarest::platform
