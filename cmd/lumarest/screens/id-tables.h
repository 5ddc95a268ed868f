#pragma once
// The diagnostic tables of "id", "ida" (identity checks over the tunnel), "idp" (datapath probes)
// and "versions" (every device's program version).
#include <map>
#include <string>
#include <vector>

#include "cmd/lumarest/screens/fetchers.h"
#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/models/app-state.h"
#include "intern/models/config.h"
#include "intern/models/peer-state.h"

namespace lumarest::screens {

std::string RenderID(const IDChecks& checks, const std::string& filter, bool all);
void StatusID(const std::string& filter, bool all);

std::string RenderIDP(const common::Result<ProbeChecks>& checks, const std::string& filter);
void StatusIDP(const std::string& filter);

struct InventoryInputs {
  models::Config cfg;
  std::map<std::string, models::PeerState> states;
  bool tunnelUp = false;  // the agent answered and its tunnel runs
  std::vector<models::Peer> peers;
  common::TimePoint now{};
};
std::string RenderInventory(const InventoryInputs& in, const std::string& filter);
void StatusInventory(const std::string& filter);

}  // namespace lumarest::screens
