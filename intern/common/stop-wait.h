#pragma once
// Condition waits that also end on a stop request.
//
// The Windows build's runtime implements stop callbacks (which the standard stop-token waits register)
// on a semaphore that can lose its wake-up: the thread that removes the callback then blocks for ever.
// There, a wait that can be stopped polls the stop state in short slices instead and no stop callback
// is ever registered; elsewhere these are the standard waits.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "intern/common/task.h"

namespace lumarest::common {

#ifdef _WIN32
inline constexpr std::chrono::milliseconds kStopPollSlice{20};
#endif

// Returns pred() as it stands when the wait ends.
template <class Lock, class Pred>
bool StoppableWait(std::condition_variable_any& cv, Lock& lock, std::stop_token stop, Pred pred) {
#ifdef _WIN32
  if (!stop.stop_possible()) {
    cv.wait(lock, pred);
    return true;
  }
  while (!stop.stop_requested()) {
    if (pred()) return true;
    cv.wait_for(lock, kStopPollSlice);
  }
  return pred();
#else
  return cv.wait(lock, std::move(stop), std::move(pred));
#endif
}

template <class Lock, class Clock, class Duration, class Pred>
bool StoppableWaitUntil(std::condition_variable_any& cv, Lock& lock, std::stop_token stop,
                        const std::chrono::time_point<Clock, Duration>& deadline, Pred pred) {
#ifdef _WIN32
  if (!stop.stop_possible()) return cv.wait_until(lock, deadline, pred);
  while (!stop.stop_requested()) {
    if (pred()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return pred();
    auto slice = deadline - now;
    if (slice > kStopPollSlice) slice = std::chrono::duration_cast<decltype(slice)>(kStopPollSlice);
    cv.wait_for(lock, slice);
  }
  return pred();
#else
  return cv.wait_until(lock, std::move(stop), deadline, std::move(pred));
#endif
}

template <class Lock, class Rep, class Period, class Pred>
bool StoppableWaitFor(std::condition_variable_any& cv, Lock& lock, std::stop_token stop,
                      std::chrono::duration<Rep, Period> d, Pred pred) {
  return StoppableWaitUntil(cv, lock, std::move(stop), std::chrono::steady_clock::now() + d, std::move(pred));
}

// Runs onStop once the token's stop is requested, on a thread of its own, unless the watch ends
// first: a stop callback's stand-in. The thread polls the token in slices on a plain condition
// variable, so no stop callback is ever registered (see above); ending the watch wakes and joins it,
// after an onStop under way has returned.
class StopWatch {
 public:
  StopWatch(std::string name, std::stop_token stop, std::function<void()> onStop,
            std::chrono::milliseconds slice = std::chrono::milliseconds(50))
      : thread_([this, name = std::move(name), stop = std::move(stop), onStop = std::move(onStop), slice] {
          std::unique_lock lock(mu_);
          while (!quit_) {
            if (stop.stop_requested()) {
              lock.unlock();
              RunGuarded(name, onStop);
              return;
            }
            cv_.wait_for(lock, slice, [this] { return quit_; });
          }
        }) {}
  ~StopWatch() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::thread thread_;  // last: it starts once the rest is in place
};

}  // namespace lumarest::common
