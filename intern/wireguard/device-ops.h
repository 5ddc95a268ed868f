#pragma once
// The live WireGuard device: the per-sync reconcile with the configuration and the small
// operations other components call between syncs.
//
// Lock order: wgDeviceLock before the peer cache's lock, the peer-state store's lock and the
// relay-down marks' lock. The operations that consult the peer cache do so before taking
// wgDeviceLock, never while holding it; a change they applied is then written into the cache
// under wgDeviceLock (the refresh's own order).
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/models/config.h"
#include "intern/wireguard/device.h"
#include "intern/wireguard/ipnet.h"

namespace lumarest::wireguard {

// Held exclusively by every device change and by the peer cache's refresh; shared by reads.
extern std::shared_mutex wgDeviceLock;

inline constexpr std::chrono::seconds kHubKeepalive{25};
inline constexpr std::chrono::seconds kInactivePeerAge{900};
inline constexpr std::chrono::seconds kEndpointOverwriteAge{90};
inline constexpr std::chrono::seconds kRecentHandshakeAge{180};

// The component's clock (handshake ages, cache freshness); tests install a manual one.
common::Clock& Clock();
void SetClockForTest(std::shared_ptr<common::Clock> clock);

// Makes the device of WgInterface follow the configuration: private key, hubs, peers (allowed
// networks by each peer's connection state), removal of peers it no longer wants. Sends at most
// one change, and none when the device already matches. A stopped tunnel gives kNotExist.
common::Status WGConfigUpdate(const models::Config& cfg);

// Replaces one existing peer's allowed networks; keepalive 25 s, or off when the list is empty.
// A stopped tunnel is no error.
common::Status SetAllowedIPs(const std::string& ifname, const std::string& publicKey, const std::vector<IPNet>& nets);
// Adds networks to one existing peer and switches its keepalive off. A stopped tunnel is no error.
common::Status AddAllowedIPsQuiet(const std::string& ifname, const std::string& publicKey,
                                  const std::vector<IPNet>& nets);

class WgTool {
 public:
  // Sets one peer's endpoint and keepalive, creating the peer (without networks) when absent.
  common::Status PeerUpdate(const std::string& ifname, const models::Peer& peer);
};
std::unique_ptr<WgTool> NewWgTool();
// PeerUpdate on the current interface.
common::Status UpdateSinglePeer(const models::Peer& peer);

// Makes the tunnel interface's IPv4 address the configured SecureIP.
common::Status WGCheckAddress(const models::Config& cfg);
// Sets the listen port from the configuration; without a valid one the device keeps its port.
common::Status WGCheckPort(const models::Config& cfg);
// Sets the listen port (0: the device picks one) and returns the port the device then has.
common::Result<int> SetListenPort(const std::string& ifname, int port);
// The device's listen port, 0 on any failure.
int GetListenPort(const std::string& ifname);
// "<outbound address>:<listen port>".
common::Result<std::string> GetLocalEndpoint(const std::string& ifname);
// Live lookup on the device; "peer not found".
common::Result<DevicePeer> GetPeer(const std::string& ifname, const std::string& publicKey);
// "never", "err", an error's text, or the age in whole seconds ("1m5s").
std::string LastHandshakeAge(const std::string& ifname, const std::string& publicKey);
// Returns at once; a background task sends three one-byte datagrams to <address>:1, 50 ms apart,
// so that WireGuard handshakes with the peer owning that tunnel address.
void NudgeWireGuard(const std::string& tunnelAddress);

// Same networks, compared in CIDR form.
bool ipNetsEqual(const std::vector<IPNet>& a, const std::vector<IPNet>& b);
// Whether a peer change would leave the device peer as it is.
bool peerUnchanged(const DevicePeer& d, const PeerChange& e);
// A duration as whole seconds in hours, minutes and seconds ("0s", "2m5s", "1h0m3s").
std::string FormatSeconds(std::chrono::seconds d);

}  // namespace lumarest::wireguard
