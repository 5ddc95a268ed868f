#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "intern/common/stop-wait.h"
#include "intern/platform/registry.h"
#include "intern/platform/service-manager-internal.h"
#include "intern/platform/service-manager.h"

namespace lumarest::platform {

namespace {
constexpr const char* kEventLogKey = R"(SYSTEM\CurrentControlSet\Services\EventLog\Application\)";
// EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE
constexpr std::uint32_t kEventTypes = 0x1 | 0x2 | 0x4;
}  // namespace

common::Status InstallEventLogSource(const std::string& name, const std::string& messageFile) {
  auto key = SystemRegistry().CreateKey(RegHive::kLocalMachine, kEventLogKey + name, kRegAll);
  if (!key) return key.error();
  RegValue file{.type = RegType::kExpandSz, .text = messageFile};
  if (auto st = (*key)->SetValue("EventMessageFile", file); !st.ok()) return st;
  RegValue types{.type = RegType::kDword, .dword = kEventTypes};
  return (*key)->SetValue("TypesSupported", types);
}

common::Status RemoveEventLogSource(const std::string& name) {
  return SystemRegistry().DeleteKey(RegHive::kLocalMachine, kEventLogKey + name);
}

struct InterruptListener::State {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::string> pending;
};

namespace {
struct Hub {
  std::mutex mu;
  std::vector<std::weak_ptr<InterruptListener::State>> listeners;
  std::once_flag installed;
};
Hub& TheHub() {
  static Hub* hub = new Hub();  // reached from the signal thread until the process ends
  return *hub;
}
}  // namespace

namespace internal {
void DeliverInterrupt(const std::string& name) {
  std::vector<std::shared_ptr<InterruptListener::State>> live;
  {
    std::lock_guard lock(TheHub().mu);
    auto& ls = TheHub().listeners;
    ls.erase(std::remove_if(ls.begin(), ls.end(), [](const auto& w) { return w.expired(); }), ls.end());
    for (auto& w : ls)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) {
    std::lock_guard lock(s->mu);
    s->pending.push_back(name);
    s->cv.notify_all();
  }
}
}  // namespace internal

InterruptListener::InterruptListener() : state_(std::make_shared<State>()) {
  std::call_once(TheHub().installed, [] { internal::InstallInterruptSource(); });
  std::lock_guard lock(TheHub().mu);
  TheHub().listeners.push_back(state_);
}

InterruptListener::~InterruptListener() = default;

std::optional<std::string> InterruptListener::Wait(std::stop_token stop) {
  std::unique_lock lock(state_->mu);
  common::StoppableWait(state_->cv, lock, stop, [&] { return !state_->pending.empty(); });
  if (state_->pending.empty()) return std::nullopt;
  std::string name = std::move(state_->pending.front());
  state_->pending.pop_front();
  return name;
}

void RaiseInterruptForTest(const std::string& name) { internal::DeliverInterrupt(name); }

}  // namespace lumarest::platform
