#pragma once
// Condition waits that also end on a stop request.
//
// These are the standard stop-token waits. They register a stop callback, whose removal waits on a
// semaphore when the callback runs on another thread; the Windows build therefore uses the POSIX
// semaphore (cmake/dependencies.cmake), since the runtime's default one can lose that wake-up there.
#include <chrono>
#include <condition_variable>
#include <stop_token>

namespace lumarest::common {

// Returns pred() as it stands when the wait ends.
template <class Lock, class Pred>
bool StoppableWait(std::condition_variable_any& cv, Lock& lock, std::stop_token stop, Pred pred) {
  return cv.wait(lock, std::move(stop), std::move(pred));
}

template <class Lock, class Clock, class Duration, class Pred>
bool StoppableWaitUntil(std::condition_variable_any& cv, Lock& lock, std::stop_token stop,
                        const std::chrono::time_point<Clock, Duration>& deadline, Pred pred) {
  return cv.wait_until(lock, std::move(stop), deadline, std::move(pred));
}

template <class Lock, class Rep, class Period, class Pred>
bool StoppableWaitFor(std::condition_variable_any& cv, Lock& lock, std::stop_token stop,
                      std::chrono::duration<Rep, Period> d, Pred pred) {
  return StoppableWaitUntil(cv, lock, std::move(stop), std::chrono::steady_clock::now() + d, std::move(pred));
}

}  // namespace lumarest::common
