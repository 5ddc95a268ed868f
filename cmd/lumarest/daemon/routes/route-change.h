#pragma once
// A change of the routes through one gateway peer, made live: the peer's allowed networks on the
// device and the system routes towards its overlay address. Callers hold the all-traffic lock and
// save the configuration themselves.
#include <functional>
#include <string>
#include <vector>

#include "intern/common/result.h"
#include "intern/models/config.h"
#include "intern/wireguard/ipnet.h"

namespace lumarest::daemonroutes {

// The list with the network appended unless one with the same CIDR text is in it.
std::vector<wireguard::IPNet> AppendUniqueIPNet(std::vector<wireguard::IPNet> list, const wireguard::IPNet& net);

// cfg holds the new route list already; its gateway peer's AllowedIPs is updated on success.
common::Status ApplyRouteChange(models::Config& cfg, const std::string& gateway, const std::vector<std::string>& added,
                                const std::vector<std::string>& removed);

// Where the change goes after the device and the route table; empty members: the agent's own.
struct RouteChangeHooks {
  std::function<void(const models::Config&)> UpdateIPv6Blocks;
};
void SetRouteChangeHooks(RouteChangeHooks hooks);

}  // namespace lumarest::daemonroutes
