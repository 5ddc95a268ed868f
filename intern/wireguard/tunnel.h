#pragma once
// The tunnel's life cycle through WireGuard for Windows: wireguard.exe installs a tunnel service
// that runs from lwg0.conf; sc.exe, netsh.exe and PowerShell set its start type, MTU and NetBIOS.
// The device answering the device-control client is the one source of truth for "running".
//
// Callers: the sync starts the tunnel when it is wanted and not running (and stops it when the
// device is no longer authenticated), the service shutdown stops it, the local reconcile reads and
// sets the MTU, the control requests start, stop and query it.
#include <chrono>
#include <cstdint>
#include <string>

#include "intern/common/result.h"
#include "intern/models/app-state.h"
#include "intern/models/config-manager.h"

namespace lumarest::wireguard {

// The service-manager operations this component needs, implemented by the agent's Daemon.
// States are the service manager's numbers; QueryService answers their names ("Stopped",
// "Running", ...) or an empty text with an error for a service that does not exist.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual common::Result<std::string> QueryService(const std::string& name) = 0;
  virtual common::Status ControlService(const std::string& name, std::uint32_t control, std::uint32_t state) = 0;
  virtual common::Status RemoveService(const std::string& name) = 0;
};

// Handed over once by the entry point. Without them the process-wide managers are used and the
// "WireGuardManager" service is left alone.
void InjectDeps(models::ConfigManager* cfg, models::AppStateManager* app, ServiceControl* services);
// The configuration manager handed over, else the process-wide one.
models::ConfigManager& InjectedConfigManager();

// The waits of the start; tests shorten them.
struct TunnelTimings {
  std::chrono::milliseconds leftoverServiceWait{15000};
  std::chrono::milliseconds runningWait{5000};
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds netbiosDelay{2000};
};
void SetTimingsForTest(const TunnelTimings& t);

// "WireGuardTunnel$" + interface name.
std::string TunnelServiceName(const std::string& ifname);

// Installs the tunnel service when the device does not answer, sets the address and NetBIOS, and
// ends with the app-state tunnel word. Fails when the install failed or the device does not
// answer afterwards, so that nothing goes on to configure a device that is not there.
common::Status WireguardTunnelStart();
// Marks every configured peer's WireGuard path down, saves, and uninstalls the tunnel service;
// nothing happens while the device does not answer. Always succeeds.
common::Status WireguardTunnelStop();
// Whether the device of WgInterface can be read.
bool GetTunnelState();
// "Running" or "Stopped".
std::string GetTunnelStatus();

common::Status WgInterfaceUp(const std::string& ifname);
void WgInterfaceDown(const std::string& ifname);
// netsh lists the interface (a line that begins with "Interface " and the name).
bool WgInterfaceAvailable(const std::string& ifname);
// sc.exe knows the service (false only for a failed query naming 1060).
bool tunnelServiceExists(const std::string& serviceName);
// Stops and removes a "WireGuardManager" service that is not stopped.
void WireguardManagerRemove();

// netsh: the interface's IPv4 MTU, persistently.
common::Status SetInterfaceMTU(const std::string& ifname, int mtu);
// The live IPv4 link MTU from netsh, 0 when unknown.
int LiveInterfaceMTU(const std::string& ifname);
int parseNetshLinkMTU(const std::string& netshOutput);
// Waits, then switches NetBIOS off on the WireGuard adapter through PowerShell/WMI.
common::Status DisableNetBIOSOnInterface(const std::string& ifname);
// Judges the NetBIOS script's run: runError is empty when it started and exited 0.
common::Status JudgeNetBIOSOutcome(const std::string& ifname, const std::string& runError, const std::string& output);

}  // namespace lumarest::wireguard
