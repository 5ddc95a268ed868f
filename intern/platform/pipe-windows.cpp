#include <windows.h>
// after windows.h
#include <sddl.h>
// after windows.h
#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <vector>

#include "intern/platform/pipe.h"
#include "intern/platform/wide.h"

namespace lumarest::platform {

using common::Error;
using common::ErrorKind;

namespace {

// Protected (no inherited entries): full access for local system and administrators; authenticated
// users may read and write but neither create further instances (FILE_CREATE_PIPE_INSTANCE) nor
// change the security (WRITE_DAC, WRITE_OWNER): 0x12019b = generic file read and write rights
// without append-data.
constexpr wchar_t kPipeSecurity[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;AU)";
// What a client asks for: within the authenticated users' grant above.
constexpr DWORD kClientAccess = FILE_GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;
// With no buffer a write waits for the reader, and two sides writing at once would stall.
constexpr DWORD kPipeBuffer = 64 * 1024;

Error WinError(const std::string& what, DWORD code) {
  ErrorKind kind = ErrorKind::kOther;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      kind = ErrorKind::kNotExist;
      break;
    case ERROR_ACCESS_DENIED:
      kind = ErrorKind::kDenied;
      break;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_OPERATION_ABORTED:
      kind = ErrorKind::kClosed;
      break;
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
      kind = ErrorKind::kTimeout;
      break;
    default:
      break;
  }
  return Error(what + ": " + SystemMessage(code) + ".", kind);
}

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "";
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

// The token's user SID, or empty.
std::string TokenUserSid(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (!size) return "";
  std::vector<std::uint64_t> buf((size + 7) / 8);  // aligned for TOKEN_USER
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return "";
  return SidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

// The client's token, read through the pipe: the client connects at identification level, which
// is enough to read its groups and not enough to act as it.
PipeCaller Identify(HANDLE pipe) {
  PipeCaller c;
  ULONG pid = 0;
  if (GetNamedPipeClientProcessId(pipe, &pid)) c.pid = pid;
  if (!ImpersonateNamedPipeClient(pipe)) return c;
  HANDLE raw = nullptr;
  BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
  // Running on as the client must never happen.
  if (!RevertToSelf()) std::abort();
  if (!opened) return c;
  Handle token(raw);

  c.user = TokenUserSid(token.get());
  bool system = c.user == "S-1-5-18";
  BYTE adminSid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof(adminSid);
  BOOL admin = FALSE;
  if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminSid, &sidSize)) {
    // A filtered (not elevated) administrator token holds the group for deny only: not a member.
    if (!CheckTokenMembership(token.get(), adminSid, &admin)) admin = FALSE;
  }
  c.known = true;
  c.elevated = system || admin;
  return c;
}

// The server of a connected pipe: its process's account when the token may be opened, and the
// pipe object's owner and the server's session for the clients that may not open it.
PipeServerFacts ServerFacts(HANDLE pipe) {
  PipeServerFacts f;
  ULONG pid = 0;
  if (GetNamedPipeServerProcessId(pipe, &pid)) f.pid = pid;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) ==
      ERROR_SUCCESS) {
    if (owner) f.owner = SidText(owner);
    LocalFree(sd);
  }
  if (f.pid <= 0) return f;
  DWORD session = 0;
  if (ProcessIdToSessionId(static_cast<DWORD>(f.pid), &session)) f.session = session;
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(f.pid)));
  if (!process.get()) return f;
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return f;
  Handle token(raw);
  f.user = TokenUserSid(token.get());
  f.known = !f.user.empty();
  return f;
}

class WinConn final : public PipeConn {
 public:
  WinConn(HANDLE h, bool serverSide) : h_(h), server_(serverSide), closeEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!serverSide) {
      serverFacts_ = ServerFacts(h_);
      return;
    }
    // Until the client has written, its account is read from its process: enough to count its
    // connections, not to grant anything (elevated stays false).
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(h_, &pid)) return;
    caller_.pid = pid;
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    HANDLE raw = nullptr;
    if (process.get() && OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) {
      Handle token(raw);
      caller_.user = TokenUserSid(token.get());
    }
  }
  ~WinConn() override {
    CloseHandle(h_);
    if (closeEvent_) CloseHandle(closeEvent_);
  }

  common::Result<std::size_t> Read(void* buf, std::size_t n) override {
    DWORD got = 0;
    DWORD err = Overlapped(true, buf, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), got);
    if (closed_) return Error("pipe closed", ErrorKind::kClosed);
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA) return std::size_t{0};
    if (err != ERROR_SUCCESS) return WinError("read pipe", err);
    // The client's identity can be read only once it has written.
    if (server_ && got > 0) {
      std::lock_guard lock(mu_);
      if (!identified_) {
        caller_ = Identify(h_);
        identified_ = true;
      }
    }
    return static_cast<std::size_t>(got);
  }

  common::Status Write(const void* buf, std::size_t n) override {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      DWORD put = 0;
      DWORD err = Overlapped(false, const_cast<char*>(p), static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), put);
      if (closed_) return Error("pipe closed", ErrorKind::kClosed);
      if (err != ERROR_SUCCESS) return WinError("write pipe", err);
      p += put;
      n -= put;
    }
    return {};
  }

  void Close() override {
    if (!closed_.exchange(true) && closeEvent_) SetEvent(closeEvent_);
  }

  PipeCaller Caller() const override {
    std::lock_guard lock(mu_);
    return caller_;
  }
  PipeServerFacts Server() const override { return serverFacts_; }

 private:
  // One overlapped read or write that Close can interrupt.
  DWORD Overlapped(bool read, void* buf, DWORD n, DWORD& done) {
    if (closed_) return ERROR_OPERATION_ABORTED;
    OVERLAPPED ov{};
    Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ev.get()) return GetLastError();
    ov.hEvent = ev.get();
    BOOL ok = read ? ReadFile(h_, buf, n, nullptr, &ov) : WriteFile(h_, buf, n, nullptr, &ov);
    DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    if (ok || err == ERROR_IO_PENDING) {
      if (!ok) {
        HANDLE waits[2] = {ev.get(), closeEvent_};
        DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (w != WAIT_OBJECT_0) CancelIoEx(h_, &ov);
      }
      ok = GetOverlappedResult(h_, &ov, &done, TRUE);
      err = ok ? ERROR_SUCCESS : GetLastError();
    }
    return err;
  }

  HANDLE h_;
  bool server_;
  HANDLE closeEvent_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  bool identified_ = false;
  PipeCaller caller_;
  PipeServerFacts serverFacts_;
};

class WinListener final : public PipeListener {
 public:
  WinListener(std::wstring name, PSECURITY_DESCRIPTOR sd, HANDLE first)
      : name_(std::move(name)), sd_(sd), next_(first), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~WinListener() override {
    if (next_ != INVALID_HANDLE_VALUE) CloseHandle(next_);
    if (stop_) CloseHandle(stop_);
    LocalFree(sd_);
  }

  static HANDLE NewInstance(const std::wstring& name, PSECURITY_DESCRIPTOR sd, bool first) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return CreateNamedPipeW(name.c_str(), open, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &sa);
  }

  common::Result<std::unique_ptr<PipeConn>> Accept() override {
    if (closed_) return Error("listener closed", ErrorKind::kClosed);
    // One instance always waits, so that the name never lapses while the server runs.
    if (next_ == INVALID_HANDLE_VALUE) {
      next_ = NewInstance(name_, sd_, false);
      if (next_ == INVALID_HANDLE_VALUE) return WinError("create pipe instance", GetLastError());
    }
    HANDLE h = next_;
    OVERLAPPED ov{};
    Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ev.get()) return WinError("create event", GetLastError());
    ov.hEvent = ev.get();
    BOOL ok = ConnectNamedPipe(h, &ov);
    DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok && err == ERROR_IO_PENDING) {
      HANDLE waits[2] = {ev.get(), stop_};
      DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0) {
        CancelIoEx(h, &ov);
        DWORD n = 0;
        GetOverlappedResult(h, &ov, &n, TRUE);
        return Error("listener closed", ErrorKind::kClosed);
      }
      DWORD n = 0;
      ok = GetOverlappedResult(h, &ov, &n, FALSE);
      err = ok ? ERROR_SUCCESS : GetLastError();
    }
    if (!ok && err != ERROR_PIPE_CONNECTED) {
      // The client came and went, or the instance broke: drop it, the next Accept makes another.
      CloseHandle(h);
      next_ = INVALID_HANDLE_VALUE;
      return WinError("accept", err);
    }
    next_ = NewInstance(name_, sd_, false);
    return std::unique_ptr<PipeConn>(new WinConn(h, true));
  }

  void Close() override {
    if (!closed_.exchange(true) && stop_) SetEvent(stop_);
  }

 private:
  std::wstring name_;
  PSECURITY_DESCRIPTOR sd_;
  HANDLE next_;
  HANDLE stop_;
  std::atomic<bool> closed_{false};
};

}  // namespace

common::Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& pipePath) {
  std::wstring name = Widen(pipePath);
  // FILE_FLAG_FIRST_PIPE_INSTANCE below is the guard; this early look also catches systems that
  // do not honour the flag.
  if (WaitNamedPipeW(name.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND)
    return Error("pipe " + pipePath + " is already served", ErrorKind::kExists);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurity, SDDL_REVISION_1, &sd, nullptr))
    return WinError("build pipe security", GetLastError());
  HANDLE first = WinListener::NewInstance(name, sd, true);
  if (first == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    LocalFree(sd);
    // The name is taken by another process: this server must not be its second instance.
    if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY)
      return Error("pipe " + pipePath + " is already served: " + SystemMessage(err) + ".", ErrorKind::kExists);
    return WinError("listen " + pipePath, err);
  }
  return std::unique_ptr<PipeListener>(new WinListener(std::move(name), sd, first));
}

std::string DescribePipeServer(const std::string& pipePath) {
  auto conn = DialPipe(pipePath, std::chrono::milliseconds(100));
  if (!conn) return "unknown: " + conn.error().Message();
  PipeServerFacts f = (*conn)->Server();
  (*conn)->Close();
  if (f.pid < 0) return "unknown";
  return "process " + std::to_string(f.pid) + ", user " + (f.user.empty() ? "unknown" : f.user) +
         (f.owner.empty() ? "" : ", pipe owner " + f.owner);
}

common::Result<std::unique_ptr<PipeConn>> DialPipe(const std::string& pipePath, std::chrono::milliseconds busyWait) {
  std::wstring name = Widen(pipePath);
  auto giveUp = std::chrono::steady_clock::now() + busyWait;
  for (;;) {
    HANDLE h = CreateFileW(name.c_str(), kClientAccess, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::unique_ptr<PipeConn>(new WinConn(h, false));
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return Error(PipeNotFoundMessage(pipePath), ErrorKind::kNotExist);
    if (err != ERROR_PIPE_BUSY) return WinError("open " + pipePath, err);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("open " + pipePath + ": all pipe instances are busy", ErrorKind::kTimeout);
    WaitNamedPipeW(name.c_str(), static_cast<DWORD>(std::max<long long>(1, left.count())));
  }
}

}  // namespace lumarest::platform
