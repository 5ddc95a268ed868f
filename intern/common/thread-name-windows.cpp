#include <windows.h>

#include "intern/common/thread-name.h"

namespace lumarest::common {

namespace {

// Both appeared in Windows 10 1607: looked up, so that the binary still starts where they are missing.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

template <typename F>
F Kernel32(const char* name) {
  HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
  if (!k32) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(k32, name)));
}

}  // namespace

void NameThisThread(std::string_view name) {
  static const auto set = Kernel32<SetDescription>("SetThreadDescription");
  if (!set || name.size() > 256) return;
  const int n = MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), n);
  set(GetCurrentThread(), wide.c_str());
}

std::string ThisThreadName() {
  static const auto get = Kernel32<GetDescription>("GetThreadDescription");
  PWSTR wide = nullptr;
  if (!get || FAILED(get(GetCurrentThread(), &wide)) || !wide) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  LocalFree(wide);
  if (!out.empty()) out.pop_back();  // the terminator
  return out;
}

}  // namespace lumarest::common
