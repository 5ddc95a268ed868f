#pragma once
// Time is injected so that back-offs, intervals and expiries are tested by advancing a manual
// clock, never by sleeping.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

namespace lumarest::common {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  using TimerId = std::uint64_t;
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  // Now, possibly a few milliseconds old, for per-packet timestamps of expiries counted in
  // seconds: the real clock reads a cheaper source where the system has one.
  virtual TimePoint CoarseNow() const { return Now(); }
  // Sleeps until the deadline or a stop request; false when stopped early.
  virtual bool SleepUntil(TimePoint deadline, std::stop_token stop = {}) = 0;
  bool SleepFor(Duration d, std::stop_token stop = {}) { return SleepUntil(Now() + d, stop); }
  // Runs fn once at the deadline on a clock-owned thread (real) or inside Advance (manual).
  virtual TimerId AfterFunc(Duration d, std::function<void()> fn) = 0;
  // True when the timer was still pending and will not fire.
  virtual bool Cancel(TimerId id) = 0;
};

// The process's real clock.
std::shared_ptr<Clock> RealClock();

// A clock that moves only when a test advances it. Timers due within an advance fire in order,
// on the advancing thread; sleepers wake when their deadline is passed.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));

  TimePoint Now() const override;
  bool SleepUntil(TimePoint deadline, std::stop_token stop = {}) override;
  TimerId AfterFunc(Duration d, std::function<void()> fn) override;
  bool Cancel(TimerId id) override;

  void Advance(Duration d);
  void Set(TimePoint t);
  // Number of threads blocked in SleepUntil: lets a test wait until a task is parked.
  int Sleepers() const;
  // Blocks (really) until at least n threads sleep on this clock or the timeout passes.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::size_t PendingTimers() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  TimePoint now_;
  int sleepers_ = 0;
  TimerId nextId_ = 1;
  std::multimap<TimePoint, std::pair<TimerId, std::function<void()>>> timers_;
};

}  // namespace lumarest::common
