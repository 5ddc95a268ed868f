#include "intern/common/clock.h"

#include "intern/common/stop-wait.h"
#include "intern/common/task.h"

#include <vector>

#if defined(__linux__)
#include <time.h>
#endif

namespace lumarest::common {
namespace {

class SystemClock : public Clock {
 public:
  SystemClock() = default;

  TimePoint Now() const override { return std::chrono::system_clock::now(); }
#if defined(__linux__)
  TimePoint CoarseNow() const override {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return Now();
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                     std::chrono::nanoseconds(ts.tv_nsec)));
  }
#endif

  bool SleepUntil(TimePoint deadline, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // wait_until on the steady clock: a wall-clock step must not stretch a sleep.
    auto steadyDeadline = std::chrono::steady_clock::now() + (deadline - Now());
    return !StoppableWaitUntil(cv, lock, stop, steadyDeadline, [] { return false; }) && !stop.stop_requested();
  }

  TimerId AfterFunc(Duration d, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    // The timer thread is owned by the process's background group, so the programs' exit stops it.
    if (!workerStarted_) workerStarted_ = BackgroundTasks().Start("clock timers", [this](std::stop_token st) { Loop(st); });
    TimerId id = nextId_++;
    timers_.emplace(std::chrono::steady_clock::now() + d, std::make_pair(id, std::move(fn)));
    cv_.notify_all();
    return id;
  }

  bool Cancel(TimerId id) override {
    std::lock_guard lock(mu_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.first == id) {
        timers_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  void Loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (timers_.empty()) {
        StoppableWait(cv_, lock, stop, [&] { return !timers_.empty(); });
        continue;
      }
      auto due = timers_.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        StoppableWaitUntil(cv_, lock, stop, due, [&] { return timers_.empty() || timers_.begin()->first < due; });
        continue;
      }
      auto fn = std::move(timers_.begin()->second.second);
      timers_.erase(timers_.begin());
      lock.unlock();
      // Each callback on a task of its own, so a slow one delays no other timer; a refused start
      // means the process is stopping and the timer no longer matters.
      BackgroundTasks().Start("clock timer", [f = std::move(fn)](std::stop_token) { f(); });
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool workerStarted_ = false;
  TimerId nextId_ = 1;
  std::multimap<std::chrono::steady_clock::time_point, std::pair<TimerId, std::function<void()>>> timers_;
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  // Never destroyed: tasks may still read the time during static destruction.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::SleepUntil(TimePoint deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  ++sleepers_;
  cv_.notify_all();
  // The stop-token overload wakes the wait without a callback that would need mu_.
  StoppableWait(cv_, lock, stop, [&] { return now_ >= deadline; });
  --sleepers_;
  return now_ >= deadline && !stop.stop_requested();
}

Clock::TimerId ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  TimerId id = nextId_++;
  timers_.emplace(now_ + d, std::make_pair(id, std::move(fn)));
  return id;
}

bool ManualClock::Cancel(TimerId id) {
  std::lock_guard lock(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

void ManualClock::Advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lock(mu_);
    target = now_ + d;
  }
  Set(target);
}

void ManualClock::Set(TimePoint target) {
  // Fire due timers one at a time, each at its own instant, so that a timer that schedules
  // another one inside the advanced span sees it fire too.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (timers_.empty() || timers_.begin()->first > target) break;
      auto it = timers_.begin();
      if (it->first > now_) now_ = it->first;
      fn = std::move(it->second.second);
      timers_.erase(it);
      cv_.notify_all();
    }
    fn();
  }
  std::lock_guard lock(mu_);
  if (target > now_) now_ = target;
  cv_.notify_all();
}

int ManualClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool ManualClock::WaitForSleepers(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

std::size_t ManualClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

}  // namespace lumarest::common
