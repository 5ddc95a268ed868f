// Stand-in until hub and relay-host probing lands: special peers are left as they are.
#include "cmd/lumarest/daemon/connection/special-peers.h"
#include "intern/logging/logging.h"

namespace lumarest::daemon::signalling {

bool HandleSpecialPeer(const models::Peer& peer) {
  if (peer.NodeType != "Server" && !peer.RelayHost) return false;
  logging::Debugf("conn", "HandleSpecialPeer {} (not in this build)", peer.Name);
  return true;
}

void RunRetestTask(const std::string&) { logging::Debugf("conn", "RunRetestTask (not in this build)"); }
void ResetPeersBackoff(const std::string&) { logging::Debugf("conn", "ResetPeersBackoff (not in this build)"); }

}  // namespace lumarest::daemon::signalling
