#pragma once
// The tunnel device as the status views read it: through the WireGuard component's
// device-control client and peer cache, turned into the forms the replies carry. Keys leave as
// standard base64; private and preshared keys never leave at all.
#include <map>
#include <string>
#include <vector>

#include "intern/client/views.h"
#include "intern/common/result.h"
#include "intern/wireguard/device.h"

namespace lumarest::daemonmethods {

// The implementation kind of this platform's devices, as the device-control client names it.
std::string DeviceKind();

// The reply form of one device peer, without its preshared key.
client::DevicePeer PeerView(const wireguard::DevicePeer& p);

// One device by name, read through a client opened for this call.
common::Result<wireguard::Device> ReadDevice(const std::string& name);
// Every WireGuard device of the host, in the order the client lists them. A device that goes
// away between the listing and its read is left out.
common::Result<std::vector<wireguard::Device>> ListDevices();
// The peer cache of the current interface, refreshed from the device first.
client::DevicePeers CachedDevicePeers();
// wg is keyed by the text of each peer's public key, as the peer cache is.
client::DevicePeers DevicePeerViews(const std::map<std::string, wireguard::DevicePeer>& wg);

}  // namespace lumarest::daemonmethods
