#include "intern/common/task.h"

#include <exception>

#include "intern/logging/logging.h"

namespace lumarest::common {

bool RunGuarded(const std::string& name, const std::function<void()>& fn) {
  std::string what;
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  // The stack of the catching frame: the throwing frames are gone, but the task's entry remains.
  logging::Errorf("daemon", "PANIC RECOVERED in {}: {}", name, what);
  logging::Errorf("daemon", "Stack trace: {}", StackTrace());
  return false;
}

std::jthread StartTask(std::string name, std::function<void(std::stop_token)> fn) {
  return std::jthread([name = std::move(name), fn = std::move(fn)](std::stop_token st) {
    RunGuarded(name, [&] { fn(st); });
  });
}

void StartDetached(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] { RunGuarded(name, fn); }).detach();
}

}  // namespace lumarest::common
