#include "intern/systray/systray-windows.h"

#include <shellapi.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "intern/platform/wide.h"

namespace lumarest::systray {
namespace {

constexpr UINT kIconId = 100;
const wchar_t* const kClassName = L"SystrayClass";

common::Error LastError(const std::string& what) {
  return common::Error(what + ": " + platform::SystemMessage(GetLastError()));
}

class WinTray final : public WindowsBackend {
 public:
  ~WinTray() override {
    for (auto& [key, icon] : loaded_) DestroyIcon(icon);
  }

  std::optional<InitError> Init() override {
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    instance_ = GetModuleHandleW(nullptr);
    HICON icon = LoadIconW(nullptr, IDI_APPLICATION);
    HCURSOR cursor = LoadCursorW(nullptr, IDC_ARROW);
    if (!instance_ || !icon || !cursor) return InitError{false, LastError("load defaults").Message()};
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &WinTray::WndProc;
    wc.hInstance = instance_;
    wc.hIcon = icon;
    wc.hIconSm = icon;
    wc.hCursor = cursor;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kClassName;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return InitError{false, LastError("register class").Message()};
    window_ = CreateWindowExW(0, kClassName, L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, nullptr, nullptr, instance_, nullptr);
    if (!window_) return InitError{false, LastError("create window").Message()};
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ShowWindow(window_, SW_HIDE);
    UpdateWindow(window_);
    {
      std::lock_guard lock(nidMu_);
      nid_ = NOTIFYICONDATAW{};
      nid_.cbSize = sizeof nid_;
      nid_.hWnd = window_;
      nid_.uID = kIconId;
      nid_.uFlags = NIF_MESSAGE;
      nid_.uCallbackMessage = kSystrayMessage;
      haveNid_ = true;
      ++adds_;
      if (!Shell_NotifyIconW(NIM_ADD, &nid_)) return InitError{false, LastError("add icon").Message()};
    }
    menu_ = CreatePopupMenu();
    if (!menu_) return InitError{true, LastError("create popup menu").Message()};
    MENUINFO mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIM_APPLYTOSUBMENUS;
    if (!SetMenuInfo(menu_, &mi)) return InitError{true, LastError("set menu info").Message()};
    return std::nullopt;
  }

  common::Status SetIcon(const std::string& bytes) override {
    HICON icon = nullptr;
    {
      std::lock_guard lock(loadedMu_);
      auto key = std::hash<std::string>{}(bytes);
      auto it = loaded_.find(key);
      if (it != loaded_.end()) {
        icon = it->second;
      } else {
        icon = IconFromIcoBytes(bytes);
        if (!icon) return common::Error("the picture is not an icon");
        loaded_[key] = icon;
      }
    }
    std::lock_guard lock(nidMu_);
    nid_.hIcon = icon;
    nid_.uFlags |= NIF_ICON;
    if (!Shell_NotifyIconW(NIM_MODIFY, &nid_)) return LastError("modify icon");
    return common::Ok();
  }

  common::Status SetTooltip(const std::u16string& units) override {
    std::lock_guard lock(nidMu_);
    std::memset(nid_.szTip, 0, sizeof nid_.szTip);
    std::memcpy(nid_.szTip, units.data(), units.size() * sizeof(char16_t));
    nid_.uFlags |= NIF_TIP;
    if (!Shell_NotifyIconW(NIM_MODIFY, &nid_)) return LastError("modify icon");
    return common::Ok();
  }

  common::Status InsertItem(int id, int position, const std::string& title, bool disabled, bool checked) override {
    std::wstring text = platform::Widen(title);
    MENUITEMINFOW mi = Describe(id, text, disabled, checked);
    if (!InsertMenuItemW(menu_, static_cast<UINT>(position), TRUE, &mi)) return LastError("insert menu item");
    return common::Ok();
  }

  common::Status UpdateItem(int id, const std::string& title, bool disabled, bool checked) override {
    std::wstring text = platform::Widen(title);
    MENUITEMINFOW mi = Describe(id, text, disabled, checked);
    if (!SetMenuItemInfoW(menu_, static_cast<UINT>(id), FALSE, &mi)) return LastError("set menu item");
    return common::Ok();
  }

  common::Status RemoveItem(int id) override {
    if (!RemoveMenu(menu_, static_cast<UINT>(id), MF_BYCOMMAND)) {
      if (GetLastError() != 0) return LastError("remove menu item");
    }
    return common::Ok();
  }

  common::Status ShowMenu() override {
    POINT p;
    if (!GetCursorPos(&p)) return LastError("cursor position");
    SetForegroundWindow(window_);
    const BOOL chosen = TrackPopupMenu(menu_, TPM_RIGHTBUTTON | TPM_RETURNCMD, p.x, p.y, 0, window_, nullptr);
    if (chosen != 0 && tray_) tray_->ItemSelected(static_cast<int>(chosen));
    return common::Ok();
  }

  void Quit() override {
    PostMessageW(window_, WM_CLOSE, 0, 0);
    DeleteIcon();
  }

  HWND Window() const override { return window_; }
  HMENU Menu() const override { return menu_; }
  int IconAdds() const override { return adds_.load(); }

 private:
  static MENUITEMINFOW Describe(int id, std::wstring& text, bool disabled, bool checked) {
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_FTYPE | MIIM_STRING | MIIM_ID | MIIM_STATE;
    mi.fType = MFT_STRING;
    mi.wID = static_cast<UINT>(id);
    mi.dwTypeData = text.data();
    mi.cch = static_cast<UINT>(text.size());
    if (disabled) mi.fState |= MFS_DISABLED;
    if (checked) mi.fState |= MFS_CHECKED;
    return mi;
  }

  void DeleteIcon() {
    std::lock_guard lock(nidMu_);
    if (!haveNid_) return;
    Shell_NotifyIconW(NIM_DELETE, &nid_);
    haveNid_ = false;
  }

  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<WinTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    return self->Handle(hwnd, msg, wp, lp);
  }

  LRESULT Handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kSystrayMessage) {
      if (lp == WM_LBUTTONUP && tray_) tray_->IconClicked(false);
      else if (lp == WM_RBUTTONUP && tray_) tray_->IconClicked(true);
      return 0;
    }
    switch (msg) {
      case WM_DESTROY:
        DeleteIcon();
        if (tray_) tray_->BackendEnded();
        PostQuitMessage(0);
        return 0;
      case WM_ENDSESSION:
        DeleteIcon();
        if (tray_) tray_->BackendEnded();
        return 0;
      case WM_CLOSE:
        DestroyWindow(window_);
        UnregisterClassW(kClassName, instance_);
        return 0;
      case WM_COMMAND:
        // A control's notification carries its window in lParam: only a menu's command has none.
        if (lp == 0 && static_cast<std::uint32_t>(wp) != 0xFFFFFFFFu) {
          if (tray_) tray_->ItemSelected(static_cast<int>(static_cast<std::uint32_t>(wp)));
          SetForegroundWindow(window_);
          return 1;
        }
        return 0;
      default:
        break;
    }
    if (taskbarCreated_ != 0 && msg == taskbarCreated_) {
      std::lock_guard lock(nidMu_);
      haveNid_ = true;
      ++adds_;
      Shell_NotifyIconW(NIM_ADD, &nid_);
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  HINSTANCE instance_ = nullptr;
  HWND window_ = nullptr;
  HMENU menu_ = nullptr;
  UINT taskbarCreated_ = 0;
  std::mutex nidMu_;
  NOTIFYICONDATAW nid_{};
  bool haveNid_ = false;
  std::atomic<int> adds_{0};
  std::mutex loadedMu_;
  std::map<std::size_t, HICON> loaded_;
};

}  // namespace

HICON IconFromIcoBytes(const std::string& bytes) {
  // ICONDIR: reserved 0, type 1, count; then 16-byte entries (width, height, ..., size, offset).
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8);
  };
  auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
  if (bytes.size() < 6 || u16(0) != 0 || u16(2) != 1) return nullptr;
  const unsigned count = u16(4);
  if (count == 0 || bytes.size() < 6 + 16u * count) return nullptr;
  const int want = GetSystemMetrics(SM_CXSMICON);
  std::size_t best = 0;
  int bestDiff = 1 << 30;
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t e = 6 + 16u * i;
    const int w = bytes[e] == 0 ? 256 : static_cast<unsigned char>(bytes[e]);
    const int diff = w >= want ? w - want : (want - w) * 4;
    if (diff < bestDiff) {
      bestDiff = diff;
      best = e;
    }
  }
  const std::size_t size = u32(best + 8), offset = u32(best + 12);
  if (offset > bytes.size() || size > bytes.size() - offset || size == 0) return nullptr;
  auto* data = reinterpret_cast<PBYTE>(const_cast<char*>(bytes.data() + offset));
  return CreateIconFromResourceEx(data, static_cast<DWORD>(size), TRUE, 0x00030000, want, want, LR_DEFAULTCOLOR);
}

std::unique_ptr<WindowsBackend> NewWindowsBackend() { return std::make_unique<WinTray>(); }

}  // namespace lumarest::systray
