#pragma once
// The configuration download as the agent runs it: with the server's commands, the error reply,
// the configuration-server check and the pending field updates plugged in.
#include "cmd/lumarest/daemon/download/config-download.h"

namespace lumarest::daemon {

// The outbound address as text ("" without one), and the LAN endpoint the agent reports: that address
// with the proxy's public port while a proxy runs, else the WireGuard device's own local endpoint.
std::string OutboundAddressText();
std::string AgentLocalEndpoint();

// Fills the account hooks that base leaves empty.
DownloadDeps AccountDownloadDeps(DownloadDeps base);
// One download; when the server moved the device into a new identity, cleans the data folder and
// reconnects the signal channel once ConfigLock is released.
common::Status RunAccountDownload(DownloadDeps base = {});

}  // namespace lumarest::daemon
