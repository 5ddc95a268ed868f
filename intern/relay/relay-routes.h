#pragma once
// The system routes of the gateway routes in force: installed towards each gateway peer's overlay
// address after a sync, and those of routes no longer in force removed at shutdown. No state of
// its own; the callers serialise (the agent's all-traffic lock).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/result.h"
#include "intern/models/config.h"

namespace lumarest::relay {

// The route table as this component uses it; an empty member is the real one (the tunnel's route
// operations; the two all-traffic hooks do nothing until the agent sets them).
struct RouteOps {
  std::function<bool(const std::string& ifname, const std::string& dest)> Exists;
  std::function<common::Status(const std::string& ifname, const std::string& dest, const std::string& via)> AddVia;
  std::function<void(const std::string& ifname, const std::string& dest)> Delete;
  std::function<void(const std::string& network)> SetMeshNetwork;
  std::function<void()> CleanupBypass;
  std::function<std::string()> Interface;
  // All-traffic ("0.0.0.0/0": the two half-space routes on the tunnel). Apply and Remove install
  // and delete the halves, IsOn tells whether both are there, Report hands the mode's state (on
  // or off, interface, DNS servers) to the all-traffic component.
  struct AllTrafficOps {
    std::function<void(const std::string& ifname, const std::string& via)> Apply;
    std::function<void(const std::string& ifname)> Remove;
    std::function<bool(const std::string& ifname)> IsOn;
    std::function<void(bool on, const std::string& ifname, const std::vector<std::string>& dns)> Report;
  } AllTraffic;
};
// Start-up sets the hooks; tests replace any member.
void SetRouteOps(RouteOps ops);
// The current operations with every empty member filled in.
RouteOps CurrentRouteOps();

// The route operations with the whole IPv4 space sent to the all-traffic operations.
bool RouteExists(const RouteOps& ops, const std::string& ifname, const std::string& dest);
common::Status RouteAddVia(const RouteOps& ops, const std::string& ifname, const std::string& dest,
                           const std::string& via);
void RouteDelete(const RouteOps& ops, const std::string& ifname, const std::string& dest);

// The SecureIP of the peer the gateway text names (peer matching of the route records); empty
// when none does.
std::string findGatewaySecureIP(const models::Config& cfg, std::string_view gateway);

void UpdateRelayRoutes(const models::Config& cfg);
void CleanupRoutes(const models::Config& cfg);

}  // namespace lumarest::relay
