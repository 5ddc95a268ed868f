#include "cmd/lumarest/daemon/methods/diagnostics.h"
#include "cmd/lumarest/daemon/methods/host-prefs.h"
#include "cmd/lumarest/daemon/methods/methods-doctor.h"
#include "cmd/lumarest/daemon/methods/methods-nat.h"
#include "cmd/lumarest/daemon/methods/methods-sources.h"
#include "cmd/lumarest/daemon/methods/methods-tasks.h"
#include "cmd/lumarest/daemon/methods/reachability.h"
#include "cmd/lumarest/daemon/methods/settings.h"
#include "cmd/lumarest/daemon/methods/tunnel-control.h"

#include <mutex>

#include "cmd/lumarest/daemon/datapath/proxy-control.h"
#include "cmd/lumarest/daemon/routes/all-traffic-pause.h"
#include "cmd/lumarest/daemon/routes/route-jobs.h"
#include "cmd/lumarest/daemon/routes/route-methods.h"
#include "cmd/lumarest/daemon/vdev/vdev-methods.h"
#include "intern/wireguard/host-net.h"

namespace lumarest::daemonmethods {

namespace {

Sources WithDefaults(Sources s) {
  if (!s.outboundAddress)
    s.outboundAddress = []() -> common::Result<std::string> {
      if (auto ip = wireguard::GetAddressOutbound()) return ip->String();
      return common::Error("no outbound address known");
    };
  if (!s.proxyPort) s.proxyPort = daemon::datapath::ProxyPort;
  if (!s.proxyTables)
    s.proxyTables = []() -> std::optional<ProxyTables> {
      auto t = daemon::datapath::GetProxyTablesJSON();
      if (!t) return std::nullopt;
      return ProxyTables{t->endpoints, t->cloaked, t->peerInfo};
    };
  if (!s.allTraffic)
    s.allTraffic = [](const models::Config& cfg) {
      auto v = daemonroutes::AgentPause().State(cfg);
      return AllTrafficState{v.state, v.gateway};
    };
  if (!s.signInPage) s.signInPage = [] { return daemonroutes::AgentPause().SignInPage(); };
  if (!s.clock) s.clock = common::RealClock();
  return s;
}

std::mutex sourcesMu;
std::shared_ptr<const Sources> current;

}  // namespace

void SetSources(Sources sources) {
  auto next = std::make_shared<const Sources>(WithDefaults(std::move(sources)));
  std::lock_guard lock(sourcesMu);
  current = std::move(next);
}

const Sources& CurrentSources() {
  // Sources are replaced only at start-up and in tests, before requests are served; the old
  // set is kept alive so that a reference handed out earlier stays valid.
  static std::vector<std::shared_ptr<const Sources>> keep;
  std::lock_guard lock(sourcesMu);
  if (!current) current = std::make_shared<const Sources>(WithDefaults({}));
  if (keep.empty() || keep.back() != current) keep.push_back(current);
  return *current;
}

void RegisterDaemonMethods() {
  auto table = daemonrpc::DaemonMethods();
  RegisterStateMethods(*table);
  RegisterViewMethods(*table);
  RegisterHostPrefsMethods(*table);
  RegisterNATMethods(*table);
  RegisterDoctorMethods(*table);
  RegisterTaskMethods(*table);
  RegisterTunnelControlMethods(*table);
  RegisterSettingsMethods(*table);
  RegisterUpgradeMethods(*table);
  RegisterReachabilityMethods(*table);
  RegisterDiagnosticsMethods(*table);
  daemonroutes::RegisterAllTrafficMethods(*table);
  daemonroutes::RegisterRouteMethods(*table);
  daemonvdev::RegisterVDevMethods(*table, ForgetVDevHostPrefs);
}

}  // namespace lumarest::daemonmethods
