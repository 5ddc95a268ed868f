#pragma once
// Commands that run until the user presses Ctrl+C (or the process is told to end): the work gets
// a stop token that the interrupt sets, and the command ends normally once the work returns.
#include <functional>
#include <stop_token>

namespace lumarest::handlers {

void RunUntilInterrupted(const std::function<void(std::stop_token)>& work);

}  // namespace lumarest::handlers
