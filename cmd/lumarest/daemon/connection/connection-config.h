#pragma once
// What each connection state of a peer means for WireGuard: the endpoint recorded for it and the
// networks the tunnel routes to it; and the configurator that applies that.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "intern/common/result.h"
#include "intern/models/config.h"
#include "intern/models/peer-state.h"
#include "intern/wireguard/ipnet.h"

namespace lumarest::daemon::connection {

// Empty: a text that is no network.
using Network = std::optional<wireguard::IPNet>;

inline constexpr int kDefaultWireGuardPort = 51820;

// "10.1.2.3/24" -> 10.1.2.0/24; "fd00::1" -> fd00::1/128; "10.1.2.3" -> /32; else empty.
Network ParseIPNet(const std::string& text);

struct PeerConfig {
  std::string endpoint;  // empty: none
  std::vector<Network> allowed;
};

PeerConfig GetConnectionConfig(const models::Peer& peer, models::ConnectionState state,
                               const std::vector<std::string>& routeIPs);
PeerConfig GetRelayHostConfig(const models::Peer& peer, const std::string& network,
                              const std::vector<std::string>& routeIPs);
// The allowed networks of GetConnectionConfig without empty entries and repeats.
std::vector<wireguard::IPNet> wantedAllowedIPs(const models::Peer& peer, models::ConnectionState state,
                                               const std::vector<std::string>& routeIPs);

// "a/32, b/24" form used in traces.
std::string JoinNets(const std::vector<wireguard::IPNet>& nets);

class WireGuardConfigurator {
 public:
  struct Deps {
    // The device's allowed networks of one peer; default: the WireGuard component's.
    std::function<common::Status(const std::string& ifname, const std::string& publicKey,
                                 const std::vector<wireguard::IPNet>& nets)>
        setAllowedIPs;
    // The live record's endpoint of one peer; default: the configuration manager's.
    std::function<void(const std::string& publicKey, const std::string& endpoint)> setPeerEndpoint;
    // The shared configuration record; default: the configuration manager's.
    std::function<std::shared_ptr<const models::Config>()> configSnapshot;
    // The route addresses of a network-gateway relay host.
    std::function<std::vector<std::string>(const models::Peer&)> relayHostRouteIPs;
    // Whether a relay host is marked down; default: the peer-state store's marks.
    std::function<bool(const std::string& nodeID)> relayDown;
  };

  // The current WireGuard interface name.
  WireGuardConfigurator();
  WireGuardConfigurator(std::string interfaceName, Deps deps);

  common::Status ApplyConfiguration(const models::Peer& peer, const std::string& endpoint,
                                    const std::vector<Network>& allowed);
  common::Status SetEndpoint(const std::string& publicKey, const std::string& endpoint);
  common::Status SetAllowedIPs(const std::string& publicKey, const std::vector<Network>& allowed);
  common::Status ApplyState(const models::Peer& peer, models::ConnectionState state,
                            const std::vector<std::string>& routeIPs);

  const std::string& InterfaceName() const { return interfaceName_; }

 private:
  std::string interfaceName_;
  Deps deps_;
};

}  // namespace lumarest::daemon::connection
