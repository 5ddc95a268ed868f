#pragma once
// The window as the application object drives it: the shell's operations and event emission.
// The GTK web host implements it; tests use a recording stand-in. Every call may come from any
// thread; an implementation carries it to its window thread.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "intern/common/result.h"

namespace lumarest::app {

class Window {
 public:
  virtual ~Window() = default;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Unminimise() = 0;
  virtual bool IsMinimised() const = 0;
  virtual void SetSize(int width, int height) = 0;
  virtual void Centre() = 0;
  // Always on top and at once not: brings the window to the front.
  virtual void Raise() = 0;
  // Asks the window loop to end; the before-close callback decides.
  virtual void RequestQuit() = 0;
  // "__lm.emit(name, payload)" in the page, once the page is ready.
  virtual void Emit(std::string_view name, const nlohmann::json& payload) = 0;
  // The system browser, for an address already checked to be http or https.
  virtual common::Status OpenURL(const std::string& url) {
    (void)url;
    return common::Error("this window cannot open addresses");
  }
};

}  // namespace lumarest::app
