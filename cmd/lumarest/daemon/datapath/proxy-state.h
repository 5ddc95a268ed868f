#pragma once
// proxy-state.json: the proxy's registered entries (remote address -> loopback port, GUID, name,
// cloak flag), saved so that a new proxy gives its peers the loopback ports of the previous one
// and WireGuard's peer endpoints stay valid across a restart. Callers hold proxyMu.
#include "intern/models/config.h"
#include "pkg/connproxy/proxy.h"

namespace lumarest::daemon::datapath {

// Writes the file from the proxy's registered entries; a proxy without any leaves the file alone.
void SaveProxyStateOf(const connproxy::Proxy& proxy, const models::Config& cfg);
// Loads the file's hints into a freshly started proxy; a corrupt or stale file is deleted.
void RestoreProxyStateInto(connproxy::Proxy& proxy, const models::Config& cfg);

}  // namespace lumarest::daemon::datapath
