#include "cmd/lumarest/tunnelhost/tunnel-host.h"

#include "intern/logging/logging.h"
#include "intern/wireguard/tunnel-service/tunnel-service.h"

namespace lumarest::tunnelhost {

bool HandleIfTunnelService(const std::vector<std::string>& args) {
  if (!tunnelservice::IsTunnelServiceArgs(args)) return false;
  logging::Infof("wireguard", "Starting WireGuard tunnel service: {}", args[1]);
  tunnelservice::runTunnelService(args[1]);
  return true;
}

}  // namespace lumarest::tunnelhost
