#pragma once
// The host process of a WireGuard tunnel service ("/service NAME").
#include <string>
#include <vector>

namespace lumarest::tunnelhost {

// Runs the role when the arguments (without the program name) are exactly "/service" and a name;
// true when it ran.
bool HandleIfTunnelService(const std::vector<std::string>& args);

}  // namespace lumarest::tunnelhost
