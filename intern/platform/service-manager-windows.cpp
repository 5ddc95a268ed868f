#include <windows.h>
#include <winsvc.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "intern/platform/service-manager-internal.h"
#include "intern/platform/service-manager.h"
#include "intern/platform/wide.h"

namespace lumarest::platform {

using common::Error;
using common::ErrorKind;

namespace {

Error SvcError(DWORD code = GetLastError()) {
  ErrorKind kind = ErrorKind::kOther;
  if (code == ERROR_SERVICE_DOES_NOT_EXIST) kind = ErrorKind::kNotExist;
  if (code == ERROR_SERVICE_EXISTS) kind = ErrorKind::kExists;
  if (code == ERROR_ACCESS_DENIED) kind = ErrorKind::kDenied;
  return Error(SystemMessage(code), kind);
}

class WinService final : public Service {
 public:
  explicit WinService(SC_HANDLE h) : h_(h) {}
  ~WinService() override { CloseServiceHandle(h_); }

  common::Result<int> Query() override {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(h_, &st)) return SvcError();
    return static_cast<int>(st.dwCurrentState);
  }

  common::Status Start() override {
    if (!StartServiceW(h_, 0, nullptr)) return SvcError();
    return {};
  }

  common::Result<int> Control(int control) override {
    SERVICE_STATUS st{};
    if (!ControlService(h_, static_cast<DWORD>(control), &st)) return SvcError();
    return static_cast<int>(st.dwCurrentState);
  }

  common::Status Delete() override {
    if (!DeleteService(h_)) return SvcError();
    return {};
  }

  common::Result<ServiceStartType> StartType() override {
    DWORD need = 0;
    if (!QueryServiceConfigW(h_, nullptr, 0, &need) && GetLastError() != ERROR_INSUFFICIENT_BUFFER) return SvcError();
    // The configuration's texts follow the record in the same buffer.
    std::vector<unsigned char> buf(need > 0 ? need : sizeof(QUERY_SERVICE_CONFIGW));
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(h_, cfg, static_cast<DWORD>(buf.size()), &need)) return SvcError();
    if (cfg->dwStartType > SERVICE_DISABLED) return Error("unknown start type " + std::to_string(cfg->dwStartType));
    return static_cast<ServiceStartType>(cfg->dwStartType);
  }

  common::Status SetStartType(ServiceStartType type) override {
    if (!ChangeServiceConfigW(h_, SERVICE_NO_CHANGE, static_cast<DWORD>(type), SERVICE_NO_CHANGE, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr))
      return SvcError();
    return {};
  }

 private:
  SC_HANDLE h_;
};

class WinManager final : public ServiceManager {
 public:
  explicit WinManager(SC_HANDLE h) : h_(h) {}
  ~WinManager() override { CloseServiceHandle(h_); }

  common::Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    std::wstring w = Widen(name);
    SC_HANDLE s = OpenServiceW(h_, w.c_str(),
                               SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START |
                                   SERVICE_STOP | DELETE);
    // Without administrative rights a service can still be queried.
    if (!s && GetLastError() == ERROR_ACCESS_DENIED)
      s = OpenServiceW(h_, w.c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    if (!s) return SvcError();
    return std::unique_ptr<Service>(std::make_unique<WinService>(s));
  }

  common::Result<std::unique_ptr<Service>> Create(const ServiceConfig& c) override {
    std::wstring name = Widen(c.name);
    std::wstring display = Widen(c.displayName.empty() ? c.name : c.displayName);
    std::wstring bin = L"\"" + Widen(c.executable) + L"\"";
    SC_HANDLE s = CreateServiceW(h_, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 c.autoStart ? SERVICE_AUTO_START : SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                 bin.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!s) return SvcError();
    auto svc = std::make_unique<WinService>(s);
    std::wstring desc = Widen(c.description);
    SERVICE_DESCRIPTIONW d{desc.data()};
    if (!c.description.empty() && !ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &d)) {
      Error e = SvcError();
      DeleteService(s);
      return e;
    }
    if (c.restartDelay.count() > 0) {
      SC_ACTION action{SC_ACTION_RESTART, static_cast<DWORD>(c.restartDelay.count())};
      SERVICE_FAILURE_ACTIONSW fa{};
      fa.dwResetPeriod = static_cast<DWORD>(c.resetPeriod.count());
      fa.cActions = 1;
      fa.lpsaActions = &action;
      if (!ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
        Error e = SvcError();
        DeleteService(s);
        return e;
      }
    }
    return std::unique_ptr<Service>(std::move(svc));
  }

 private:
  SC_HANDLE h_;
};

// The one service this process runs under the dispatcher.
struct Running {
  std::wstring name;
  const ServiceHandler* handler = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  HANDLE stopEvent = nullptr;
  common::Status result;
  std::mutex mu;
};
Running gRunning;

void Report(DWORD state, DWORD exitCode = NO_ERROR) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwWin32ExitCode = exitCode;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  st.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 30000;
  SetServiceStatus(gRunning.status, &st);
}

DWORD WINAPI OnControl(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      SetEvent(gRunning.stopEvent);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

bool RegisterAndPend() {
  gRunning.status = RegisterServiceCtrlHandlerExW(gRunning.name.c_str(), OnControl, nullptr);
  if (!gRunning.status) {
    gRunning.result = SvcError();
    return false;
  }
  Report(SERVICE_START_PENDING);
  return true;
}

void RunHandler() {
  if (auto st = gRunning.handler->start(); !st.ok()) {
    gRunning.result = st;
    Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  Report(SERVICE_RUNNING);
  WaitForSingleObject(gRunning.stopEvent, INFINITE);
  Report(SERVICE_STOP_PENDING);
  gRunning.handler->stop();
  Report(SERVICE_STOPPED);
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  if (RegisterAndPend()) RunHandler();
}

// The dispatcher connected early (ConnectToServiceManager): its thread runs until the service
// ends, and the service waits in start-pending until RunAsService hands over the handler.
struct EarlyDispatcher {
  std::mutex mu;
  bool asked = false;
  bool isService = false;
  HANDLE thread = nullptr;
  HANDLE connected = nullptr;  // ServiceMain runs
  HANDLE ready = nullptr;      // the handler is set
  DWORD error = 0;
  bool registered = false;
};
EarlyDispatcher gEarly;

void WINAPI EarlyServiceMain(DWORD, LPWSTR*) {
  gEarly.registered = RegisterAndPend();
  SetEvent(gEarly.connected);
  WaitForSingleObject(gEarly.ready, INFINITE);
  if (gEarly.registered) RunHandler();
}

DWORD WINAPI EarlyDispatch(LPVOID) {
  // An own-process service: the manager does not look at the name in the table.
  SERVICE_TABLE_ENTRYW table[] = {{gRunning.name.data(), EarlyServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) gEarly.error = GetLastError();
  return 0;
}

BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      internal::DeliverInterrupt("interrupt");
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      internal::DeliverInterrupt("terminated");
      // The process ends when this returns: give the shutdown a moment.
      Sleep(5000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

common::Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!h && GetLastError() == ERROR_ACCESS_DENIED) h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!h) return SvcError();
  return std::unique_ptr<ServiceManager>(std::make_unique<WinManager>(h));
}

common::Result<bool> ConnectToServiceManager(const std::string& name) {
  std::lock_guard early(gEarly.mu);
  if (gEarly.asked) return gEarly.isService;
  gEarly.asked = true;
  gRunning.name = Widen(name);
  gRunning.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  gEarly.connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  gEarly.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!gRunning.stopEvent || !gEarly.connected || !gEarly.ready) return SvcError();
  gEarly.thread = CreateThread(nullptr, 0, EarlyDispatch, nullptr, 0, nullptr);
  if (!gEarly.thread) return SvcError();
  // Either the manager starts the service (ServiceMain runs) or the dispatcher returns at once.
  HANDLE either[2] = {gEarly.connected, gEarly.thread};
  const DWORD w = WaitForMultipleObjects(2, either, FALSE, 30000);
  if (w == WAIT_OBJECT_0) {
    gEarly.isService = true;
    internal::NoteServiceRole(true);
    return true;
  }
  if (w == WAIT_TIMEOUT) return Error("the service dispatcher neither connected nor returned", ErrorKind::kTimeout);
  CloseHandle(gEarly.thread);
  gEarly.thread = nullptr;
  if (gEarly.error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    internal::NoteServiceRole(false);
    return false;
  }
  return SvcError(gEarly.error);
}

common::Status RunAsService(const std::string& name, const ServiceHandler& handler) {
  {
    std::lock_guard early(gEarly.mu);
    if (gEarly.isService && gEarly.thread) {
      // Connected at start: hand the waiting ServiceMain its handler and wait for the service to end.
      gRunning.handler = &handler;
      gRunning.result = {};
      SetEvent(gEarly.ready);
      WaitForSingleObject(gEarly.thread, INFINITE);
      CloseHandle(gEarly.thread);
      gEarly.thread = nullptr;
      gRunning.handler = nullptr;
      return gRunning.result;
    }
  }
  std::lock_guard lock(gRunning.mu);
  gRunning.name = Widen(name);
  gRunning.handler = &handler;
  gRunning.result = {};
  gRunning.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!gRunning.stopEvent) return SvcError();
  SERVICE_TABLE_ENTRYW table[] = {{gRunning.name.data(), ServiceMain}, {nullptr, nullptr}};
  common::Status result;
  if (!StartServiceCtrlDispatcherW(table)) {
    result = SvcError();
  } else {
    result = gRunning.result;
  }
  CloseHandle(gRunning.stopEvent);
  gRunning.stopEvent = nullptr;
  gRunning.handler = nullptr;
  return result;
}

namespace internal {
void InstallInterruptSource() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }
}  // namespace internal

}  // namespace lumarest::platform
