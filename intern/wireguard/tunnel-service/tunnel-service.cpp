#include "intern/wireguard/tunnel-service/tunnel-service.h"

#include <memory>
#include <thread>

#include "intern/common/task.h"
#include "intern/logging/logging.h"

namespace lumarest::tunnelservice {

void ControlQueue::Push(const ControlRequest& r) {
  {
    std::lock_guard lock(mu_);
    events_.emplace_back(r);
  }
  cv_.notify_all();
}

void ControlQueue::Complete() {
  {
    std::lock_guard lock(mu_);
    events_.emplace_back(Completed{});
  }
  cv_.notify_all();
}

ControlQueue::Event ControlQueue::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !events_.empty(); });
  Event e = events_.front();
  events_.pop_front();
  return e;
}

bool IsTunnelServiceArgs(const std::vector<std::string>& args) { return args.size() == 2 && args[0] == "/service"; }

std::string ServiceName(const std::string& tunnelName) { return "WireGuardTunnel$" + tunnelName; }

std::pair<bool, std::uint32_t> Execute([[maybe_unused]] const std::string& tunnelName, std::shared_ptr<ControlQueue> queue,
                                       StatusReporter& reporter,
                                       std::function<void()> runTunnel) {
  reporter.Report({State::kStartPending, false});
  // The library task shares the queue: after a stop it may still complete it.
  // Owned by the process's group: the caller ends the tunnel after a stop, and the exit joins it.
  common::BackgroundTasks().Start("runTunnelDLL", [queue, runTunnel = std::move(runTunnel)](std::stop_token) {
    common::RunGuarded("runTunnelDLL", [&] { runTunnel(); });
    queue->Complete();
  });
  reporter.Report({State::kRunning, true});
  while (true) {
    auto ev = queue->Wait();
    if (std::holds_alternative<ControlQueue::Completed>(ev)) {
      reporter.Report({State::kStopped, false});
      break;
    }
    const auto& req = std::get<ControlRequest>(ev);
    if (req.cmd == kControlInterrogate) {
      reporter.Report(req.current);
    } else if (req.cmd == kControlStop || req.cmd == kControlShutdown) {
      reporter.Report({State::kStopPending, false});
      reporter.Report({State::kStopped, false});
      break;
    } else {
      logging::Errorf("wireguard", "unexpected control request #{}", req.cmd);
    }
  }
  return {false, 0};
}

}  // namespace lumarest::tunnelservice
