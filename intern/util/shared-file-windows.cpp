#include <windows.h>

#include "intern/platform/wide.h"
#include "intern/util/shared-file.h"

namespace lumarest::util {

namespace {
common::Error SystemError(const std::string& step, DWORD code) {
  return common::Error(step + ": " + platform::SystemMessage(code),
                       code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? common::ErrorKind::kNotExist
                                                                                    : common::ErrorKind::kOther);
}
HANDLE OpenShared(const std::string& path) {
  return CreateFileW(platform::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}
common::Result<std::string> IdentityOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return SystemError("file information", GetLastError());
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) + ":" +
         std::to_string(info.nFileIndexLow);
}
}  // namespace

SharedReadFile::~SharedReadFile() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}
SharedReadFile::SharedReadFile(SharedReadFile&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
SharedReadFile& SharedReadFile::operator=(SharedReadFile&& o) noexcept {
  if (this != &o) {
    if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

bool SharedReadFile::IsOpen() const { return handle_ != nullptr; }

common::Result<std::uint64_t> SharedReadFile::Size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(static_cast<HANDLE>(handle_), &size)) return SystemError("size", GetLastError());
  return static_cast<std::uint64_t>(size.QuadPart);
}

common::Result<std::size_t> SharedReadFile::ReadAt(std::uint64_t offset, char* buf, std::size_t n) const {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(static_cast<HANDLE>(handle_), buf, static_cast<DWORD>(n), &got, &ov)) {
    DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return std::size_t{0};
    return SystemError("read", err);
  }
  return static_cast<std::size_t>(got);
}

common::Result<std::string> SharedReadFile::Identity() const { return IdentityOf(static_cast<HANDLE>(handle_)); }

common::Result<SharedReadFile> OpenFileWithoutLock(const std::string& path) {
  if (path.find('\0') != std::string::npos) return common::Error("invalid argument", common::ErrorKind::kInvalid);
  HANDLE h = OpenShared(path);
  if (h == INVALID_HANDLE_VALUE) return SystemError("open " + path, GetLastError());
  SharedReadFile f;
  f.handle_ = h;
  return f;
}

common::Result<std::string> FileIdentity(const std::string& path) {
  HANDLE h = OpenShared(path);
  if (h == INVALID_HANDLE_VALUE) return SystemError("open " + path, GetLastError());
  auto id = IdentityOf(h);
  CloseHandle(h);
  return id;
}

}  // namespace lumarest::util
