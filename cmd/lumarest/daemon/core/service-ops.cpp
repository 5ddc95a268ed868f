#include "cmd/lumarest/daemon/core/service-ops.h"

#include <fmt/format.h>

#include "cmd/lumarest/daemon/core/sync.h"
#include "intern/platform/platform.h"

#ifdef _WIN32
#include <windows.h>

#include "intern/platform/wide.h"
// windows.h names StartService after its wide form; ours is the interface's own.
#undef StartService
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lumarest::daemon {

using common::Error;
using common::Status;

std::string ServiceStateName(int state) {
  static const char* const kNames[] = {"Stopped", "StartPending", "StopPending", "Running",
                                       "ContinuePending", "PausePending", "Paused"};
  if (state < 1 || state > 7) return "";
  return kNames[state - 1];
}

Daemon::Daemon(std::shared_ptr<common::Clock> clock, ConnectFunc connect)
    : clock_(std::move(clock)), connect_(connect ? std::move(connect) : ConnectFunc(platform::ConnectServiceManager)) {}

Status Daemon::ConfigDownload() { return SyncConfigDownload(); }

void Daemon::RunSyncTask() { (void)daemon::RunSyncTask(); }

Status Daemon::WaitFor(platform::Service& svc, int current, int state, const std::string& timeoutText) {
  const auto deadline = clock_->Now() + kServiceStateWait;
  while (current != state) {
    if (clock_->Now() >= deadline) return Error(timeoutText, common::ErrorKind::kTimeout);
    clock_->SleepFor(kServiceStatePoll);
    auto q = svc.Query();
    if (!q) return Error(fmt::format("could not retrieve service status: {}", q.error().Message()), q.error().Kind());
    current = *q;
  }
  return {};
}

Status Daemon::InstallService(const std::string& name, const std::string& displayName, const std::string& description,
                              const std::string& executable) {
  std::string exe = executable;
  if (exe.empty()) {
    auto self = ExePath();
    if (!self) return self.error();
    exe = *self;
  }
  auto m = connect_();
  if (!m) return m.error();
  if (auto existing = (*m)->Open(name); existing)
    return Error(fmt::format("service {} already exists", name), common::ErrorKind::kExists);
  platform::ServiceConfig c{.name = name, .displayName = displayName, .description = description, .executable = exe,
                            .autoStart = true};
  auto created = (*m)->Create(c);
  if (!created) return created.error();
  return {};
}

Status Daemon::RemoveService(const std::string& name) {
  auto m = connect_();
  if (!m) return m.error();
  auto svc = (*m)->Open(name);
  if (!svc) return Error(fmt::format("service {} is not installed", name), common::ErrorKind::kNotExist);
  if (auto st = (*svc)->Delete(); !st.ok()) return st;
  if (auto st = platform::RemoveEventLogSource(name); !st.ok())
    return Error(fmt::format("RemoveEventLogSource() failed: {}", st.Message()));
  return {};
}

common::Result<std::string> Daemon::QueryService(const std::string& name) {
  auto m = connect_();
  if (!m) return m.error();
  auto svc = (*m)->Open(name);
  if (!svc) return svc.error();
  auto q = (*svc)->Query();
  if (!q) return q.error();
  return ServiceStateName(*q);
}

common::Result<std::string> Daemon::StartService(const std::string& name) {
  auto m = connect_();
  if (!m) return m.error();
  auto svc = (*m)->Open(name);
  if (!svc) return Error(fmt::format("could not access service: {}", svc.error().Message()), svc.error().Kind());
  if (auto st = (*svc)->Start(); !st.ok())
    return Error(fmt::format("could not start service: {}", st.Message()), st.error().Kind());
  auto q = (*svc)->Query();
  if (!q) return Error(fmt::format("could not retrieve service status: {}", q.error().Message()), q.error().Kind());
  if (auto st = WaitFor(**svc, *q, platform::kServiceRunning,
                        fmt::format("timeout waiting for service to go to state={}", "Running"));
      !st.ok())
    return st.error();
  return std::string("Running");
}

common::Result<std::string> Daemon::StopService(const std::string& name) {
  if (auto st = ControlService(name, platform::kServiceControlStop, platform::kServiceStopped); !st.ok())
    return st.error();
  return std::string();
}

Status Daemon::ControlService(const std::string& name, int control, int state) {
  auto m = connect_();
  if (!m) return m.error();
  auto svc = (*m)->Open(name);
  if (!svc) return Error(fmt::format("could not access service: {}", svc.error().Message()), svc.error().Kind());
  auto after = (*svc)->Control(control);
  if (!after)
    return Error(fmt::format("could not send control={}: {}", control, after.error().Message()), after.error().Kind());
  return WaitFor(**svc, *after, state, fmt::format("timeout waiting for service to go to state={}", state));
}

Status Daemon::WaitForServiceState(const std::string& name, int state) {
  auto m = connect_();
  if (!m) return m.error();
  auto svc = (*m)->Open(name);
  if (!svc) return Error(fmt::format("could not access service: {}", svc.error().Message()), svc.error().Kind());
  auto q = (*svc)->Query();
  if (!q) return Error(fmt::format("could not retrieve service status: {}", q.error().Message()), q.error().Kind());
  return WaitFor(**svc, *q, state, fmt::format("timeout waiting for service to go to state={}", state));
}

common::Result<std::string> ExePath() {
#ifdef _WIN32
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Error("cannot find the program's own path: " + platform::SystemMessage(GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return platform::Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
#else
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return Error("cannot find the program's own path");
  std::string path(buf, static_cast<std::size_t>(n));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error("cannot find the program's own path: " + path);
  if (S_ISDIR(st.st_mode)) return Error(path + " is directory");
  return path;
#endif
}

}  // namespace lumarest::daemon
