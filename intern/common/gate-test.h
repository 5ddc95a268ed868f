#pragma once
// Holds a worker until the test lets it go, and tells the test when the worker has arrived.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lumarest::testing {

class Gate {
 public:
  // The worker's side: marks it arrived, then waits for Open.
  void Wait() {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitUntilEntered(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return waiting_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool open_ = false;
};

}  // namespace lumarest::testing
