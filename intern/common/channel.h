#pragma once
// A small bounded queue: non-blocking send, receive with a deadline, close.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "intern/common/clock.h"
#include "intern/common/stop-wait.h"

namespace lumarest::common {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  // False when the channel is full or closed; never blocks.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    cv_.notify_one();
    return true;
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Waits until a value arrives, the clock passes the deadline, the channel closes or stop is
  // requested. The deadline is on the given clock; the manual clock wakes waiters as it moves.
  std::optional<T> ReceiveUntil(Clock& clock, TimePoint deadline, std::stop_token stop = {}) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (auto v = PopLocked()) return v;
        if (closed_ || stop.stop_requested() || clock.Now() >= deadline) return std::nullopt;
        // Poll in short real slices so that both a real deadline and an advanced manual
        // clock are seen promptly.
        StoppableWaitFor(cv_, lock, stop, std::chrono::milliseconds(5), [&] { return !items_.empty() || closed_; });
        if (auto v = PopLocked()) return v;
      }
    }
  }

  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    StoppableWait(cv_, lock, stop, [&] { return !items_.empty() || closed_; });
    return PopLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace lumarest::common
