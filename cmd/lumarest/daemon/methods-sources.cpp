#include "cmd/lumarest/daemon/methods-sources.h"

#include <mutex>

#include "intern/config/paths.h"

namespace lumarest::daemonmethods {

namespace {

common::Error NoDevice(const std::string& name) {
  return common::Error("WireGuard device " + name + " not found", common::ErrorKind::kNotExist);
}

Sources WithDefaults(Sources s) {
  if (!s.listDevices)
    s.listDevices = [] { return common::Result<std::vector<client::Device>>(std::vector<client::Device>{}); };
  if (!s.readDevice) {
    auto list = s.listDevices;
    s.readDevice = [list](const std::string& name) -> common::Result<client::Device> {
      auto all = list();
      if (!all) return all.error();
      for (auto& d : *all)
        if (d.Name == name) return d;
      return NoDevice(name);
    };
  }
  if (!s.wgPeersCache) {
    auto read = s.readDevice;
    s.wgPeersCache = [read] {
      client::DevicePeers out;
      auto d = read(config::WgInterface());
      if (!d) return out;
      for (auto& p : d->Peers) out[p.PublicKey] = p;
      return out;
    };
  }
  if (!s.outboundAddress)
    s.outboundAddress = [] { return common::Result<std::string>(common::Error("no outbound address known")); };
  if (!s.proxyPort) s.proxyPort = [] { return 0; };
  if (!s.proxyTables) s.proxyTables = [] { return std::optional<ProxyTables>{}; };
  if (!s.allTraffic) s.allTraffic = [](const models::Config&) { return AllTrafficState{}; };
  if (!s.signInPage) s.signInPage = [] { return std::string(); };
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
}

}  // namespace lumarest::daemonmethods
