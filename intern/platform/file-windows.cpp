#include <windows.h>

#include <filesystem>

#include "intern/platform/file.h"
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

common::Result<WriteFileHandle> WriteFileHandle::CreateNew(const std::string& path) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError("open " + path);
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
  std::string out;
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  CloseHandle(h);
  return out;
}

}  // namespace lumarest::platform
