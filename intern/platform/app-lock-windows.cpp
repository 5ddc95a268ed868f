#include "intern/platform/app-lock.h"

#include <windows.h>

#include "intern/platform/wide.h"

namespace lumarest::platform {
namespace {

class WindowsLock final : public AppLock {
 public:
  ~WindowsLock() override { (void)ReleaseAppLock(); }

  common::Status GetAppLock(const std::string& name) override {
    if (handle_) return common::Ok();
    HANDLE h = CreateMutexW(nullptr, FALSE, Widen(name).c_str());
    const DWORD err = GetLastError();
    if (!h) return common::Error("create mutex " + name + ": " + SystemMessage(err));
    if (err == ERROR_ALREADY_EXISTS) {
      CloseHandle(h);
      return common::Error(kAlreadyRunning, common::ErrorKind::kExists);
    }
    handle_ = h;
    return common::Ok();
  }

  common::Status ReleaseAppLock() override {
    if (!handle_) return common::Ok();
    const BOOL ok = CloseHandle(handle_);
    handle_ = nullptr;
    if (!ok) return common::Error("close mutex: " + SystemMessage(GetLastError()));
    return common::Ok();
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace

std::unique_ptr<AppLock> NewAppLock() { return std::make_unique<WindowsLock>(); }

common::Result<std::int64_t> ModificationTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD err = GetLastError();
    return common::Error("stat " + path + ": " + SystemMessage(err),
                         err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? common::ErrorKind::kNotExist
                                                                                    : common::ErrorKind::kOther);
  }
  ULARGE_INTEGER t;
  t.LowPart = data.ftLastWriteTime.dwLowDateTime;
  t.HighPart = data.ftLastWriteTime.dwHighDateTime;
  // 100 ns units since 1601.
  return static_cast<std::int64_t>((t.QuadPart - 116444736000000000ULL) * 100);
}

}  // namespace lumarest::platform
