#pragma once
// The service program's one-slot queue of sync requests, and the main loop's wait for the first
// of: the stop signal, a request, the sync timer.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include "intern/common/clock.h"

namespace lumarest::daemon {

class SyncRequests {
 public:
  enum class Woken { kExit, kRequest, kTimer };

  // Never waits; a request made while one is pending is dropped.
  bool TrySend();
  Woken Wait(common::Clock& clock, common::TimePoint deadline, std::stop_token exit);

  // Tests: how often the loop has started to wait, and the deadline of its latest wait.
  std::uint64_t Waits() const;
  common::TimePoint Deadline() const;

 private:
  // Shared with the clock's timer, which may fire after a wait has ended.
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    bool pending = false;
    std::uint64_t waits = 0;
    std::uint64_t fired = 0;  // the latest wait whose timer fired
    common::TimePoint deadline{};
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace lumarest::daemon
