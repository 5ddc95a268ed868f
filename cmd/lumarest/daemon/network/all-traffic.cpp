#include "cmd/lumarest/daemon/network/all-traffic.h"

#include <mutex>

#include "intern/common/task.h"

#include "cmd/lumarest/daemon/datapath/proxy-control.h"
#include "intern/platform/packet-handle.h"
#include "intern/wireguard/bypass.h"
#include "intern/wireguard/host-net-query.h"
#include "intern/wireguard/inbound-watch.h"

namespace lumarest::daemon::tunnel {

namespace {

bool ListeningOn(std::uint16_t port) {
  auto listeners = wireguard::ListeningTCP();
  if (!listeners) return false;
  for (const auto& l : *listeners)
    if (l.port == port) return true;
  return false;
}

// Hosts on other subnets that connect to the agent's own listener get their replies through the
// uplink; the watch runs only while the bypass does.
void WatchInbound(wireguard::UplinkBypass& bypass) {
  wireguard::InboundPolicy policy;
  policy.allowedPorts = {wireguard::kHostIdentityPort};
  policy.listening = ListeningOn;
  bypass.SetInboundWatch(
      std::make_shared<wireguard::PacketInboundWatch>(platform::OpenPacketHandle, std::move(policy), nullptr, bypass));
}

// The hooks point at the process's instance; installed before the first use of the mode.
void Wired() {
  static std::once_flag once;
  std::call_once(once, [] {
    wireguard::InstallAllTrafficHooks();
    WatchInbound(wireguard::TheAllTraffic().Bypass());
    datapath::UpdateControlHooks([](datapath::ControlHooks& h) {
      h.bypassDest = [](const std::vector<std::string>& dests) { wireguard::TheAllTraffic().Bypass().BypassDest(dests); };
      h.bypassDialControl = [](const std::string& network, const std::string& address, std::intptr_t) {
        wireguard::TheAllTraffic().Bypass().DialControl(network, address);
        return common::Ok();
      };
      h.isBypassActive = [] { return wireguard::TheAllTraffic().Bypass().Active(); };
    });
  });
}

}  // namespace

void CleanupBypass() {
  Wired();
  wireguard::TheAllTraffic().CleanupBypass();
}

void WatchRouting(std::function<void()> onTunnelHalvesMissing, std::function<void()> onUplinkChanged) {
  Wired();
  // The process's group joins the watcher before the program exits.
  wireguard::TheAllTraffic().WatchRouting(std::move(onTunnelHalvesMissing), std::move(onUplinkChanged),
                                          &common::BackgroundTasks());
}

void SetAllTraffic(bool active, const std::string& wgInterface, const std::vector<std::string>& dns) {
  Wired();
  wireguard::TheAllTraffic().SetAllTraffic(active, wgInterface, dns);
}

wireguard::AllTraffic::Mode AllTrafficMode() { return wireguard::TheAllTraffic().State(); }

}  // namespace lumarest::daemon::tunnel
