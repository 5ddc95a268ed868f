#include "cmd/lumarest-ui/app/selfwatch/selfwatch.h"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "intern/logging/logging.h"
#include "intern/platform/app-lock.h"
#include "intern/platform/detached.h"
#include "intern/platform/file.h"
#include "intern/platform/platform.h"
#include "intern/platform/process.h"
#include "intern/util/shared-file.h"

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace lumarest::app {
namespace {

std::string Stamp(common::TimePoint t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &secs);
#else
  gmtime_r(&secs, &tm);
#endif
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

std::string Span(std::chrono::milliseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  std::string out;
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  if (s >= 60) out += std::to_string(s / 60 % 60) + "m";
  out += std::to_string(s % 60) + "s";
  return out;
}

bool DefaultProbe(const std::string& exe) {
  platform::ToolOptions o;
  o.timeout = kProbeLimit;
  auto r = platform::RunTool(exe, {"build"}, o);
  if (!r || r->exitCode != 0) return false;
  return r->out.find_first_not_of(" \t\r\n") != std::string::npos;
}

}  // namespace

common::Result<FileState> ReadFileState(const std::string& path) {
  auto id = util::FileIdentity(path);
  if (!id) return id.error();
  auto mtime = platform::ModificationTime(path);
  if (!mtime) return mtime.error();
  return FileState{*id, *mtime};
}

std::string AuditLogPath() { return platform::JoinPath(platform::TempDir(), "lumarest-upgrade-audit.log"); }

void AuditLog(const std::string& message) {
  const std::string line = fmt::format("{} pid={} {}\n", Stamp(std::chrono::system_clock::now()),
                                       static_cast<int>(getpid()), message);
  const std::string path = AuditLogPath();
#ifdef _WIN32
  FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
#endif
}

void WatchSelf(WatchOptions o, std::stop_token stop) {
  const auto poll = o.poll.count() > 0 ? o.poll : std::chrono::milliseconds(5000);
  const auto settle = o.settle.count() > 0 ? o.settle : std::chrono::milliseconds(1000);
  std::string exe = o.exe;
  if (exe.empty()) {
    auto own = platform::OwnExecutable();
    if (!own) {
      logging::Warnf("upgrade", "selfwatch disabled: {}", own.error().Message());
      return;
    }
    exe = *own;
  }
  auto baseline = ReadFileState(exe);
  if (!baseline) {
    logging::Warnf("upgrade", "selfwatch disabled: {}", baseline.error().Message());
    return;
  }
  if (!o.probeRunnable) o.probeRunnable = DefaultProbe;
  if (!o.start) {
    o.start = [](const std::string& path, const std::vector<std::string>& args) {
      return platform::StartDetachedTool(path, args, {{"LUMAREST_UI_RESTART", "1"}});
    };
  }
  logging::Infof("upgrade", "selfwatch started: {} (poll {})", exe, Span(poll));
  AuditLog(fmt::format("selfwatch started: {} poll={}", exe, Span(poll)));
  common::Clock& clock = *o.clock;
  while (clock.SleepFor(poll, stop)) {
    auto now = ReadFileState(exe);
    if (!now || *now == *baseline) continue;
    baseline = now;
    if (!clock.SleepFor(settle, stop)) return;
    const auto began = clock.Now();
    bool runnable = false;
    while (!(runnable = o.probeRunnable(exe))) {
      if (clock.Now() - began >= kReadinessLimit) break;
      if (!clock.SleepFor(settle, stop)) return;
    }
    if (!runnable) {
      logging::Warnf("upgrade", "binary changed but did not become runnable within {}, staying on this build",
                     Span(kReadinessLimit));
      AuditLog(fmt::format("binary changed but not runnable after {} (exe={})", Span(kReadinessLimit), exe));
      continue;
    }
    logging::Info("upgrade", "binary changed, re-execing");
    AuditLog(fmt::format("binary changed, re-execing (exe={})", exe));
    auto pid = o.start(exe, o.args);
    if (!pid) {
      AuditLog(fmt::format("cmd.Start failed: {}", pid.error().Message()));
      logging::Errorf("upgrade", "restart failed, staying on this build: {}", pid.error().Message());
      AuditLog(fmt::format("restart failed: {}", pid.error().Message()));
      continue;
    }
    if (o.beforeRestart) o.beforeRestart();
    logging::Infof("upgrade", "spawned new process pid={}, exiting", *pid);
    AuditLog(fmt::format("spawned new process pid={}, exiting", *pid));
    if (o.exitProcess) o.exitProcess();
    return;
  }
}

void CleanupOldBinary(common::TaskGroup& tasks, const std::string& exeIn) {
  std::string exe = exeIn;
  if (exe.empty()) {
    auto own = platform::OwnExecutable();
    if (!own) return;
    exe = *own;
  }
  const std::string old = exe + ".old";
  if (!platform::FileExists(old)) return;
  tasks.Start("remove old binary", [old](std::stop_token stop) {
    for (int i = 0; i < 20; ++i) {
      if (platform::RemoveFile(old).ok()) {
        logging::Infof("upgrade", "removed {}", old);
        return;
      }
      if (i < 19 && !common::RealClock()->SleepFor(std::chrono::milliseconds(500), stop)) return;
    }
    logging::Debugf("upgrade", "{} still in use; the next start or upgrade removes it", old);
  });
}

}  // namespace lumarest::app
