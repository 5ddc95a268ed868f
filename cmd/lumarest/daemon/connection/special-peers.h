#pragma once
// Hubs ("Server" peers) and relay hosts are probed, not tested: alive or not, and the allowed
// addresses that follow from it. Also the on-demand retest and the resets around it.
#include <map>
#include <string>

#include "intern/models/config.h"
#include "intern/models/test-mode.h"

namespace lumarest::daemon::signalling {

// False for a peer that is neither a relay host nor a "Server", and when applying its settings fails.
bool HandleSpecialPeer(const models::Peer& peer);

// Back-off reset, port-roll reset and a test of every peer matching the filter ("" = all).
void RunRetestTask(const std::string& filter);
void ResetPeersBackoff(const std::string& filter);

}  // namespace lumarest::daemon::signalling
