#include "cmd/lumarest/daemon/core/neighbours.h"

#include "cmd/lumarest/daemon/account/account-download.h"
#include "cmd/lumarest/daemon/core/service.h"
#include "cmd/lumarest/daemon/datapath/proxy-control.h"
#include "cmd/lumarest/daemon/vdev/vdev-env.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/wireguard/device-ops.h"
#include "intern/wireguard/host-net-query.h"
#include "intern/wireguard/routes.h"
#include "intern/wireguard/tunnel.h"

namespace lumarest::daemon {

namespace {
[[maybe_unused]] void Called(std::string_view area, std::string_view what) { logging::Debugf(area, "{} (not in this build)", what); }
}  // namespace


namespace gateway {

// The virtual-device requests' follow-ups live here in the core; they are handed over when the
// core is loaded, before any request can arrive.
const bool vdevFollowUpsSet = [] {
  daemonvdev::SetFollowUps({.rebuildFirewall = upkeep::rebuildFirewall,
                            .syncVDevNAT = upkeep::syncVDevNAT,
                            .triggerSync = TriggerSync,
                            .reconcileLocal = upkeep::ReconcileLocal});
  return true;
}();

}  // namespace gateway

namespace tunnel {

bool GetTunnelState() { return wireguard::GetTunnelState(); }
common::Status WireguardTunnelStart() { return wireguard::WireguardTunnelStart(); }
void WireguardTunnelStop() {
  // The proxy holds WireGuard's public port while the tunnel runs: it goes first and hands the
  // port back, or the next start finds it taken.
  datapath::StopProxy();
  if (auto st = wireguard::WireguardTunnelStop(); !st.ok())
    logging::Errorf("wireguard", "WireguardTunnelStop: {}", st.Message());
}
void WGCheckAddress(const models::Config& cfg) {
  if (auto st = wireguard::WGCheckAddress(cfg); !st.ok())
    logging::Errorf("wireguard", "WGCheckAddress: {}", st.Message());
}
void WGConfigUpdate(const models::Config& cfg) {
  if (auto st = wireguard::WGConfigUpdate(cfg); !st.ok())
    logging::Errorf("wireguard", "WGConfigUpdate: {}", st.Message());
}
void WGRoutesUpdate(const models::Config& cfg) { wireguard::WGRoutesUpdate(cfg); }
void NudgeWireGuard(const std::string& tunnelAddress) { wireguard::NudgeWireGuard(tunnelAddress); }
bool IsInternetUp() { return wireguard::IsInternetUp(); }
bool WaitForNetwork(std::chrono::seconds limit, std::stop_token stop) {
  return wireguard::WaitForNetwork(static_cast<int>(limit.count()), stop);
}
common::Status SetNetworkProfile(const std::string& wgInterface, const std::string& category) {
  return wireguard::SetNetworkProfile(wgInterface, category == "Public");
}

}  // namespace tunnel

namespace upkeep {

std::string CurrentLocalEndpoint() { return AgentLocalEndpoint(); }
void TestModesShutdown() { models::GlobalTestModeManager().Shutdown(); }
void SetRestoreRoutingFunc(models::RestoreRoutingFunc fn) { models::GlobalTestModeManager().SetRestoreRoutingFunc(std::move(fn)); }

}  // namespace upkeep

}  // namespace lumarest::daemon
