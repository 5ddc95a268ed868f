#include "intern/platform/app-lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "intern/platform/platform.h"

namespace lumarest::platform {
namespace {

common::Error Errno(const std::string& what, int err) {
  return common::Error(what + ": " + std::strerror(err),
                       err == ENOENT ? common::ErrorKind::kNotExist : common::ErrorKind::kOther);
}

class FlockAppLock final : public AppLock {
 public:
  ~FlockAppLock() override { (void)ReleaseAppLock(); }

  common::Status GetAppLock(const std::string& name) override {
    if (fd_ >= 0) return common::Ok();
    auto runtime = GetEnv("XDG_RUNTIME_DIR");
    const std::string dir = runtime && !runtime->empty() ? *runtime : TempDir();
    const std::string path = JoinPath(dir, name + "-ui.lock");
    // No symlink is followed: nobody can point the lock at a file of theirs.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Errno("open " + path, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return common::Error(kAlreadyRunning, common::ErrorKind::kExists);
      return Errno("lock " + path, err);
    }
    fd_ = fd;
    return common::Ok();
  }

  common::Status ReleaseAppLock() override {
    if (fd_ < 0) return common::Ok();
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Errno("close lock", errno);
    return common::Ok();
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<AppLock> NewAppLock() { return std::make_unique<FlockAppLock>(); }

common::Result<std::int64_t> ModificationTime(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Errno("stat " + path, errno);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace lumarest::platform
