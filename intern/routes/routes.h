#pragma once
// The gateway-route records of the configuration: add, remove, drop the orphans, re-resolve names
// (holding addresses a name stopped returning for a day), and the refusals that keep a route from
// cutting this device off its own control plane. Each operation changes the record it is given
// and never saves: the caller holds the configuration lock and saves.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/models/config.h"
#include "pkg/gwroute/gwroute.h"

namespace lumarest::routes {

inline constexpr std::chrono::hours kAddressHold{24};
inline constexpr std::chrono::milliseconds kLookupLimit{3000};

// What the operations ask of the outside; an empty member is the real one.
struct Deps {
  // A destination text to its networks (an IPv4 address as /32, a name by its IPv4 addresses).
  std::function<common::Result<std::vector<std::string>>(std::string_view dest)> Subnets;
  // A host name to its IPv4 addresses, within the limit.
  std::function<common::Result<std::vector<std::string>>(const std::string& host, std::chrono::milliseconds limit)>
      LookupIPv4;
  std::shared_ptr<common::Clock> Clock;
};
void SetDepsForTest(Deps deps);

// The first peer (hubs not searched) named by the text: PrivateDNS, NodeID, the first label of
// PrivateDNS, or Name, ignoring case, peer by peer.
const models::Peer* findPeer(const models::Config& cfg, std::string_view name);

common::Status AddRoute(models::Config& cfg, std::string_view dest, std::string_view gateway);
// The same with the destination's lookup made beforehand (ResolveDest, without any lock held).
using DestNets = common::Result<std::vector<std::string>>;
DestNets ResolveDest(std::string_view dest);
common::Status AddRoute(models::Config& cfg, std::string_view dest, std::string_view gateway, const DestNets& nets);
common::Status RemoveRoute(models::Config& cfg, std::string_view dest);
// "dest (gateway: gw)" per dropped route.
std::vector<std::string> CleanupOrphanedRoutes(models::Config& cfg);
void RefreshRoutes(models::Config& cfg);
// The same in two steps, so that no lock is held while names are looked up: the lookups of the
// name destinations (made on a copy, without the configuration lock), then the refresh of the
// live record with them (a name missing from them keeps its addresses).
using Resolved = std::map<std::string, common::Result<std::vector<std::string>>>;
Resolved ResolveRouteNames(const models::Routes& routes);
void RefreshRoutes(models::Config& cfg, const Resolved& resolved);
common::Status CheckGatewayAllTraffic(bool wasGateway, bool willBeGateway, const models::Routes& before,
                                      const models::Routes& after);

// Refuses networks that cover the mesh network, the configuration server, a hub or a relay host.
common::Status checkControlPlane(const models::Config& cfg, const std::vector<std::string>& nets);

// The claims of the existing routes.
std::vector<gwroute::Claim> Claims(const models::Routes& routes);

}  // namespace lumarest::routes
