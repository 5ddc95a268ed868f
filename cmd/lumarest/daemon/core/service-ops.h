#pragma once
// Operations on Windows services by name, and the agent's two sync operations: the interface
// the WireGuard tunnel component receives to manage another service without the agent core.
#include <functional>
#include <memory>
#include <string>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/platform/service-manager.h"

namespace lumarest::daemon {

// The service control manager's state number to its text; "" outside 1..7.
std::string ServiceStateName(int state);

inline constexpr std::chrono::seconds kServiceStateWait{15};
inline constexpr std::chrono::milliseconds kServiceStatePoll{300};

class DaemonInterface {
 public:
  virtual ~DaemonInterface() = default;
  virtual common::Status ConfigDownload() = 0;
  virtual common::Status ControlService(const std::string& name, int control, int state) = 0;
  virtual common::Status InstallService(const std::string& name, const std::string& displayName,
                                        const std::string& description, const std::string& executable) = 0;
  virtual common::Result<std::string> QueryService(const std::string& name) = 0;
  virtual common::Status RemoveService(const std::string& name) = 0;
  virtual void RunSyncTask() = 0;
  virtual common::Result<std::string> StartService(const std::string& name) = 0;
  virtual common::Result<std::string> StopService(const std::string& name) = 0;
  virtual common::Status WaitForServiceState(const std::string& name, int state) = 0;
};

using ConnectFunc = std::function<common::Result<std::unique_ptr<platform::ServiceManager>>()>;

class Daemon final : public DaemonInterface {
 public:
  // Tests pass a manual clock and a fake service manager.
  explicit Daemon(std::shared_ptr<common::Clock> clock = common::RealClock(), ConnectFunc connect = nullptr);

  common::Status ConfigDownload() override;
  common::Status ControlService(const std::string& name, int control, int state) override;
  common::Status InstallService(const std::string& name, const std::string& displayName,
                                const std::string& description, const std::string& executable) override;
  common::Result<std::string> QueryService(const std::string& name) override;
  common::Status RemoveService(const std::string& name) override;
  void RunSyncTask() override;
  common::Result<std::string> StartService(const std::string& name) override;
  common::Result<std::string> StopService(const std::string& name) override;
  common::Status WaitForServiceState(const std::string& name, int state) override;

 private:
  // Polls until the service reaches state or the 15 s pass; current is the last known state.
  common::Status WaitFor(platform::Service& svc, int current, int state, const std::string& timeoutText);

  std::shared_ptr<common::Clock> clock_;
  ConnectFunc connect_;
};

// This program's own executable.
common::Result<std::string> ExePath();

}  // namespace lumarest::daemon
