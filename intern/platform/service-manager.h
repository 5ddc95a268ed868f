#pragma once
// The service control manager: services by name, the event-log source of a service, running
// this process as a service, and the console's interrupt and termination requests.
// Linux: the simulated service table of the test host ($WINSIM_ROOT/state/services.json), the
// same one the sc.exe shim reads; a service it starts carries LUMAREST_SCM_SERVICE=<name>.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "intern/common/result.h"

namespace lumarest::platform {

// The service control manager's state numbers.
enum ServiceState : int {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServiceContinuePending = 5,
  kServicePausePending = 6,
  kServicePaused = 7,
};

inline constexpr int kServiceControlStop = 1;

// How the service control manager starts a service (its own numbers).
enum class ServiceStartType : int {
  kBoot = 0,
  kSystem = 1,
  kAuto = 2,
  kDemand = 3,
  kDisabled = 4,
};

struct ServiceConfig {
  std::string name;
  std::string displayName;
  std::string description;
  std::string executable;  // started with no arguments
  bool autoStart = true;
  // Recovery: restart this long after a failure; the failure count resets after resetPeriod.
  std::chrono::milliseconds restartDelay{0};
  std::chrono::seconds resetPeriod{0};
};

// One opened service; the handle is closed by the destructor.
class Service {
 public:
  virtual ~Service() = default;
  virtual common::Result<int> Query() = 0;
  virtual common::Status Start() = 0;
  // The state the service reported in answer to the control.
  virtual common::Result<int> Control(int control) = 0;
  virtual common::Status Delete() = 0;
  // The start type of the service's configuration; fakes that do not keep one refuse.
  virtual common::Result<ServiceStartType> StartType() { return common::Error("start type not supported"); }
  virtual common::Status SetStartType(ServiceStartType) { return common::Error("start type not supported"); }
};

// A connection to the service control manager; closed by the destructor.
// Errors: a missing service kNotExist, an existing one on create kExists, no rights kDenied.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual common::Result<std::unique_ptr<Service>> Open(const std::string& name) = 0;
  virtual common::Result<std::unique_ptr<Service>> Create(const ServiceConfig& config) = 0;
};

common::Result<std::unique_ptr<ServiceManager>> ConnectServiceManager();

// The event-log source of a service, in the Application log, for error, warning and
// information events.
common::Status InstallEventLogSource(const std::string& name, const std::string& messageFile);
common::Status RemoveEventLogSource(const std::string& name);

// What the service dispatcher calls: start must return promptly; stop runs the shutdown.
struct ServiceHandler {
  std::function<common::Status()> start;
  std::function<void()> stop;
};

// Runs this process as the named service until it is told to stop (Windows: under the service
// dispatcher, which reports start-pending, running and stop-pending; Linux: a termination
// request is the stop control). The error of start ends the run.
common::Status RunAsService(const std::string& name, const ServiceHandler& handler);
// Whether the service manager started this process, as its dispatcher answers (Windows: the
// dispatcher is connected here and waits for RunAsService; a failure to connect with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT means "not a service"). Later calls answer the same.
// Afterwards StartedByServiceManager gives this answer too. Linux: StartedByServiceManager's.
common::Result<bool> ConnectToServiceManager(const std::string& name);

// Interrupt (Ctrl+C, Ctrl+Break) and termination requests (console closed, log-off, shutdown;
// SIGTERM on Linux), delivered to every listener that exists when they arrive.
class InterruptListener {
 public:
  InterruptListener();
  ~InterruptListener();
  InterruptListener(const InterruptListener&) = delete;
  InterruptListener& operator=(const InterruptListener&) = delete;
  // The request's name ("interrupt", "terminated"), or none when stop was requested first.
  std::optional<std::string> Wait(std::stop_token stop = {});

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Tests: delivers a request as if the system had sent it.
void RaiseInterruptForTest(const std::string& name);

}  // namespace lumarest::platform
