#pragma once
// The window with the embedded front end. Linux: GTK 3 and WebKitGTK, the bundle served only as
// lumarest://app/. Windows: not built yet (no web view in this build): Run fails with a clear
// error, and everything else of the program runs without a window.
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "cmd/lumarest-ui/app/calls.h"
#include "cmd/lumarest-ui/app/shell/page-host.h"
#include "cmd/lumarest-ui/app/shell/window.h"
#include "intern/common/result.h"

namespace lumarest::app {

struct WebHostOptions {
  std::string title;
  int width = 600, height = 600;
  int minWidth = 600, minHeight = 400, maxWidth = 600, maxHeight = 1200;
  bool startHidden = true;
  std::span<const BundleFile> bundle;
  std::string startPath = "index.html";
  // The shell's three callbacks; before-close gives true to allow the close.
  std::function<void(Window&)> onStartup;
  std::function<bool()> onBeforeClose;
  std::function<void()> onShutdown;
  // Interrupt or terminate (Linux: through the window loop); each one.
  std::function<void()> onSignal;
  // Window tests only (set by a test build of the program, never from outside): a script run in
  // every page at its start, after the shim.
  std::string testScript;
};

class WebHost : public Window {
 public:
  // The calls must outlive the host.
  static std::unique_ptr<WebHost> Create(const CallTable& calls);
  // The window loop on the calling thread (the process's main thread); returns when it ends.
  virtual common::Status Run(const WebHostOptions& options) = 0;
};

}  // namespace lumarest::app
