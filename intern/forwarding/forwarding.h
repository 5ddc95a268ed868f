#pragma once
// IPv4 forwarding between the tunnel and the local network: the system-wide router switch, the
// routing service and the per-interface settings. What was there before the first change is kept
// in a state file, so that forwarding ends with the role that needed it.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "intern/common/result.h"
#include "intern/platform/process.h"
#include "intern/platform/registry.h"
#include "intern/platform/service-manager.h"

namespace lumarest::forwarding {

inline constexpr const char* kTcpipParametersKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
inline constexpr const char* kRouterValue = "IPEnableRouter";
inline constexpr const char* kRoutingService = "RemoteAccess";
inline constexpr const char* kStateFileName = "forwarding-state.json";
inline constexpr std::size_t kMaxStateFileBytes = 64 * 1024;

// Runs a tool of the System32 folder ("netsh.exe", "route.exe") with the given options (output
// streams combined, a time-out).
using ToolRunner = std::function<common::Result<platform::ToolResult>(
    const std::string& tool, const std::vector<std::string>& args, const platform::ToolOptions& options)>;

// A tool that hangs must not hold the sync (these run under the all-traffic lock): the limit the
// firewall's netsh runs have.
inline constexpr std::chrono::milliseconds kToolTimeout{30000};

struct Deps {
  ToolRunner run;
  platform::Registry* registry = nullptr;
  std::function<common::Result<std::unique_ptr<platform::ServiceManager>>()> services;
  std::string stateFile;
  std::function<std::string()> tunnelName;
  std::chrono::milliseconds toolTimeout{0};  // zero: kToolTimeout
};
// Members left empty take the host's: the tools, registry and service manager of the system, the
// data folder's state file, the current tunnel interface.
void SetDepsForTest(Deps deps);

// Turns forwarding on (enable) and reports whether the tunnel interface forwards afterwards; with
// enable false it only reports. Errors: the tunnel interface is not listed, or the final check
// could not run netsh.
common::Result<bool> IPForwardingEnable(bool enable);
common::Result<bool> IsIPForwardingEnabled();
common::Status SetIPForwardingRegistry(bool on);
// Starts or stops the routing service. A disabled service is left as it is.
common::Status ForwardingService(bool start);

std::string getDefaultOutboundInterface();
std::string getInterfaceNameByIP(const std::string& ip);
std::string getIdxByName(const std::string& name);
std::map<std::string, std::string> netshListToMap(const std::string& text);

// Called while no role of this device needs forwarding: when forwarding was turned on here, the
// interface forwarding, the router switch and the routing service's start type go back to what
// they were, and the record is removed. Nothing when there is no record.
void EndForwarding();
// Whether a record of the earlier settings exists (forwarding was turned on and not ended).
bool ForwardingRecorded();

}  // namespace lumarest::forwarding
