#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "intern/platform/process.h"

#include "intern/common/clock.h"
#include "intern/common/task.h"

extern char** environ;

namespace lumarest::platform {

using common::Error;
using common::ErrorKind;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::vector<std::string> BuildEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos && extra.count(kv.substr(0, eq))) continue;
    env.push_back(std::move(kv));
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Error SpawnError(const std::string& path, int err) {
  return Error("failed to start " + path + ": " + std::strerror(err),
               err == ENOENT ? ErrorKind::kNotExist : ErrorKind::kOther);
}

}  // namespace

common::Result<ToolResult> RunTool(const std::string& path, const std::vector<std::string>& args,
                                   const ToolOptions& options) {
  int outPipe[2], errPipe[2], inPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return SpawnError(path, errno);
  Fd outR{outPipe[0]}, outW{outPipe[1]};
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return SpawnError(path, errno);
  Fd errR{errPipe[0]}, errW{errPipe[1]};
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return SpawnError(path, errno);
  Fd inR{inPipe[0]}, inW{inPipe[1]};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inR.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, outW.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, options.combineOutput ? outW.fd : errW.fd, STDERR_FILENO);
  // The tool gets the three streams and nothing else, whatever another caller left inheritable.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group: a time-out kills the tool and whatever it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto argvp = Pointers(argv);
  auto env = BuildEnv(options.extraEnv);
  auto envp = Pointers(env);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return SpawnError(path, rc);
  outW.Close();
  errW.Close();
  inR.Close();

  if (options.input) {
    // Small inputs only (scripts, answers): written before reading, with SIGPIPE ignored.
    struct sigaction ign{}, old{};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old);
    const char* p = options.input->data();
    std::size_t left = options.input->size();
    while (left > 0) {
      ssize_t n = ::write(inW.fd, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::sigaction(SIGPIPE, &old, nullptr);
  }
  inW.Close();

  ToolResult result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool timedOut = false;
  std::set<int> open{outR.fd, errR.fd};
  if (options.combineOutput) open.erase(errR.fd);
  char buf[16384];
  // Waits up to waitMs (-1: without end) and reads what is there; past the cap it still reads, so
  // that a chatty tool never blocks on a full pipe, but keeps nothing more.
  auto readSome = [&](int waitMs) -> bool {
    std::vector<pollfd> fds;
    for (int fd : open) fds.push_back({fd, POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), waitMs);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    for (auto& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(p.fd, buf, sizeof buf);
      if (got <= 0) {
        open.erase(p.fd);
        continue;
      }
      std::string& into = p.fd == outR.fd ? result.out : result.err;
      const std::size_t room = into.size() < options.maxOutput ? options.maxOutput - into.size() : 0;
      const std::size_t keep = std::min(room, static_cast<std::size_t>(got));
      into.append(buf, keep);
      if (keep < static_cast<std::size_t>(got)) result.truncated = true;
    }
    return true;
  };
  while (!open.empty()) {
    int waitMs = -1;
    if (options.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        break;
      }
      waitMs = static_cast<int>(left.count());
    }
    if (!readSome(waitMs) && waitMs < 0) break;
  }
  if (timedOut) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // What the tool wrote before it died is still in the pipes; a process outside its group that
    // holds a pipe end must not keep this run waiting, hence the short bound.
    const auto drainUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!open.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drainUntil - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    if (options.keepOutputOnTimeout) {
      result.timedOut = true;
      return result;
    }
    return Error("tool " + path + " timed out after " + std::to_string(options.timeout.count()) + "ms",
                 ErrorKind::kTimeout);
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exitCode = 128 + WTERMSIG(status);
  return result;
}

common::Result<int> StartDetachedTool(const std::string& path, const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& extraEnv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto argvp = Pointers(argv);
  auto env = BuildEnv(extraEnv);
  auto envp = Pointers(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return SpawnError(path, rc);
  // Reaped in the background so that it never lingers as a zombie; polled, because the tool may
  // outlive this process (which then leaves the reaping to the system).
  common::BackgroundTasks().Start("reap " + path, [pid](std::stop_token stop) {
    int st;
    for (;;) {
      const pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) return;
      if (!common::RealClock()->SleepFor(std::chrono::milliseconds(100), stop)) return;
    }
  });
  return static_cast<int>(pid);
}

}  // namespace lumarest::platform
