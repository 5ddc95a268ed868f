#include <windows.h>
#include <commdlg.h>
#include <objbase.h>
#include <shellapi.h>

#include <mutex>
#include <thread>

#include "intern/platform/launcher.h"
#include "intern/platform/platform.h"
#include "intern/platform/process.h"
#include "intern/platform/registry.h"
#include "intern/platform/wide.h"

namespace lumarest::platform {
namespace {

// shlwapi's association query, resolved at first use.
using AssocQueryStringWFn = HRESULT(WINAPI*)(DWORD flags, int str, LPCWSTR assoc, LPCWSTR extra, LPWSTR out,
                                             DWORD* outLen);
constexpr DWORD kAssocInitByExeName = 0x00000002;
constexpr DWORD kAssocIsProtocol = 0x00001000;
constexpr int kAssocStrExecutable = 2;
constexpr int kAssocStrFriendlyAppName = 4;

AssocQueryStringWFn AssocQuery() {
  static std::once_flag once;
  static AssocQueryStringWFn fn = nullptr;
  std::call_once(once, [] {
    if (HMODULE lib = LoadLibraryW(L"shlwapi.dll"))
      fn = reinterpret_cast<AssocQueryStringWFn>(reinterpret_cast<void*>(GetProcAddress(lib, "AssocQueryStringW")));
  });
  return fn;
}

// Succeeded with a text (possibly empty) or failed.
std::optional<std::string> Assoc(DWORD flags, int what, const std::string& subject) {
  auto fn = AssocQuery();
  if (!fn) return std::nullopt;
  wchar_t buf[512];
  DWORD n = 512;
  if (FAILED(fn(flags, what, Widen(subject).c_str(), nullptr, buf, &n))) return std::nullopt;
  return Narrow(std::wstring(buf));
}

bool IsFile(const std::string& path) {
  DWORD attrs = GetFileAttributesW(Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Runs fn on a thread of its own with COM set up as a single-threaded apartment, and waits.
template <typename F>
void OnComThread(F&& fn) {
  std::thread t([&fn] {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    fn();
    if (SUCCEEDED(hr)) CoUninitialize();
  });
  t.join();
}

class WindowsLauncher final : public Launcher {
 public:
  LaunchFlavour Flavour() const override { return LaunchFlavour::kWindows; }

  common::Status Start(const std::string& program, const std::vector<std::string>& args) override {
    // cmd.exe reads its own command line: only plain characters may reach it.
    if (IsCmd(program))
      for (const auto& a : args)
        if (!CmdSafeArg(a)) return common::Error("refusing to pass " + a + " to cmd.exe", common::ErrorKind::kInvalid);
    return StartDetachedTool(program, args).status();
  }

  common::Status ShellOpen(const std::string& target) override {
    HINSTANCE rc = nullptr;
    OnComThread([&] {
      rc = ShellExecuteW(nullptr, L"open", Widen(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    });
    const auto code = reinterpret_cast<INT_PTR>(rc);
    if (code > 32) return common::Ok();
    return common::Error("open " + target + ": " + SystemMessage(static_cast<DWORD>(code)));
  }

  std::string SchemeHandler(const std::string& scheme) override {
    for (int what : {kAssocStrFriendlyAppName, kAssocStrExecutable}) {
      auto v = Assoc(kAssocIsProtocol, what, scheme);
      if (v && !v->empty()) return *v;
    }
    return {};
  }

  std::string AppPath(const std::string& exeName) override {
    return AppPathFromRegistry(SystemRegistry(), exeName, IsFile);
  }

  std::string FriendlyAppName(const std::string& path) override {
    const auto dot = path.rfind('.');
    const auto slash = path.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (ext != ".exe") return {};
    return Assoc(kAssocInitByExeName, kAssocStrFriendlyAppName, path).value_or("");
  }

  common::Result<std::string> ChooseFile(const FileDialog& dialog) override {
    if (auto answer = FileChoiceFromTestSetting()) return *answer;
    std::wstring title = Widen(dialog.title), dir = Widen(dialog.startDir);
    std::wstring filter;
    if (!dialog.pattern.empty()) {
      filter = Widen(dialog.filterName) + L'\0' + Widen(dialog.pattern) + L'\0';
      filter.push_back(L'\0');
    }
    wchar_t file[4096] = L"";
    BOOL ok = FALSE;
    DWORD err = 0;
    OnComThread([&] {
      OPENFILENAMEW ofn{};
      ofn.lStructSize = sizeof ofn;
      ofn.lpstrFilter = filter.empty() ? nullptr : filter.c_str();
      ofn.nFilterIndex = 1;
      ofn.lpstrFile = file;
      ofn.nMaxFile = static_cast<DWORD>(std::size(file));
      ofn.lpstrInitialDir = dir.empty() ? nullptr : dir.c_str();
      ofn.lpstrTitle = title.c_str();
      ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER;
      ok = GetOpenFileNameW(&ofn);
      if (!ok) err = CommDlgExtendedError();
    });
    if (ok) return Narrow(file);
    if (err == 0) return std::string();  // cancelled
    return common::Error("the file dialog failed (error " + std::to_string(err) + ")");
  }

 private:
  static bool IsCmd(const std::string& program) {
    std::string base = BaseName(program);
    for (char& c : base) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return base == "cmd.exe" || base == "cmd";
  }
};

}  // namespace

std::unique_ptr<Launcher> NewSystemLauncher() { return std::make_unique<WindowsLauncher>(); }

}  // namespace lumarest::platform
