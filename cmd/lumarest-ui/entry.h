#pragma once
// The desktop program's entry: the console sub-commands and the window program.
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/lumarest-ui/app/calls.h"

namespace lumarest::app {
class App;
class Bridge;
class LogBuffer;
}  // namespace lumarest::app

namespace lumarest::ui {

// What a window-test build of the program adds to its window; the program itself passes none.
struct WindowTestHooks {
  std::string pageScript;                         // run in every page at its start
  std::function<void(app::CallTable&)> addCalls;  // page calls of the test build only
};

// args[0] is the program path.
int Run(const std::vector<std::string>& args, const WindowTestHooks* hooks = nullptr);

// Every page call the window program serves but the window's own (clipboard, browser).
void RegisterPageCalls(app::CallTable& calls, app::App& app, app::Bridge& bridge,
                       const std::unique_ptr<app::LogBuffer>& logbuff);

// The `log` sub-command on the words after "log".
int HandleLogCLI(const std::vector<std::string>& words, const std::string& logFile, std::ostream& out,
                 std::ostream& err);

// The show-request file, and a second instance's request to show the window.
std::string ShowRequestFile();
void RequestShow();

}  // namespace lumarest::ui
