// Replacing a file that readers hold open. A plain move fails while any handle to the target is
// open; the rename with POSIX semantics unlinks the old target at once and lets its readers
// finish on the old content. Where the system lacks it (older releases, Wine), ReplaceFileW and
// then the plain move are tried, each with a short bounded retry, and a failure is an error.
#include <windows.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "intern/atomic/replace.h"
#include "intern/platform/file.h"
#include "intern/platform/wide.h"

// windows.h maps ReplaceFile to ReplaceFileW.
#undef ReplaceFile

namespace lumarest::atomic {

namespace {

using common::Error;
using common::ErrorKind;

// The extended rename record; older MinGW headers declare only the boolean form.
struct RenameInfoEx {
  DWORD Flags;
  HANDLE RootDirectory;
  DWORD FileNameLength;
  WCHAR FileName[1];
};
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
constexpr DWORD kRenameIgnoreReadonly = 0x40;
constexpr FILE_INFO_BY_HANDLE_CLASS kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

bool Transient(DWORD err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION ||
         err == ERROR_UNABLE_TO_REMOVE_REPLACED || err == ERROR_USER_MAPPED_FILE;
}

bool Unsupported(DWORD err) {
  return err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION ||
         err == ERROR_CALL_NOT_IMPLEMENTED;
}

// 0 on success, else the system error.
DWORD PosixRename(const std::wstring& source, const std::wstring& target) {
  HANDLE h = CreateFileW(source.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  const std::size_t nameBytes = target.size() * sizeof(WCHAR);
  std::vector<unsigned char> buf(sizeof(RenameInfoEx) + nameBytes, 0);
  auto* info = reinterpret_cast<RenameInfoEx*>(buf.data());
  info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics | kRenameIgnoreReadonly;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, target.data(), nameBytes);
  BOOL ok = SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()));
  DWORD err = ok ? 0 : GetLastError();
  if (!ok && err == ERROR_INVALID_PARAMETER) {
    // Releases that know the extended record but not the read-only flag.
    info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
    ok = SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()));
    err = ok ? 0 : GetLastError();
  }
  CloseHandle(h);
  return err;
}

// ReplaceFileW needs an existing target (a first save has none), and it gives the new file the
// old one's access list: a private file is moved while it can be, and given its own list back
// when only the replace got through.
DWORD ReplaceOrMove(const std::wstring& source, const std::wstring& target, bool keepSourceSecurity,
                    bool* replaced) {
  *replaced = false;
  if (keepSourceSecurity && MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  if (ReplaceFileW(target.c_str(), source.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
    *replaced = true;
    return 0;
  }
  DWORD err = GetLastError();
  if (err != ERROR_FILE_NOT_FOUND && !Transient(err) && err != ERROR_UNABLE_TO_MOVE_REPLACEMENT) return err;
  if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  DWORD moveErr = GetLastError();
  return Transient(err) ? err : moveErr;
}

}  // namespace

common::Status ReplaceTarget(const std::string& source, const std::string& target, const ReplacePolicy& policy) {
  const std::wstring s = platform::Widen(source), t = platform::Widen(target);
  // Some moves would put the file inside a folder of the target's name instead of failing.
  DWORD attrs = GetFileAttributesW(t.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
    return Error("replace " + target + ": is a folder", ErrorKind::kInvalid);
  bool posix = true;
  DWORD err = 0;
  auto delay = policy.firstDelay;
  const auto deadline = std::chrono::steady_clock::now() + policy.budget;
  for (int attempt = 0;; ++attempt) {
    if (posix) {
      err = PosixRename(s, t);
      if (err == 0) return {};
      if (Unsupported(err)) {
        posix = false;
        continue;
      }
    }
    if (!posix) {
      bool replaced = false;
      err = ReplaceOrMove(s, t, policy.keepSourceSecurity, &replaced);
      // Some systems also drop a moved file's own list: set it again whichever way it went.
      if (err == 0) return policy.keepSourceSecurity ? platform::MakeFilePrivate(target) : common::Status{};
    }
    if (!Transient(err) || attempt + 1 >= policy.maxAttempts || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, policy.maxDelay);
  }
  ErrorKind kind = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION ? ErrorKind::kDenied : ErrorKind::kOther;
  return Error("replace " + target + ": " + platform::SystemMessage(err), kind);
}

}  // namespace lumarest::atomic
