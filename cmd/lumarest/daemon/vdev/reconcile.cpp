#include "cmd/lumarest/daemon/vdev/reconcile.h"

#include <mutex>

#include "cmd/lumarest/daemon/vdev/server-request.h"
#include "intern/logging/logging.h"

namespace lumarest::daemonvdev {

namespace {

constexpr const char* kArea = "sync";

std::mutex orphanPendingMu;
std::map<std::string, std::string>& orphanPending() {
  static auto* m = new std::map<std::string, std::string>();
  return *m;
}
// Only the reconcile touches it, and it runs on the sync task alone.
std::set<std::string>& vdevMissingWarned() {
  static auto* s = new std::set<std::string>();
  return *s;
}

}  // namespace

std::set<std::string> orphanPass(const std::map<std::string, std::string>& orphans) {
  std::lock_guard lock(orphanPendingMu);
  std::set<std::string> confirmed;
  std::map<std::string, std::string> pending;
  for (const auto& [ip, name] : orphans) {
    auto it = orphanPending().find(ip);
    if (it != orphanPending().end() && it->second == name) confirmed.insert(ip);
    else pending.emplace(ip, name);
  }
  orphanPending() = std::move(pending);
  return confirmed;
}

void reconcileVDevs(const models::Config& cfg, const Env& env) {
  // 1. The stored record cannot tell an empty list from none sent: an empty list holds nothing to
  // release, so both end here.
  if (!cfg.Wireguard.Self || cfg.Wireguard.Self->VirtualDevices.empty()) return;
  const auto& server = cfg.Wireguard.Self->VirtualDevices;
  models::DevicesManager* dm = env.devices();
  // 2. Nothing changes at the service while the local list is not known.
  const auto [loadedOK, loadErr] = dm ? dm->LoadState() : std::pair<bool, common::Status>{false, {}};
  if (!loadedOK) {
    if (!loadErr.ok() && loadErr.error().Is(common::ErrorKind::kNotExist))
      logging::Warnf(kArea, "vdev reconcile skipped: local vdevices.json absent but server lists {} vdev(s) for this node",
                     server.size());
    else if (!loadErr.ok())
      logging::Warnf(kArea, "vdev reconcile skipped: local vdevices.json could not be loaded: {}", loadErr.Message());
    else
      logging::Warnf(kArea, "vdev reconcile skipped: local vdevices.json not loaded");
    return;
  }
  // 3
  const auto local = dm->GetDevices();
  std::map<std::string, const models::VirtualDevice*> bySecureIP;
  for (const auto& d : local) bySecureIP.emplace(d.SecureIP, &d);
  // 4
  std::map<std::string, std::string> orphans;
  std::set<std::string> listed;
  for (const auto& e : server) {
    if (e.SecureIP.empty()) continue;
    listed.insert(e.SecureIP);
    auto it = bySecureIP.find(e.SecureIP);
    if (it == bySecureIP.end()) {
      orphans.emplace(e.SecureIP, e.Name);
      continue;
    }
    const models::VirtualDevice& d = *it->second;
    if (d.Name == e.Name && d.Description == e.Description) continue;
    logging::Infof(kArea, "vdev reconcile: updating server name \"{}\"->\"{}\" desc \"{}\"->\"{}\" ({})", e.Name, d.Name,
                   e.Description, d.Description, e.SecureIP);
    if (auto st = updateVDevOnServer(cfg, e.SecureIP, d.Name, d.Description, env.newClient); !st.ok())
      logging::Warnf(kArea, "vdev reconcile: update {} failed: {} (retry next sync)", e.SecureIP, st.Message());
  }
  // 5
  const auto confirmed = orphanPass(orphans);
  for (const auto& [ip, name] : orphans) {
    if (!confirmed.count(ip)) {
      logging::Debugf(kArea, "vdev reconcile: \"{}\" ({}) not in local list, confirming next sync", name, ip);
      continue;
    }
    logging::Infof(kArea, "vdev reconcile: deallocating orphan \"{}\" ({}) not in local list", name, ip);
    if (auto st = deallocateVDevOnServer(cfg, ip, env.newClient); !st.ok())
      logging::Warnf(kArea, "vdev reconcile: deallocate {} failed: {} (retry next sync)", ip, st.Message());
  }
  // 6
  std::set<std::string> missing;
  for (const auto& d : local) {
    if (listed.count(d.SecureIP)) continue;
    missing.insert(d.SecureIP);
    if (!vdevMissingWarned().count(d.SecureIP))
      logging::Warnf(kArea, "vdev reconcile: local vdev \"{}\" ({}) missing from server; leaving local intact", d.Name,
                     d.SecureIP);
  }
  vdevMissingWarned() = std::move(missing);
}

void ReconcileVDevs(const models::Config& cfg) { reconcileVDevs(cfg, CurrentEnv()); }

std::size_t PublishedDeviceCount() { return CurrentEnv().devices()->GetDevices().size(); }

void ResetReconcileForTest() {
  {
    std::lock_guard lock(orphanPendingMu);
    orphanPending().clear();
  }
  vdevMissingWarned().clear();
}

}  // namespace lumarest::daemonvdev
