#pragma once
// The WireGuard configuration file the tunnel service runs from (lwg0.conf in the data folder):
// private key, listen port, MTU and the first hub. Everything else is set on the live device.
#include <cstdint>
#include <string>

#include "intern/common/result.h"
#include "intern/models/config.h"

namespace lumarest::wireguard {

// The configured MTU when it lies in 1280..1420, else 1280.
int EffectiveTunnelMTU(std::int64_t mtu);
// Info line on the MTU that goes into the file.
void logTunnelMTU(int mtu);
// The file's text. "no server configuration available" without a hub; kInvalid when a value would
// break the file's line structure (a line feed, carriage return or "=" inside it).
common::Result<std::string> RenderWGConfig(const models::Config& cfg);
// Builds the text and writes config::Dirs().wgConfigFile (readable by the agent alone).
common::Status buildWGConfigFileWindows(const models::Config& cfg);

}  // namespace lumarest::wireguard
