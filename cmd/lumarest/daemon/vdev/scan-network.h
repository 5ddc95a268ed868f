#pragma once
// "Daemon.ScanNetwork": a LAN scan of one of this computer's networks. Open to local callers (the
// desktop and the command line call it unelevated), so any other network is refused rather than
// swept on their behalf.
#include <functional>
#include <string>
#include <vector>

#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "intern/discovery/scan.h"
#include "intern/platform/adapters.h"

namespace lumarest::daemonvdev {

using ScanFn = std::function<common::Result<discovery::ScanResult>(const std::string& subnet)>;
using AdaptersFn = std::function<common::Result<std::vector<platform::Adapter>>()>;
// Keeps the found devices for later adds by address or name.
using SaveScanFn = std::function<void(const std::string& subnet, const std::vector<rpcclient::Map>& devices)>;

rpcclient::Map ScanNetworkReply(const rpcclient::Map& args, const ScanFn& scan, const AdaptersFn& adapters,
                                const SaveScanFn& save);

// On a table, scanning with this host's senders.
void RegisterScanNetwork(daemonrpc::MethodTable& methods, SaveScanFn save);

}  // namespace lumarest::daemonvdev
