#pragma once
// Background tasks: a crash (an exception escaping the task) is logged with its stack and ends
// only that task.
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace lumarest::common {

// The calling thread's stack, one frame a line.
std::string StackTrace();

// Runs fn; an escaping exception is logged as "PANIC RECOVERED in <name>: <what>" followed by
// "Stack trace: ..." at error level. True when fn returned normally.
bool RunGuarded(const std::string& name, const std::function<void()>& fn);

// Starts fn on its own thread under RunGuarded.
std::jthread StartTask(std::string name, std::function<void(std::stop_token)> fn);
// Fire-and-forget form for short tasks that need no stop request.
void StartDetached(std::string name, std::function<void()> fn);

}  // namespace lumarest::common
