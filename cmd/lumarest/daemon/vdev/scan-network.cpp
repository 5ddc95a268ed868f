#include "cmd/lumarest/daemon/vdev/scan-network.h"

#include "intern/discovery/host-env.h"

namespace lumarest::daemonvdev {

using rpcclient::Map;

Map ScanNetworkReply(const Map& args, const ScanFn& scan, const AdaptersFn& adapters, const SaveScanFn& save) {
  const std::string* given = rpcclient::Get<std::string>(args, "Subnet");
  const std::string subnet = given ? *given : std::string();
  auto list = adapters();
  const std::vector<platform::Adapter> none;
  if (auto st = discovery::CheckHostNetwork(subnet, list.ok() ? *list : none); !st.ok())
    return Map{{"Success", false}, {"Error", st.Message()}};
  auto result = scan(subnet);
  if (!result.ok()) return Map{{"Success", false}, {"Error", result.error().Message()}};
  std::vector<Map> devices;
  devices.reserve(result->Devices.size());
  for (const auto& d : result->Devices)
    devices.push_back(
        Map{{"IP", d.IP}, {"MAC", d.MAC}, {"Vendor", d.Vendor}, {"Hostname", d.Hostname}, {"IsOnvif", d.IsOnvif}});
  if (save) save(result->Subnet, devices);
  Map reply;
  reply["Count"] = devices.size();
  reply["Devices"] = std::move(devices);
  reply["Subnet"] = result->Subnet;
  reply["Success"] = true;
  return reply;
}

void RegisterScanNetwork(daemonrpc::MethodTable& methods, SaveScanFn save) {
  methods.Register("Daemon.ScanNetwork",
                   [save = std::move(save)](const Map& args, const platform::PipeCaller&) -> common::Result<Map> {
                     discovery::Scanner scanner(discovery::HostEnv());
                     return ScanNetworkReply(
                         args, [&](const std::string& subnet) { return scanner.ScanLAN(subnet); },
                         platform::Adapters, save);
                   });
}

}  // namespace lumarest::daemonvdev
