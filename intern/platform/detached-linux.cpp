#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "intern/platform/detached.h"

extern char** environ;

namespace lumarest::platform {

using common::Error;
using common::ErrorKind;

namespace {

Error ErrnoError(const std::string& step, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::kNotExist : err == EACCES ? ErrorKind::kDenied : ErrorKind::kOther;
  return Error(step + ": " + std::strerror(err), kind);
}

// How often a waiter looks again; it also answers a stop request within this time.
constexpr auto kWaitPoll = std::chrono::milliseconds(50);

}  // namespace

AppendOnlyFile::~AppendOnlyFile() { Close(); }
AppendOnlyFile::AppendOnlyFile(AppendOnlyFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
AppendOnlyFile& AppendOnlyFile::operator=(AppendOnlyFile&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

common::Result<AppendOnlyFile> AppendOnlyFile::OpenExisting(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  AppendOnlyFile f;
  f.fd_ = fd;
  return f;
}

bool AppendOnlyFile::IsOpen() const { return fd_ >= 0; }

void AppendOnlyFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

DetachedChild::~DetachedChild() = default;
DetachedChild::DetachedChild(DetachedChild&& o) noexcept
    : pid_(o.pid_), exited_(o.exited_), output_(std::move(o.output_)) {
  o.pid_ = 0;
}
DetachedChild& DetachedChild::operator=(DetachedChild&& o) noexcept {
  if (this != &o) {
    pid_ = o.pid_;
    exited_ = o.exited_;
    output_ = std::move(o.output_);
    o.pid_ = 0;
  }
  return *this;
}

common::Result<DetachedChild> DetachedChild::Start(const std::string& path, const std::vector<std::string>& args,
                                                   const std::map<std::string, std::string>& extraEnv,
                                                   AppendOnlyFile output) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos && extraEnv.count(kv.substr(0, eq))) continue;
    env.push_back(std::move(kv));
  }
  for (const auto& [k, v] : extraEnv) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore;
  argStore.push_back(path);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output.IsOpen()) {
    posix_spawn_file_actions_adddup2(&actions, output.fd_, 1);
    posix_spawn_file_actions_adddup2(&actions, output.fd_, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // Nothing else of this process reaches the child: an inherited listener or log file would
  // outlive the agent in it (an "agent restart" child holding TCP 51820 blocks the new agent).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return ErrnoError("start " + path, rc);
  DetachedChild child;
  child.pid_ = pid;
  child.output_ = std::move(output);
  return child;
}

bool DetachedChild::Wait(std::stop_token stop) {
  if (pid_ <= 0 || exited_) return true;
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) break;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, kWaitPoll, [] { return false; });
    if (stop.stop_requested()) return false;
  }
  exited_ = true;
  output_.Close();
  return true;
}

common::Result<std::string> OwnExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return ErrnoError("readlink /proc/self/exe", errno);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace lumarest::platform
