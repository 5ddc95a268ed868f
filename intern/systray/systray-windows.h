#pragma once
// Windows: a hidden window that owns the notification icon (Shell_NotifyIconW) and its popup
// menu, created on the thread that calls Init; that thread's message loop delivers the icon's
// and the menu's messages.
#include <windows.h>

#include <memory>

#include "intern/systray/systray.h"

namespace lumarest::systray {

inline constexpr UINT kSystrayMessage = WM_USER + 1;

class WindowsBackend;
std::unique_ptr<WindowsBackend> NewWindowsBackend();

class WindowsBackend : public Backend {
 public:
  virtual HWND Window() const = 0;
  virtual HMENU Menu() const = 0;
  // How often the icon was added (again after the taskbar came back).
  virtual int IconAdds() const = 0;
};

// A single .ico file's best image for the small icon size, made into an icon handle.
HICON IconFromIcoBytes(const std::string& bytes);

}  // namespace lumarest::systray
