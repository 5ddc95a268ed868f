#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "intern/platform/process.h"
#include "intern/platform/command-line-windows.h"
#include "intern/platform/wide.h"

namespace lumarest::platform {

using common::Error;
using common::ErrorKind;

namespace {

Error StartError(const std::string& path, DWORD code) {
  ErrorKind kind = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ErrorKind::kNotExist : ErrorKind::kOther;
  return Error("failed to start " + path + ": " + SystemMessage(code), kind);
}

// Reads to the end; past the cap it still reads, so that the tool never blocks on a full pipe.
void Drain(HANDLE h, std::string* out, std::size_t cap, bool* truncated) {
  char buf[16384];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) {
    const std::size_t room = out->size() < cap ? cap - out->size() : 0;
    const std::size_t keep = std::min<std::size_t>(room, got);
    out->append(buf, keep);
    if (keep < got) *truncated = true;
  }
}

}  // namespace

common::Result<ToolResult> RunTool(const std::string& path, const std::vector<std::string>& args,
                                   const ToolOptions& options) {
  // The pipes are made non-inheritable and the child's ends are handed over by an explicit
  // list: a tool started at the same moment by another thread cannot pick up this tool's pipe
  // ends (it would hold them open, and this run would not see the end of its output).
  HANDLE outR, outW, errR, errW, inR, inW;
  if (!CreatePipe(&outR, &outW, nullptr, 0)) return StartError(path, GetLastError());
  if (!CreatePipe(&errR, &errW, nullptr, 0)) {
    const DWORD e = GetLastError();
    CloseHandle(outR);
    CloseHandle(outW);
    return StartError(path, e);
  }
  if (!CreatePipe(&inR, &inW, nullptr, 0)) {
    const DWORD e = GetLastError();
    for (HANDLE h : {outR, outW, errR, errW}) CloseHandle(h);
    return StartError(path, e);
  }
  HANDLE errTarget = options.combineOutput ? outW : errW;
  std::vector<HANDLE> inherit = {inR, outW};
  if (errTarget != outW) inherit.push_back(errTarget);
  for (HANDLE h : inherit) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

  STARTUPINFOEXW six{};
  STARTUPINFOW& si = six.StartupInfo;
  si.cb = sizeof six;
  si.dwFlags = STARTF_USESTDHANDLES | (options.hideWindow ? STARTF_USESHOWWINDOW : 0);
  si.wShowWindow = SW_HIDE;
  si.hStdInput = inR;
  si.hStdOutput = outW;
  si.hStdError = errTarget;

  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<std::uint8_t> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool attrsReady = attrSize > 0 && InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                              inherit.size() * sizeof(HANDLE), nullptr, nullptr);
  DWORD attrErr = GetLastError();
  if (!attrsReady) {
    for (HANDLE h : {outR, outW, errR, errW, inR, inW}) CloseHandle(h);
    return StartError(path, attrErr);
  }
  six.lpAttributeList = attrs;

  // A job object: a time-out kills the tool and whatever it started.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job) SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  std::wstring cmd = CommandLine(path, args);
  std::wstring env = EnvBlock(options.extraEnv);
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(Widen(path).c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED |
                                    EXTENDED_STARTUPINFO_PRESENT,
                                env.data(), nullptr, &si, &pi);
  DWORD startErr = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  CloseHandle(outW);
  CloseHandle(errW);
  CloseHandle(inR);
  if (!started) {
    CloseHandle(outR);
    CloseHandle(errR);
    CloseHandle(inW);
    if (job) CloseHandle(job);
    return StartError(path, startErr);
  }
  if (job) AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  ToolResult result;
  bool outCut = false, errCut = false;
  std::thread outReader(Drain, outR, &result.out, options.maxOutput, &outCut);
  std::thread errReader(Drain, errR, &result.err, options.maxOutput, &errCut);
  if (options.input) {
    DWORD written = 0;
    WriteFile(inW, options.input->data(), static_cast<DWORD>(options.input->size()), &written, nullptr);
  }
  CloseHandle(inW);

  DWORD waitMs = options.timeout.count() > 0 ? static_cast<DWORD>(options.timeout.count()) : INFINITE;
  bool timedOut = WaitForSingleObject(pi.hProcess, waitMs) == WAIT_TIMEOUT;
  if (timedOut) {
    if (job) TerminateJobObject(job, 1);
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  if (job) CloseHandle(job);
  outReader.join();
  errReader.join();
  CloseHandle(outR);
  CloseHandle(errR);
  result.truncated = outCut || errCut;
  if (timedOut) {
    // The readers ended once the job's processes were gone: result holds what they wrote.
    if (options.keepOutputOnTimeout) {
      result.timedOut = true;
      return result;
    }
    return Error("tool " + path + " timed out after " + std::to_string(options.timeout.count()) + "ms",
                 ErrorKind::kTimeout);
  }
  result.exitCode = static_cast<int>(code);
  return result;
}

common::Result<int> StartDetachedTool(const std::string& path, const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& extraEnv) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  std::wstring cmd = CommandLine(path, args);
  std::wstring env = EnvBlock(extraEnv);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(Widen(path).c_str(), cmd.data(), nullptr, nullptr, FALSE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP,
                      env.data(), nullptr, &si, &pi)) {
    return StartError(path, GetLastError());
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(pi.dwProcessId);
}

}  // namespace lumarest::platform
