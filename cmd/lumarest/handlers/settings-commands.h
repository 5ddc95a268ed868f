#pragma once
// Single settings of this device shown and changed: gateway role, cloaking, configuration
// server, MTU, listen port, TLS fallback, the legacy switches; the proxy, ports and settings
// views; and the EdgeNode-only commands this build refuses.
#include <string>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::handlers {

using Words = std::vector<std::string>;

common::Status HandleGateway(const Words& args);
common::Status HandleCloak(const Words& args);
common::Status HandleProxy(const Words& args);
common::Status HandleConfig(const Words& args);
common::Status HandleConfigServer(const Words& args);
common::Status HandleLegacyFirewall(const Words& args);
common::Status HandleLegacyWireGuard(const Words& args);
// uiport and netconfig.
common::Status HandleEdgeNodeOnly(const Words& args);
common::Status HandleMTU(const Words& args);
common::Status HandleWGPort(const Words& args);
common::Status HandlePorts(const Words& args);
common::Status HandleTLS(const Words& args);

std::string PortsHelpText();
std::string TLSUsageText();

}  // namespace lumarest::handlers
