#include "cmd/lumarest/handlers/interrupt.h"

#include <thread>

#include "intern/common/task.h"
#include "intern/platform/service-manager.h"

namespace lumarest::handlers {

void RunUntilInterrupted(const std::function<void(std::stop_token)>& work) {
  // On the heap: MinGW's g++ 12 takes a local stop_source's constructor for a read of it.
  auto stop = std::make_shared<std::stop_source>();
  // Listening before the work starts, so that an early Ctrl+C is not lost.
  auto listener = std::make_shared<platform::InterruptListener>();
  std::jthread watcher = common::StartTask("interrupt watch", [listener, stop](std::stop_token own) {
    if (listener->Wait(own)) stop->request_stop();
  });
  work(stop->get_token());
  watcher.request_stop();
  watcher.join();
}

}  // namespace lumarest::handlers
