#pragma once
// Wrappers for the agent's background tasks and its tunnel: one request each through the
// injected client. The agent starts the work and answers at once.
#include <string>

#include "intern/common/result.h"

namespace lumarest::client {

common::Status RunAgentSync();
// filter: comma-separated words matched against peer names and node IDs; empty for all peers.
common::Status RunAgentRetest(const std::string& filter);
// "start" starts the tunnel, any other word stops it; a failure is only logged.
void TunnelControl(const std::string& command);
// The same, for callers that must tell a refused operation from one under way: the agent's error.
common::Status TunnelControlChecked(const std::string& command);
// The automatic-start setting now in force.
common::Result<bool> TunnelAutoStart(bool on);

}  // namespace lumarest::client
