#pragma once
// Tests: a clock whose sleeps return at once with the time moved to their deadline, so that a
// long wait costs only its polls. Timers are not kept.
#include "intern/common/clock.h"

namespace lumarest::common::testing {

class SteppingClock final : public Clock {
 public:
  static constexpr TimePoint kStart{std::chrono::seconds(1'700'000'000)};
  TimePoint Now() const override { return now_; }
  bool SleepUntil(TimePoint deadline, std::stop_token) override {
    if (deadline > now_) now_ = deadline;
    return true;
  }
  TimerId AfterFunc(Duration, std::function<void()>) override { return 0; }
  bool Cancel(TimerId) override { return false; }
  void Set(TimePoint t) { now_ = t; }
  Duration SinceStart() const { return now_ - kStart; }

 private:
  TimePoint now_ = kStart;
};

}  // namespace lumarest::common::testing
