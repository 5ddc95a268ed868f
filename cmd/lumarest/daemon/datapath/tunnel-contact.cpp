// Kept apart from the responder, which needs nothing of the stores.
#include "cmd/lumarest/daemon/datapath/tunnel-id.h"

namespace lumarest::daemon::datapath {

void NoteTunnelContact(models::PeerStateManager& states, const std::string& nodeID, models::Time now) {
  if (!states.GetPeerState(nodeID).second) return;
  states.ModifyPeerState(nodeID, [now](models::PeerState& st, bool) { st.LastContact = now; });
}

}  // namespace lumarest::daemon::datapath
