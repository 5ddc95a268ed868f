#include "cmd/lumarest/daemon/upkeep/upkeep.h"
#include "intern/forwarding/forwarding.h"
#include "intern/logging/logging.h"

namespace lumarest::daemon::gateway {

void IPForwardingEnable(bool on) {
  auto r = forwarding::IPForwardingEnable(on);
  if (!r.ok()) {
    logging::Debugf("firewall", "IP forwarding: {}", r.error().Message());
    return;
  }
  logging::Debugf("firewall", "IP forwarding on the tunnel interface: {}", *r ? "enabled" : "disabled");
}

}  // namespace lumarest::daemon::gateway
