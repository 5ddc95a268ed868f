#pragma once
// Background tasks: a crash (an exception escaping the task) is logged with its stack and ends
// only that task.
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace lumarest::common {

// The calling thread's stack, one frame a line.
std::string StackTrace();

// Runs fn; an escaping exception is logged as "PANIC RECOVERED in <name>: <what>" followed by
// "Stack trace: ..." at error level. True when fn returned normally.
bool RunGuarded(const std::string& name, const std::function<void()>& fn);

// Starts fn on its own thread under RunGuarded.
std::jthread StartTask(std::string name, std::function<void(std::stop_token)> fn);
// Fire-and-forget form, left only for the RPC server's connection handlers until they have an
// owner; use a TaskGroup (or BackgroundTasks()) for anything new.
void StartDetached(std::string name, std::function<void()> fn);

// Owns a set of background tasks: each runs under RunGuarded on its own thread with the group's stop
// token; Stop asks them all to end and joins them, so nothing outlives its owner. Finished tasks are
// reaped as new ones start.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // False, with fn not run, once the group is stopping or when no thread can be created.
  bool Start(std::string name, std::function<void(std::stop_token)> fn);
  // The same for a task that also has a stop of its own (a newer request replaces it): fn gets
  // own's token, and stopping the group stops own too.
  bool Start(std::string name, std::function<void(std::stop_token)> fn, std::stop_source own);
  // Asks every task to stop and refuses new ones; does not wait.
  void RequestStop();
  // Waits for every task started so far (called from one of them: for all the others).
  void Join();
  void Stop() {
    RequestStop();
    Join();
  }
  bool Stopping() const;
  // Tasks started and not yet finished.
  std::size_t Active() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<bool> done;
    std::stop_source own{std::nostopstate};
  };
  void ReapLocked();

  mutable std::mutex mu_;
  std::stop_source stop_;
  std::list<Entry> tasks_;
};

// The process's group for short jobs with no other owner; the programs stop it before they exit.
TaskGroup& BackgroundTasks();

}  // namespace lumarest::common
