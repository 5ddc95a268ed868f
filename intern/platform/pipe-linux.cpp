#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "intern/platform/file.h"
#include "intern/platform/pipe.h"
#include "intern/platform/platform.h"

namespace lumarest::platform {

using common::Error;
using common::ErrorKind;

namespace {

Error Errno(const std::string& what, int err) {
  ErrorKind kind = err == ENOENT                   ? ErrorKind::kNotExist
                   : err == ECONNREFUSED           ? ErrorKind::kRefused
                   : err == EACCES || err == EPERM ? ErrorKind::kDenied
                   : err == EPIPE || err == ECONNRESET ? ErrorKind::kClosed
                                                   : ErrorKind::kOther;
  return Error(what + ": " + std::strerror(err), kind);
}

bool ValidName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string Trimmed(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string PipeDir() {
  auto env = GetEnv("LUMAREST_PIPE_DIR");
  return Trimmed(env && !env->empty() ? *env : "/run/lumarest");
}

// The desktop program runs as the logged-on user: its pipe lives in that user's own runtime
// folder (mode 0700), not in the agent's. An explicit folder comes first (tests); the agent,
// running as root without one, finds the socket in the runtime folder of a logged-on user.
constexpr const char* kDesktopPipeName = "lumarest-client";

std::string DesktopPipeDir() {
  if (auto env = GetEnv("LUMAREST_APP_PIPE_DIR"); env && !env->empty()) return Trimmed(*env);
  if (auto env = GetEnv("LUMAREST_PIPE_DIR"); env && !env->empty()) return Trimmed(*env);
  if (auto env = GetEnv("XDG_RUNTIME_DIR"); env && !env->empty()) return Trimmed(*env);
  const std::string own = "/run/user/" + std::to_string(::geteuid());
  if (::geteuid() == 0) {
    if (DIR* d = ::opendir("/run/user")) {
      std::string found;
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string dir = "/run/user/" + name;
        struct stat st;
        if (::lstat((dir + "/" + kDesktopPipeName).c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_uid == static_cast<uid_t>(std::stoul(name))) {
          found = dir;
          break;
        }
      }
      ::closedir(d);
      if (!found.empty()) return found;
    }
  }
  return own;
}

std::string PipeDirFor(const std::string& name) { return name == kDesktopPipeName ? DesktopPipeDir() : PipeDir(); }

class UnixConn final : public PipeConn {
 public:
  UnixConn(int fd, PipeCaller caller, PipeServerFacts server = {})
      : fd_(fd), caller_(std::move(caller)), server_(std::move(server)) {}
  ~UnixConn() override { ::close(fd_); }

  common::Result<std::size_t> Read(void* buf, std::size_t n) override {
    for (;;) {
      if (closed_) return Error("pipe closed", ErrorKind::kClosed);
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) {
        if (got == 0 && closed_) return Error("pipe closed", ErrorKind::kClosed);
        return static_cast<std::size_t>(got);
      }
      if (errno == EINTR) continue;
      if (closed_) return Error("pipe closed", ErrorKind::kClosed);
      return Errno("read pipe", errno);
    }
  }

  common::Status Write(const void* buf, std::size_t n) override {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      if (closed_) return Error("pipe closed", ErrorKind::kClosed);
      ssize_t put = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EINTR) continue;
        if (closed_) return Error("pipe closed", ErrorKind::kClosed);
        return Errno("write pipe", errno);
      }
      p += put;
      n -= static_cast<std::size_t>(put);
    }
    return {};
  }

  void Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  PipeCaller Caller() const override { return caller_; }
  PipeServerFacts Server() const override { return server_; }

 private:
  int fd_;
  PipeCaller caller_;
  PipeServerFacts server_;
  std::atomic<bool> closed_{false};
};

PipeCaller PeerCredentials(int fd) {
  PipeCaller c;
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    c.known = true;
    c.pid = cred.pid;
    c.uid = cred.uid;
    c.elevated = cred.uid == 0;
    c.user = std::to_string(cred.uid);
  }
  return c;
}

// The listener's credentials (taken when it listened) and the folder that holds its socket.
PipeServerFacts ServerFacts(int fd, const std::string& dir) {
  PipeServerFacts f;
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    f.known = true;
    f.pid = cred.pid;
    f.uid = cred.uid;
    f.user = std::to_string(cred.uid);
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    f.folderKnown = true;
    f.folderUid = st.st_uid;
    f.folderOpen = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  }
  return f;
}

class UnixListener final : public PipeListener {
 public:
  UnixListener(int fd, int wakeFd, int lockFd, std::string path)
      : fd_(fd), wakeFd_(wakeFd), lockFd_(lockFd), path_(std::move(path)) {}
  ~UnixListener() override {
    ::close(fd_);
    ::close(wakeFd_);
    // Still ours: the lock is held until here, so no other server can have bound the name.
    ::unlink(path_.c_str());
    ::close(lockFd_);
  }

  common::Result<std::unique_ptr<PipeConn>> Accept() override {
    for (;;) {
      if (closed_) return Error("listener closed", ErrorKind::kClosed);
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Errno("poll pipe listener", errno);
      }
      if (closed_ || (fds[1].revents & POLLIN)) return Error("listener closed", ErrorKind::kClosed);
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Errno("accept", errno);
      }
      return std::unique_ptr<PipeConn>(new UnixConn(c, PeerCredentials(c)));
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof(one));
  }

 private:
  int fd_, wakeFd_, lockFd_;
  std::string path_;
  std::atomic<bool> closed_{false};
};

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

common::Result<std::string> PipeSocketPath(const std::string& pipePath) {
  std::string prefix = kPipePrefix;
  if (pipePath.rfind(prefix, 0) != 0 || !ValidName(pipePath.substr(prefix.size())))
    return Error("invalid pipe name " + pipePath, ErrorKind::kInvalid);
  std::string path = PipeDirFor(pipePath.substr(prefix.size())) + "/" + pipePath.substr(prefix.size());
  sockaddr_un probe;
  if (!FillAddress(path, probe)) return Error("pipe path too long: " + path, ErrorKind::kInvalid);
  return path;
}

common::Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& pipePath) {
  auto path = PipeSocketPath(pipePath);
  if (!path) return path.error();
  std::string dir = DirName(*path);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Errno("stat " + dir, errno);
    if (auto made = CreateDirectories(dir, 0755); !made.ok()) return made.error();
    if (::lstat(dir.c_str(), &st) != 0) return Errno("stat " + dir, errno);
  }
  // Only the server's user may write the folder: nobody else can plant or replace the name.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Error("pipe folder " + dir + " must be a folder that only this user can write", ErrorKind::kDenied);

  int lockFd = ::open((*path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return Errno("open lock of " + pipePath, errno);
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lockFd);
    if (err == EWOULDBLOCK) return Error("pipe " + pipePath + " is already served", ErrorKind::kExists);
    return Errno("lock " + pipePath, err);
  }
  auto fail = [&](Error e, int fd = -1, int wake = -1) -> common::Result<std::unique_ptr<PipeListener>> {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
    ::close(lockFd);
    return e;
  };
  // Under the lock a leftover socket is stale: remove it. Anything else is not ours to remove.
  if (::lstat(path->c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(Error(*path + " exists and is not a pipe", ErrorKind::kExists));
    ::unlink(path->c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Errno("socket", errno));
  sockaddr_un addr;
  FillAddress(*path, addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail(Errno("bind " + *path, errno), fd);
  // Every local user may call, as authenticated users may open the Windows pipe.
  if (::chmod(path->c_str(), 0666) != 0) {
    int err = errno;
    ::unlink(path->c_str());
    return fail(Errno("chmod " + *path, err), fd);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::unlink(path->c_str());
    return fail(Errno("listen " + *path, err), fd);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::unlink(path->c_str());
    return fail(Errno("eventfd", err), fd);
  }
  return std::unique_ptr<PipeListener>(new UnixListener(fd, wake, lockFd, *path));
}

common::Result<std::unique_ptr<PipeConn>> DialPipe(const std::string& pipePath, std::chrono::milliseconds busyWait) {
  auto path = PipeSocketPath(pipePath);
  if (!path) return path.error();
  sockaddr_un addr;
  FillAddress(*path, addr);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errno("socket", errno);
  auto giveUp = std::chrono::steady_clock::now() + busyWait;
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    // A full backlog is the busy pipe of Windows: wait for room, up to busyWait.
    if (err == EAGAIN && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ::close(fd);
    if (err == ENOENT) return Error(PipeNotFoundMessage(pipePath), ErrorKind::kNotExist);
    if (err == ECONNREFUSED) return Error("open " + pipePath + ": connection refused", ErrorKind::kRefused);
    if (err == EAGAIN) return Error("open " + pipePath + ": all pipe instances are busy", ErrorKind::kTimeout);
    return Errno("open " + pipePath, err);
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::unique_ptr<PipeConn>(new UnixConn(fd, PipeCaller{}, ServerFacts(fd, DirName(*path))));
}

std::string DescribePipeServer(const std::string& pipePath) {
  auto conn = DialPipe(pipePath, std::chrono::milliseconds(100));
  if (!conn) return "unknown: " + conn.error().Message();
  PipeServerFacts f = (*conn)->Server();
  (*conn)->Close();
  if (!f.known) return "unknown";
  return "process " + std::to_string(f.pid) + ", user " + f.user;
}

}  // namespace lumarest::platform
