#include <windows.h>
// windows.h first: the security headers rely on its types.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "intern/platform/file.h"
#include "intern/platform/platform.h"
#include "intern/platform/wide.h"

namespace lumarest::platform {

using common::Error;
using common::ErrorKind;

namespace {
Error LastError(const std::string& what, DWORD code = GetLastError()) {
  ErrorKind kind = ErrorKind::kOther;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) kind = ErrorKind::kNotExist;
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) kind = ErrorKind::kExists;
  if (code == ERROR_ACCESS_DENIED) kind = ErrorKind::kDenied;
  return Error(what + ": " + SystemMessage(code), kind);
}
}  // namespace

WriteFileHandle::~WriteFileHandle() {
  if (handle_) CloseHandle(handle_);
}
WriteFileHandle::WriteFileHandle(WriteFileHandle&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) {
  o.handle_ = nullptr;
}
WriteFileHandle& WriteFileHandle::operator=(WriteFileHandle&& o) noexcept {
  if (this != &o) {
    if (handle_) CloseHandle(handle_);
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = nullptr;
  }
  return *this;
}

// Full access for SYSTEM and the Administrators group, nothing inherited from the folder.
constexpr const wchar_t* kPrivateSddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

common::Result<WriteFileHandle> WriteFileHandle::CreateNew(const std::string& path, Access access) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (access == Access::kPrivate &&
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateSddl, SDDL_REVISION_1, &sd, nullptr))
    return LastError("security descriptor for " + path);
  // The descriptor is applied by the creation itself: there is no moment at which the file
  // exists with the folder's inherited access.
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, sd ? &sa : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  DWORD err = GetLastError();
  if (sd) LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) return LastError("open " + path, err);
  WriteFileHandle f;
  f.handle_ = h;
  f.path_ = path;
  return f;
}

// Windows has no POSIX modes; the file inherits the folder's access list.
common::Status WriteFileHandle::SetMode(int) { return {}; }

common::Status WriteFileHandle::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle_, data.data(), chunk, &written, nullptr)) return LastError("write " + path_);
    data.remove_prefix(written);
  }
  return {};
}

common::Status WriteFileHandle::Sync() {
  if (!FlushFileBuffers(handle_)) return LastError("sync " + path_);
  return {};
}

common::Status WriteFileHandle::Close() {
  if (!handle_) return {};
  BOOL ok = CloseHandle(handle_);
  handle_ = nullptr;
  if (!ok) return LastError("close " + path_);
  return {};
}

bool WriteFileHandle::IsOpen() const { return handle_ != nullptr; }

namespace {
FileAccessInfo DescribeDescriptor(PSECURITY_DESCRIPTOR sd) {
  FileAccessInfo info;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision)) info.protectedAcl = (control & SE_DACL_PROTECTED) != 0;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present) dacl = nullptr;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(sid, &text)) {
      info.allowed.push_back(Narrow(text));
      LocalFree(text);
    }
  }
  return info;
}
}  // namespace

common::Result<FileAccessInfo> DescribeFileAccess(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = Widen(path);
  DWORD rc = GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                   nullptr, &sd);
  if (rc != ERROR_SUCCESS) return LastError("security of " + path, rc);
  FileAccessInfo info = DescribeDescriptor(sd);
  LocalFree(sd);
  return info;
}

common::Result<FileAccessInfo> PrivateFileAccess() {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateSddl, SDDL_REVISION_1, &sd, nullptr))
    return LastError("security descriptor");
  FileAccessInfo info = DescribeDescriptor(sd);
  LocalFree(sd);
  return info;
}

bool FileAccessListsKept() {
  // Wine builds without extended-attribute support derive every file's list from its mode bits.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return !(ntdll && GetProcAddress(ntdll, "wine_get_version"));
}

common::Status MakeFilePrivate(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateSddl, SDDL_REVISION_1, &sd, nullptr))
    return LastError("security descriptor for " + path);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring w = Widen(path);
  DWORD rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return LastError("secure " + path, rc);
  return {};
}

// As a private file, and inherited by files and folders made inside.
constexpr const wchar_t* kPrivateDirSddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

common::Result<std::string> MakePrivateDir(const std::string& parent, const std::string& prefix) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateDirSddl, SDDL_REVISION_1, &sd, nullptr))
    return LastError("security descriptor for " + parent);
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  static constexpr char kHex[] = "0123456789abcdef";
  common::Result<std::string> out = Error("mkdir " + JoinPath(parent, prefix + "*") + ": no free name");
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char r[8];
    if (auto st = RandomBytes(r, sizeof r); !st) {
      out = st.error();
      break;
    }
    std::string name = prefix;
    for (unsigned char b : r) {
      name += kHex[b >> 4];
      name += kHex[b & 15];
    }
    const std::string path = JoinPath(parent, name);
    if (CreateDirectoryW(Widen(path).c_str(), &sa)) {
      out = path;
      break;
    }
    const DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) {
      out = LastError("mkdir " + path, err);
      break;
    }
  }
  LocalFree(sd);
  return out;
}

common::Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) return LastError("remove " + path);
  return {};
}

common::Status CreateDirectories(const std::string& path, int) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(Widen(path)), ec);
  if (ec) return Error("mkdir " + path + ": " + ec.message());
  return {};
}

common::Result<std::string> ReadWholeFile(const std::string& path) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError("open " + path);
  // Read straight into a string of the file's size: growing it chunk by chunk copied a large file
  // several times over. A file that grows meanwhile is read on.
  std::string out;
  LARGE_INTEGER size{};
  std::size_t room = 64 * 1024;
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0 && size.QuadPart < (1LL << 31))
    room = static_cast<std::size_t>(size.QuadPart) + 1;
  std::size_t have = 0;
  for (;;) {
    if (out.size() - have == 0) out.resize(have + std::max(room, out.size()));
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - have, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(h, out.data() + have, want, &got, nullptr) || got == 0) break;
    have += got;
  }
  CloseHandle(h);
  out.resize(have);
  return out;
}

common::Status ReadFileInBlocks(const std::string& path, std::size_t block,
                                const std::function<void(std::string_view)>& fn) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError("open " + path);
  std::vector<char> buf(std::max<std::size_t>(block, 1));
  std::size_t have = 0;
  for (;;) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size() - have, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(h, buf.data() + have, want, &got, nullptr)) {
      auto err = LastError("read " + path);
      CloseHandle(h);
      return err;
    }
    have += got;
    if (have == buf.size() || (got == 0 && have > 0)) {
      fn(std::string_view(buf.data(), have));
      have = 0;
    }
    if (got == 0) break;
  }
  CloseHandle(h);
  return {};
}

std::optional<FileStamp> StampOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  const auto join = [](DWORD high, DWORD low) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
  };
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::int64_t modified = join(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime);
  const std::int64_t created = join(data.ftCreationTime.dwHighDateTime, data.ftCreationTime.dwLowDateTime);
  // File times count 100 ns.
  return FileStamp{.size = join(data.nFileSizeHigh, data.nFileSizeLow),
                   .modified = modified,
                   .changed = created,
                   .settled = join(now.dwHighDateTime, now.dwLowDateTime) - std::max(modified, created) > 20'000'000};
}

}  // namespace lumarest::platform
