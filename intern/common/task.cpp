#include "intern/common/task.h"

#include <exception>
#include <system_error>

#include "intern/common/thread-name.h"
#include "intern/logging/logging.h"

namespace lumarest::common {

bool RunGuarded(const std::string& name, const std::function<void()>& fn) {
  std::string what;
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  // The stack of the catching frame: the throwing frames are gone, but the task's entry remains.
  logging::Errorf("daemon", "PANIC RECOVERED in {}: {}", name, what);
  logging::Errorf("daemon", "Stack trace: {}", StackTrace());
  return false;
}

std::jthread StartTask(std::string name, std::function<void(std::stop_token)> fn) {
  return std::jthread([name = std::move(name), fn = std::move(fn)](std::stop_token st) {
    NameThisThread(name);
    RunGuarded(name, [&] { fn(st); });
  });
}

bool TaskGroup::Start(std::string name, std::function<void(std::stop_token)> fn) {
  return Start(std::move(name), std::move(fn), std::stop_source(std::nostopstate));
}

bool TaskGroup::Start(std::string name, std::function<void(std::stop_token)> fn, std::stop_source own) {
  std::lock_guard lock(mu_);
  if (stop_.stop_requested()) return false;
  ReapLocked();
  auto done = std::make_shared<bool>(false);
  std::stop_token token = own.stop_possible() ? own.get_token() : stop_.get_token();
  try {
    std::thread t([this, done, token, name = std::move(name), fn = std::move(fn)] {
      NameThisThread(name);
      RunGuarded(name, [&] { fn(token); });
      std::lock_guard lock(mu_);
      *done = true;
    });
    tasks_.push_back(Entry{std::move(t), std::move(done), std::move(own)});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void TaskGroup::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::RequestStop() {
  std::lock_guard lock(mu_);
  stop_.request_stop();
  for (auto& e : tasks_)
    if (e.own.stop_possible()) e.own.request_stop();
}

void TaskGroup::Join() {
  std::list<Entry> joining;
  {
    std::lock_guard lock(mu_);
    joining.swap(tasks_);
  }
  std::list<Entry> self;
  for (auto it = joining.begin(); it != joining.end();) {
    auto next = std::next(it);
    if (it->thread.get_id() == std::this_thread::get_id()) self.splice(self.end(), joining, it);
    else it->thread.join();
    it = next;
  }
  if (!self.empty()) {
    std::lock_guard lock(mu_);
    tasks_.splice(tasks_.end(), self);
  }
}

bool TaskGroup::Stopping() const {
  std::lock_guard lock(mu_);
  return stop_.stop_requested();
}

std::size_t TaskGroup::Active() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& e : tasks_) n += *e.done ? 0 : 1;
  return n;
}

TaskGroup& BackgroundTasks() {
  static TaskGroup* group = new TaskGroup();  // never destroyed: tasks may still reach it at exit
  return *group;
}

}  // namespace lumarest::common
