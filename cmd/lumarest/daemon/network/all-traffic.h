#pragma once
// The agent's side of all-traffic mode and the uplink bypass: the process's one instance wired
// into the route operations, the dialers and the proxy control.
#include <functional>
#include <string>
#include <vector>

#include "intern/wireguard/all-traffic.h"

namespace lumarest::daemon::tunnel {

// Clears the wanted state and removes everything the mode installed (start-up, logged out,
// shutdown, reset).
void CleanupBypass();
// The routing watcher, once per process; the hooks run without the watcher's lock.
void WatchRouting(std::function<void()> onTunnelHalvesMissing, std::function<void()> onUplinkChanged);
void SetAllTraffic(bool active, const std::string& wgInterface, const std::vector<std::string>& dns);
// On, off or blocked as the host's route table shows it now.
wireguard::AllTraffic::Mode AllTrafficMode();

}  // namespace lumarest::daemon::tunnel
