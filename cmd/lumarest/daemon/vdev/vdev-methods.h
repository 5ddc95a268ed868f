#pragma once
// The virtual-device requests of the agent pipe: "Daemon.VDevAdd", "Daemon.VDevList",
// "Daemon.VDevRemove" (open to local callers: the desktop and the command line call them
// unelevated) and "Daemon.VDevUpdate" (elevated callers only; nothing calls it). A request replies
// once the store is saved; the firewall, the packet gateway, the sync and the release at the
// central service follow on tasks of the room's owner.
//
// What callers send is untrusted: a name must be one DNS label (it becomes the first label of the
// device's DNS name and travels to the central service), and a target a dotted IPv4 address.
#include <string>
#include <string_view>

#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "cmd/lumarest/daemon/vdev/vdev-env.h"
#include "intern/common/result.h"
#include "intern/models/config.h"
#include "intern/models/vdevices.h"

namespace lumarest::daemonvdev {

using rpcclient::Map;

inline constexpr const char* kSilentWarning = "Device does not answer. Check it is on and reachable from this device.";
inline constexpr std::size_t kMaxNameLabel = 63;

common::Result<Map> VDevAdd(const Map& args, const Env& env);
common::Result<Map> VDevList(const Map& args, const Env& env);
common::Result<Map> VDevRemove(const Map& args, const Env& env);
common::Result<Map> VDevUpdate(const Map& args, const Env& env);
// The first device whose name (any letter case), target or overlay address is the key.
common::Result<models::VirtualDevice> RemoveVDev(const std::string& key, const Env& env);

// The device's DNS name: its name, "." and this device's private zone; empty without one.
std::string vdevFQDN(const models::Config& cfg, const std::string& name);
// 1 to 63 of a-z, 0-9 and "-", neither first nor last a "-".
bool IsNameLabel(std::string_view name);

// The four requests and "Daemon.ScanNetwork", whose result becomes the scan cache.
void RegisterVDevMethods(daemonrpc::MethodTable& methods,
                         std::function<void(const std::string& deviceName, const std::string& privateDNS)> forget);

}  // namespace lumarest::daemonvdev
