#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "intern/util/shared-file.h"

namespace lumarest::util {

namespace {
common::Error ErrnoError(const std::string& step, int err) {
  return common::Error(step + ": " + std::strerror(err),
                       err == ENOENT ? common::ErrorKind::kNotExist : common::ErrorKind::kOther);
}
std::string IdentityOf(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}
}  // namespace

SharedReadFile::~SharedReadFile() {
  if (fd_ >= 0) ::close(fd_);
}
SharedReadFile::SharedReadFile(SharedReadFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
SharedReadFile& SharedReadFile::operator=(SharedReadFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

bool SharedReadFile::IsOpen() const { return fd_ >= 0; }

common::Result<std::uint64_t> SharedReadFile::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return ErrnoError("stat", errno);
  return static_cast<std::uint64_t>(st.st_size);
}

common::Result<std::size_t> SharedReadFile::ReadAt(std::uint64_t offset, char* buf, std::size_t n) const {
  for (;;) {
    ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ErrnoError("read", errno);
    return static_cast<std::size_t>(r);
  }
}

common::Result<std::string> SharedReadFile::Identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return ErrnoError("stat", errno);
  return IdentityOf(st);
}

common::Result<SharedReadFile> OpenFileWithoutLock(const std::string& path) {
  if (path.find('\0') != std::string::npos) return common::Error("invalid argument", common::ErrorKind::kInvalid);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  SharedReadFile f;
  f.fd_ = fd;
  return f;
}

common::Result<std::string> FileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat " + path, errno);
  return IdentityOf(st);
}

}  // namespace lumarest::util
