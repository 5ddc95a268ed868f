#pragma once
// The host process of a WireGuard tunnel service: registered as "WireGuardTunnel$<name>" with the
// service dispatcher, it runs the tunnel library on the agent's WireGuard configuration file until
// a stop or shutdown control arrives or the library returns.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::tunnelservice {

enum class State { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };

struct ServiceStatus {
  State state = State::kStopped;
  bool acceptsStopAndShutdown = false;
  bool operator==(const ServiceStatus&) const = default;
};

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;

struct ControlRequest {
  std::uint32_t cmd = 0;
  ServiceStatus current;  // what the dispatcher last reported, for interrogate
};

// Where the service reports its states: the dispatcher, or a recorder in tests.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual void Report(const ServiceStatus& status) = 0;
};

// Control requests from the dispatcher and the library's completion, in arrival order.
class ControlQueue {
 public:
  struct Completed {};
  using Event = std::variant<ControlRequest, Completed>;

  void Push(const ControlRequest& r);
  void Complete();
  Event Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
};

// The service's control loop. runTunnel runs on a task of its own and completes the queue when it
// returns; it is not told to stop. Returns (service-specific flag, exit code), always (false, 0).
std::pair<bool, std::uint32_t> Execute([[maybe_unused]] const std::string& tunnelName, std::shared_ptr<ControlQueue> queue,
                                       StatusReporter& reporter,
                                       std::function<void()> runTunnel);

// The role's arguments (without the program name): exactly "/service" (case-sensitive) and a name.
bool IsTunnelServiceArgs(const std::vector<std::string>& args);

// "WireGuardTunnel$" + name.
std::string ServiceName(const std::string& tunnelName);

// Hands the service to the platform's dispatcher and returns when the service has stopped. A
// process the service manager did not start ends with "Service run error: %v" and status 1.
void runTunnelService(const std::string& tunnelName);

// Loads the tunnel library and runs the tunnel on the WireGuard configuration file, returning when
// the tunnel has ended. Linux: a stand-in that runs wireguard-go with that file.
void runTunnelDLL(const std::string& tunnelName);

#ifndef _WIN32
// The Linux stand-in hands the device its key through a file: a new one in dir with a random
// name, created exclusively (never an existing file or link) with mode 0600 before the content.
// Returns its path; the caller removes it.
common::Result<std::string> WritePrivateTempFile(const std::string& dir, const std::string& stem,
                                                 const std::string& content);
#endif

}  // namespace lumarest::tunnelservice
