#include "cmd/lumarest/daemon/rpc/rpc-events.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace lumarest::daemonrpc {

// Shared with pending timers, which may fire after a waiter has gone.
struct EventQueue::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<DaemonEvent> items;
  std::size_t capacity = kEventQueueCapacity;
  bool interrupted = false;
};

EventQueue::EventQueue(std::shared_ptr<common::Clock> clock, std::size_t capacity)
    : clock_(std::move(clock)), state_(std::make_shared<State>()) {
  state_->capacity = capacity;
}

bool EventQueue::Emit(const std::string& type) {
  std::lock_guard lock(state_->mu);
  if (state_->items.size() >= state_->capacity) return false;
  state_->items.push_back(DaemonEvent{type});
  state_->cv.notify_all();
  return true;
}

std::string EventQueue::WaitForEvent(common::Duration wait) {
  auto state = state_;
  auto expired = std::make_shared<bool>(false);
  auto timer = clock_->AfterFunc(wait, [state, expired] {
    std::lock_guard lock(state->mu);
    *expired = true;
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return !state->items.empty() || *expired || state->interrupted; });
  if (state->items.empty() || state->interrupted) {
    lock.unlock();
    clock_->Cancel(timer);
    return kEventTimeout;
  }
  std::string type = std::move(state->items.front().Type);
  state->items.pop_front();
  lock.unlock();
  clock_->Cancel(timer);
  return type;
}

std::size_t EventQueue::Pending() const {
  std::lock_guard lock(state_->mu);
  return state_->items.size();
}

void EventQueue::Interrupt() {
  std::lock_guard lock(state_->mu);
  state_->interrupted = true;
  state_->cv.notify_all();
}

std::shared_ptr<EventQueue> AgentEvents() {
  static auto* queue = new std::shared_ptr<EventQueue>(std::make_shared<EventQueue>());
  return *queue;
}

void EmitEvent(const std::string& type) { AgentEvents()->Emit(type); }

void RegisterEventMethods(MethodTable& methods, std::shared_ptr<EventQueue> queue) {
  methods.Register("Daemon.WaitForEvent", [queue](const Map&, const platform::PipeCaller&) -> common::Result<Map> {
    return Map{{"Type", queue->WaitForEvent()}};
  });
}

}  // namespace lumarest::daemonrpc
