// Drives the tunnel component inside a test host, for the black-box tests (Linux build only).
//   wg-device-tool start|stop|status|update|device
//   wg-device-tool set-allowed KEY [NETS]   peer KEY   age KEY   cache-after-stop KEY
//   wg-device-tool gateway|internet          the host-network queries as the agent makes them
// The folders come from the environment as in the agent; config.json is read from the data folder.
#include <cstdio>
#include <string>
#include <vector>

#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/models/peer-state.h"
#include "intern/wireguard/device-ops.h"
#include "intern/wireguard/host-net-query.h"
#include "intern/wireguard/peer-cache.h"
#include "intern/wireguard/tunnel.h"

using namespace lumarest;

namespace {

int Done(const common::Status& st) {
  if (st.ok()) {
    std::printf("ok\n");
    return 0;
  }
  std::printf("error: %s\n", st.Message().c_str());
  return 1;
}

std::string Kind(const common::Error& e) { return e.Is(common::ErrorKind::kNotExist) ? "not-exist" : "other"; }

}  // namespace

int Tool(const std::vector<std::string>& a);

int main(int argc, char** argv) {
  const int rc = Tool(std::vector<std::string>(argv + 1, argv + argc));
  // Saves the tunnel asked for (peer states) are written before the process ends.
  models::FinishBackgroundWork();
  return rc;
}

int Tool(const std::vector<std::string>& a) {
  if (a.empty()) return 2;
  config::InitFoldersOrExit();
  logging::UpdateSettings("trace", {"wireguard", "routes"});
  auto& cfg = models::GetConfigManager();
  wireguard::InjectDeps(&cfg, &models::GetAppStateManager(), nullptr);
  const std::string& cmd = a[0];
  const std::string ifname = config::WgInterface();
  if (cmd == "start") {
    auto st = wireguard::WireguardTunnelStart();
    std::printf("status %s\n", wireguard::GetTunnelStatus().c_str());
    return Done(st);
  }
  if (cmd == "stop") return Done(wireguard::WireguardTunnelStop());
  if (cmd == "gateway") {
    std::printf("gateway %s\n", wireguard::GetDefaultGateway().c_str());
    return 0;
  }
  if (cmd == "internet") {
    std::printf("internet %s\n", wireguard::IsInternetUp() ? "up" : "down");
    return 0;
  }
  if (cmd == "status") {
    std::printf("%s\n", wireguard::GetTunnelStatus().c_str());
    return 0;
  }
  if (cmd == "update") return Done(wireguard::WGConfigUpdate(*cfg.GetConfigSnapshot()));
  if (cmd == "device") {
    auto d = wireguard::OpenDeviceClient()->GetDevice(ifname);
    if (!d) {
      std::printf("%s: %s\n", Kind(d.error()).c_str(), d.error().Message().c_str());
      return 1;
    }
    std::printf("port %d peers %zu public %s\n", d->ListenPort, d->Peers.size(),
                wireguard::KeyString(d->PublicKey).c_str());
    return 0;
  }
  if (a.size() < 2) return 2;
  const std::string& key = a[1];
  if (cmd == "set-allowed")
    return Done(wireguard::SetAllowedIPs(ifname, key, wireguard::ParseIPList(a.size() > 2 ? a[2] : "")));
  if (cmd == "peer") {
    auto p = wireguard::GetPeer(ifname, key);
    if (!p) {
      std::printf("%s: %s\n", Kind(p.error()).c_str(), p.error().Message().c_str());
      return 1;
    }
    std::printf("allowed %s keepalive %lld\n", wireguard::FormatIPNets(p->AllowedIPs).c_str(),
                static_cast<long long>(p->PersistentKeepaliveInterval.count()));
    return 0;
  }
  if (cmd == "age") {
    std::printf("%s\n", wireguard::LastHandshakeAge(ifname, key).c_str());
    return 0;
  }
  if (cmd == "cache-after-stop") {
    auto before = wireguard::GetWgPeerCacheManager().GetWgPeerCached(key);
    (void)wireguard::WireguardTunnelStop();
    auto after = wireguard::GetWgPeerCacheManager().GetWgPeerCached(key);
    std::printf("before %s after %s status %s\n", before ? "found" : "missing", after ? "found" : "missing",
                wireguard::GetTunnelStatus().c_str());
    return after ? 0 : 1;
  }
  return 2;
}
