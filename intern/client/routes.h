#pragma once
// The route operations of the command line and the desktop program: each checks what it can
// against this process's copy of config.json, sends the route requests to the agent, and prints
// its outcome. On failure nothing is printed; the caller shows the error.
#include <ostream>
#include <string>
#include <vector>

#include "intern/common/result.h"
#include "intern/models/config.h"
#include "intern/rpcclient/client.h"

namespace lumarest::client {

// Where the wrappers send their requests and write their lines.
struct RouteSession {
  rpcclient::ClientInterface& rpc;
  std::ostream& out;
};

// The node IDs of the peers that offer themselves as network gateways, in list order.
std::vector<std::string> AvailableGateways(const models::Config& cfg);
// The name is the node ID, its first labels (before a "."), or the node ID with more labels.
bool GatewayNameMatches(const std::string& name, const std::string& nodeID);

common::Status UpdateRoutesOnAgent(const RouteSession& s, bool enabled, const std::string& gateway,
                                   std::vector<models::Route> list);
common::Status AddRoute(const RouteSession& s, const std::string& dest, const std::string& gateway);
common::Status RemoveRoute(const RouteSession& s, const std::string& dest);
common::Status ClearRoutes(const RouteSession& s);
common::Status ShowRouteGateway(const RouteSession& s);
common::Status ListAvailableGateways(const RouteSession& s);
common::Status SetRouteGateway(const RouteSession& s, const std::string& name);
common::Status ListRoutes(const RouteSession& s);
common::Status EnableRoutes(const RouteSession& s, bool on);
common::Status EnableRoute(const RouteSession& s, const std::string& dest);
common::Status DisableRoute(const RouteSession& s, const std::string& dest);
common::Status PauseAllTraffic(const RouteSession& s);

}  // namespace lumarest::client
