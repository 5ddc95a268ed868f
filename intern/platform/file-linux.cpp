#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "intern/platform/file.h"

namespace lumarest::platform {

using common::Error;
using common::ErrorKind;

namespace {
Error Errno(const std::string& what, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::kNotExist
                   : err == EEXIST ? ErrorKind::kExists
                   : (err == EACCES || err == EPERM) ? ErrorKind::kDenied
                                                      : ErrorKind::kOther;
  return Error(what + ": " + std::strerror(err), kind);
}
}  // namespace

WriteFileHandle::~WriteFileHandle() {
  if (fd_ >= 0) ::close(fd_);
}
WriteFileHandle::WriteFileHandle(WriteFileHandle&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
WriteFileHandle& WriteFileHandle::operator=(WriteFileHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

// Both kinds start at 0600: SetMode widens a shared file once the caller asks for it.
common::Result<WriteFileHandle> WriteFileHandle::CreateNew(const std::string& path, Access) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errno("open " + path, errno);
  WriteFileHandle h;
  h.fd_ = fd;
  h.path_ = path;
  return h;
}

common::Status WriteFileHandle::SetMode(int mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return Errno("chmod " + path_, errno);
  return {};
}

common::Status WriteFileHandle::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write " + path_, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

common::Status WriteFileHandle::Sync() {
  if (::fsync(fd_) != 0) return Errno("sync " + path_, errno);
  return {};
}

common::Status WriteFileHandle::Close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Errno("close " + path_, errno);
  return {};
}

bool WriteFileHandle::IsOpen() const { return fd_ >= 0; }

common::Result<FileAccessInfo> DescribeFileAccess(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Errno("stat " + path, errno);
  FileAccessInfo info;
  info.mode = static_cast<int>(st.st_mode & 07777);
  info.owner = static_cast<long>(st.st_uid);
  return info;
}

common::Result<FileAccessInfo> PrivateFileAccess() {
  FileAccessInfo info;
  info.mode = 0600;
  return info;
}

bool FileAccessListsKept() { return true; }

common::Status MakeFilePrivate(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) return Errno("chmod " + path, errno);
  return {};
}

common::Result<std::string> MakePrivateDir(const std::string& parent, const std::string& prefix) {
  std::string templ = parent + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(templ.data())) return Errno("mkdir " + parent + "/" + prefix + "*", errno);
  return templ;
}

common::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Errno("remove " + path, errno);
  return {};
}

common::Status CreateDirectories(const std::string& path, int mode) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Error("mkdir " + path + ": " + ec.message());
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
  return {};
}

common::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open " + path, errno);
  // Read straight into a string of the file's size: growing it chunk by chunk copied a large file
  // several times over, into fresh pages each time. A file that grows meanwhile is read on.
  std::string out;
  struct stat st {};
  std::size_t room = 64 * 1024;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) room = static_cast<std::size_t>(st.st_size) + 1;
  std::size_t have = 0;
  for (;;) {
    if (out.size() - have == 0) out.resize(have + std::max(room, out.size()));
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Errno("read " + path, err);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

common::Status ReadFileInBlocks(const std::string& path, std::size_t block,
                                const std::function<void(std::string_view)>& fn) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open " + path, errno);
  std::vector<char> buf(std::max<std::size_t>(block, 1));
  std::size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Errno("read " + path, err);
    }
    have += static_cast<std::size_t>(n);
    if (have == buf.size() || (n == 0 && have > 0)) {
      fn(std::string_view(buf.data(), have));
      have = 0;
    }
    if (n == 0) break;
  }
  ::close(fd);
  return {};
}

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t newest = std::max(ns(st.st_mtim), ns(st.st_ctim));
  return FileStamp{.size = static_cast<std::int64_t>(st.st_size),
                   .modified = ns(st.st_mtim),
                   .changed = ns(st.st_ctim),
                   .id = static_cast<std::uint64_t>(st.st_ino),
                   .volume = static_cast<std::uint64_t>(st.st_dev),
                   .settled = ns(now) - newest > 2'000'000'000};
}

}  // namespace lumarest::platform
