#include <windows.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "intern/platform/detached.h"

#include "intern/platform/command-line-windows.h"
#include "intern/platform/wide.h"

namespace lumarest::platform {

using common::Error;
using common::ErrorKind;

namespace {

constexpr DWORD kWaitPollMs = 50;

Error SystemError(const std::string& step, DWORD code) {
  ErrorKind kind = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ErrorKind::kNotExist
                   : code == ERROR_ACCESS_DENIED                                ? ErrorKind::kDenied
                                                                                : ErrorKind::kOther;
  return Error(step + ": " + SystemMessage(code), kind);
}

}  // namespace

AppendOnlyFile::~AppendOnlyFile() { Close(); }
AppendOnlyFile::AppendOnlyFile(AppendOnlyFile&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
AppendOnlyFile& AppendOnlyFile::operator=(AppendOnlyFile&& o) noexcept {
  if (this != &o) {
    Close();
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

common::Result<AppendOnlyFile> AppendOnlyFile::OpenExisting(const std::string& path) {
  // Inheritable, so that the child can write through it; shared so that the agent's own logger
  // (and its rotation) go on beside it.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SystemError("open " + path, GetLastError());
  AppendOnlyFile f;
  f.handle_ = h;
  return f;
}

bool AppendOnlyFile::IsOpen() const { return handle_ != nullptr; }

void AppendOnlyFile::Close() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

DetachedChild::~DetachedChild() {
  if (process_) CloseHandle(static_cast<HANDLE>(process_));
}
DetachedChild::DetachedChild(DetachedChild&& o) noexcept
    : pid_(o.pid_), exited_(o.exited_), process_(o.process_), output_(std::move(o.output_)) {
  o.pid_ = 0;
  o.process_ = nullptr;
}
DetachedChild& DetachedChild::operator=(DetachedChild&& o) noexcept {
  if (this != &o) {
    if (process_) CloseHandle(static_cast<HANDLE>(process_));
    pid_ = o.pid_;
    exited_ = o.exited_;
    process_ = o.process_;
    output_ = std::move(o.output_);
    o.pid_ = 0;
    o.process_ = nullptr;
  }
  return *this;
}

common::Result<DetachedChild> DetachedChild::Start(const std::string& path, const std::vector<std::string>& args,
                                                   const std::map<std::string, std::string>& extraEnv,
                                                   AppendOnlyFile output) {
  std::wstring cmd = CommandLine(path, args);
  std::wstring env = EnvBlock(extraEnv);

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  HANDLE out = output.IsOpen() ? static_cast<HANDLE>(output.handle_) : nul;

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;
  // Only these handles reach the child, not every inheritable one the agent holds.
  HANDLE inherit[2] = {nul, out};
  const DWORD inheritCount = out == nul ? 1 : 2;
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveList = attrSize > 0 && InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                            inheritCount * sizeof(HANDLE), nullptr, nullptr);
  if (haveList) si.lpAttributeList = attrs;

  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0);
  BOOL started = CreateProcessW(Widen(path).c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, env.data(), nullptr,
                                &si.StartupInfo, &pi);
  DWORD err = started ? 0 : GetLastError();
  if (haveList) DeleteProcThreadAttributeList(attrs);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) return SystemError("start " + path, err);
  CloseHandle(pi.hThread);
  DetachedChild child;
  child.pid_ = static_cast<int>(pi.dwProcessId);
  child.process_ = pi.hProcess;
  child.output_ = std::move(output);
  return child;
}

bool DetachedChild::Wait(std::stop_token stop) {
  if (!process_ || exited_) return true;
  while (WaitForSingleObject(static_cast<HANDLE>(process_), kWaitPollMs) == WAIT_TIMEOUT)
    if (stop.stop_requested()) return false;
  exited_ = true;
  output_.Close();
  return true;
}

common::Result<std::string> OwnExecutable() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return SystemError("GetModuleFileNameW", GetLastError());
  buf.resize(n);
  return Narrow(buf);
}

}  // namespace lumarest::platform
