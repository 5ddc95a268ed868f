#pragma once
// This device's settings that the server also keeps (cloaking, the network-gateway role, the
// access list and its switch), with the forced relay retest, the access-control query and the
// two legacy switches. A setter stores, saves and enters the change under ConfigLock and lets
// go of it; the post to the server and the local reconcile run on owned tasks after the reply.
#include <functional>

#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "intern/common/task.h"

namespace lumarest::daemon {

// The most entries a requested access list may hold.
inline constexpr std::size_t kMaxACLEntries = 1024;

struct DeviceSettingsDeps {
  std::function<void()> reconcileLocal;  // upkeep::ReconcileLocal when empty
  std::function<void()> triggerSync;     // TriggerSync when empty
  common::TaskGroup* tasks = nullptr;    // the process's background group when null
};

// "Daemon.SetCloak", "SetGateway", "SetACL", "SetAccessControl", "GetAccessControl",
// "ForceRelayRetest", "SetLegacyFirewall" and "SetLegacyWireGuard".
void RegisterDeviceSettingsMethods(daemonrpc::MethodTable& methods, DeviceSettingsDeps deps = {});

}  // namespace lumarest::daemon
