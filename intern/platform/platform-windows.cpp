#include <windows.h>
#include <bcrypt.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "intern/platform/platform.h"
#include "intern/platform/service-manager-internal.h"
#include "intern/platform/wide.h"

// windows.h maps ReplaceFile to ReplaceFileW; ours is the platform layer's own.
#undef ReplaceFile

namespace lumarest::platform {

using common::Error;
using common::ErrorKind;

namespace {
Error LastError(const std::string& what, DWORD code = GetLastError()) {
  ErrorKind kind = ErrorKind::kOther;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) kind = ErrorKind::kNotExist;
  if (code == ERROR_ACCESS_DENIED) kind = ErrorKind::kDenied;
  return Error(what + ": " + SystemMessage(code), kind);
}

// The volume root of a path: "C:\", "\\server\share\", or "C:\" when it names none.
std::wstring VolumeRoot(const std::string& path) {
  std::wstring w = Widen(path);
  if (w.size() >= 2 && w[1] == L':') return w.substr(0, 2) + L"\\";
  if (w.size() > 2 && (w[0] == L'\\' || w[0] == L'/') && (w[1] == L'\\' || w[1] == L'/')) {
    std::size_t server = w.find_first_of(L"\\/", 2);
    if (server != std::wstring::npos) {
      std::size_t share = w.find_first_of(L"\\/", server + 1);
      return (share == std::wstring::npos ? w : w.substr(0, share)) + L"\\";
    }
  }
  return L"C:\\";
}
}  // namespace

std::string HostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return Narrow(std::wstring(buf, n));
}

std::optional<std::string> GetEnv(const std::string& name) {
  std::wstring wname = Widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return Narrow(buf);
}

bool SetEnv(const std::string& name, const std::string& value) {
  return SetEnvironmentVariableW(Widen(name).c_str(), Widen(value).c_str()) != 0;
}
bool UnsetEnv(const std::string& name) { return SetEnvironmentVariableW(Widen(name).c_str(), nullptr) != 0; }

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::wstring w(buf, n);
  while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  return Narrow(w);
}

bool FileExists(const std::string& path) { return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

common::Result<std::uint64_t> FreeBytes(const std::string& path) {
  // Only the volume matters; the quota-aware figure for the calling account is the first result.
  ULARGE_INTEGER avail{}, total{}, freeAll{};
  std::wstring root = VolumeRoot(path);
  if (!GetDiskFreeSpaceExW(root.c_str(), &avail, &total, &freeAll)) return LastError("GetDiskFreeSpaceExW");
  return static_cast<std::uint64_t>(avail.QuadPart);
}

common::Status ReplaceFile(const std::string& source, const std::string& target) {
  std::wstring s = Widen(source), t = Widen(target);
  if (_wrename(s.c_str(), t.c_str()) == 0) return {};
  // rename does not replace on Windows; the move with the replace flag does. A reader that has
  // the target open blocks the move for a moment: retry briefly rather than lose the save.
  DWORD err = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (MoveFileExW(s.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    err = GetLastError();
    if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) break;
    Sleep(10);
  }
  return LastError("MoveFileExW", err);
}

bool IsStdoutTerminal() { return _isatty(_fileno(stdout)) != 0; }
bool IsStdinTerminal() { return _isatty(_fileno(stdin)) != 0; }

common::Result<bool> IsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return Error("failed to open process token: " + SystemMessage(GetLastError()));
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  DWORD err = GetLastError();
  CloseHandle(token);
  if (!ok) return Error("failed to get token elevation: " + SystemMessage(err));
  return elevation.TokenIsElevated != 0;
}

namespace {
std::atomic<int> gServiceRole{-1};  // the dispatcher's answer once asked: 0 or 1
}  // namespace

namespace internal {
void NoteServiceRole(bool isService) { gServiceRole = isService ? 1 : 0; }
}  // namespace internal

common::Result<bool> StartedByServiceManager() {
  if (const int role = gServiceRole.load(); role >= 0) return role == 1;
  // A service process runs in session 0 as the service host's child without a console window
  // station of its own; the service dispatcher answers definitively, but only once called.
  // Session 0 plus no interactive window station is the test the service library makes.
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return LastError("ProcessIdToSessionId");
  if (session != 0) return false;
  HWINSTA station = GetProcessWindowStation();
  if (!station) return LastError("GetProcessWindowStation");
  USEROBJECTFLAGS flags{};
  if (!GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr))
    return LastError("GetUserObjectInformationW");
  return (flags.dwFlags & WSF_VISIBLE) == 0;
}

common::Status RandomBytes(void* out, std::size_t n) {
  NTSTATUS st = BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(n),
                                BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st < 0) return Error("BCryptGenRandom failed");
  return {};
}

}  // namespace lumarest::platform
