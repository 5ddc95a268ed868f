#pragma once
// Names the calling thread for debuggers, /proc/PID/task/*/comm and Windows' thread lists.
#include <string>
#include <string_view>

namespace lumarest::common {

// Best effort: a system without thread names leaves the thread as it was. Linux keeps the first
// 15 bytes.
void NameThisThread(std::string_view name);
// The calling thread's name as the system holds it; empty when it cannot tell.
std::string ThisThreadName();

}  // namespace lumarest::common
