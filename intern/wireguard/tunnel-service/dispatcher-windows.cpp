// The Windows service dispatcher for a service process of its own, and the tunnel library call.
#include <windows.h>

#include <memory>
#include <mutex>
#include <string>

#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/platform/platform.h"
#include "intern/platform/wide.h"
#include "intern/wireguard/tunnel-service/tunnel-service.h"

namespace lumarest::tunnelservice {

namespace {

constexpr std::string_view kArea = "wireguard";

struct Running {
  std::string tunnelName;
  std::wstring serviceName;
  std::shared_ptr<ControlQueue> queue = std::make_shared<ControlQueue>();
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mu;
  ServiceStatus last;
};
Running* g = nullptr;

DWORD ToWin(State s) {
  switch (s) {
    case State::kStartPending: return SERVICE_START_PENDING;
    case State::kRunning: return SERVICE_RUNNING;
    case State::kStopPending: return SERVICE_STOP_PENDING;
    case State::kStopped: return SERVICE_STOPPED;
  }
  return SERVICE_STOPPED;
}

class ScmReporter : public StatusReporter {
 public:
  void Report(const ServiceStatus& s) override {
    std::lock_guard lock(g->mu);
    g->last = s;
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = ToWin(s.state);
    st.dwControlsAccepted = s.acceptsStopAndShutdown ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) : 0;
    st.dwWin32ExitCode = NO_ERROR;
    st.dwWaitHint = s.state == State::kStartPending || s.state == State::kStopPending ? 3000 : 0;
    SetServiceStatus(g->handle, &st);
  }
};

DWORD WINAPI Handler(DWORD control, DWORD /*type*/, LPVOID /*data*/, LPVOID /*ctx*/) {
  ServiceStatus current;
  {
    std::lock_guard lock(g->mu);
    current = g->last;
  }
  g->queue->Push({control, current});
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
  g->handle = RegisterServiceCtrlHandlerExW(g->serviceName.c_str(), Handler, nullptr);
  if (!g->handle) {
    logging::Errorf(kArea, "Service run error: {}", platform::SystemMessage(GetLastError()));
    return;
  }
  ScmReporter reporter;
  const std::string name = g->tunnelName;
  Execute(name, g->queue, reporter, [name] { runTunnelDLL(name); });
}

}  // namespace

void runTunnelService(const std::string& tunnelName) {
  static Running running;
  g = &running;
  running.tunnelName = tunnelName;
  running.serviceName = platform::Widen(ServiceName(tunnelName));
  SERVICE_TABLE_ENTRYW table[] = {{running.serviceName.data(), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table))
    logging::Fatalf(kArea, "Service run error: {}", platform::SystemMessage(GetLastError()));
}

void runTunnelDLL(const std::string& /*tunnelName*/) {
  const std::string dll = platform::JoinPath(config::Dirs().installDir, "tunnel.dll");
  HMODULE lib = LoadLibraryExW(platform::Widen(dll).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!lib) logging::Fatalf(kArea, "Failed to load tunnel.dll from {}: {}", dll, platform::SystemMessage(GetLastError()));
  using Fn = BOOL(WINAPI*)(const wchar_t*);
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(lib, "WireGuardTunnelService")));
  if (!fn) logging::Fatalf(kArea, "Failed to find WireGuardTunnelService: {}", platform::SystemMessage(GetLastError()));
  const std::string path = config::Dirs().wgConfigFile;
  if (path.find('\0') != std::string::npos)
    logging::Fatalf(kArea, "Failed to convert config path: {}", "invalid argument");
  std::wstring wpath = platform::Widen(path);
  logging::Debugf(kArea, "Starting tunnel service with config: {}", path);
  BOOL r = fn(wpath.c_str());
  DWORD lastErr = GetLastError();
  if (r != 0) logging::Errorf(kArea, "WireGuardTunnelService returned: {}, error: {}", static_cast<int>(r),
                              platform::SystemMessage(lastErr));
}

}  // namespace lumarest::tunnelservice
