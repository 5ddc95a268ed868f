#pragma once
// The decisions inside WGRoutesUpdate, for tests.
#include <set>
#include <string>
#include <vector>

#include "intern/models/config.h"

namespace lumarest::wireguard {

// The destinations on the tunnel interface that the configuration copy, the interface's own address
// and the device's peers claim.
std::set<std::string> tunnelRouteKeepSet(const models::Config& copy, const std::string& ifname);
// The listed routes to delete, in order; the overlay network and a default route are never among them.
std::vector<std::string> staleTunnelRoutes(const std::string& ifname, const std::vector<std::string>& listed,
                                           const std::string& network, const std::set<std::string>& keep);

}  // namespace lumarest::wireguard
