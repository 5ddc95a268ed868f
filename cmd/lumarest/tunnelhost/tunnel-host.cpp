#include "cmd/lumarest/tunnelhost/tunnel-host.h"

#include "intern/logging/logging.h"

namespace lumarest::tunnelhost {

namespace {
// The service dispatcher and the tunnel library arrive with the tunnel issue; a process that asks
// for this role meanwhile ends as a dispatcher failure would.
[[noreturn]] void runTunnelService(const std::string& /*name*/) {
  logging::Fatal("wireguard", "Service run error: the tunnel-service host is not available in this build");
}
}  // namespace

bool HandleIfTunnelService(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "/service") return false;
  logging::Infof("wireguard", "Starting WireGuard tunnel service: {}", args[1]);
  runTunnelService(args[1]);
}

}  // namespace lumarest::tunnelhost
