#include "cmd/lumarest/daemon/methods/methods-nat.h"

#include "intern/firewall/firewall.h"

namespace lumarest::daemonmethods {

using rpcclient::Map;

namespace {

std::vector<Map> FlowMaps(const std::vector<windivfw::NATFlow>& flows, bool echo) {
  std::vector<Map> out;
  out.reserve(flows.size());
  for (const auto& f : flows) {
    Map m;
    if (echo) {
      m["nat_id"] = f.natPort;
      m["orig_id"] = f.origSrcPort;
    } else {
      m["protocol"] = f.protocol;
      m["nat_port"] = f.natPort;
      m["orig_src_port"] = f.origSrcPort;
    }
    m["orig_src_ip"] = f.origSrcIP;
    m["age_seconds"] = f.ageSeconds;
    m["vdev"] = f.vdev;
    if (f.vdev) m["orig_dst_ip"] = f.origDstIP;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

Map NATStatsReply(const Map& args, const GatewaySource& gateway, const NATActiveSource& natActive) {
  const bool* detailedFlag = rpcclient::Get<bool>(args, "Detailed");
  const bool detailed = detailedFlag && *detailedFlag;
  auto gw = gateway ? gateway() : nullptr;
  if (!gw) return Map{{"Error", std::string(kNATNotAvailable)}};
  Map reply;
  if (detailed) {
    const windivfw::NATEntries e = gw->GetNATEntries();
    reply["tcp_udp"] = FlowMaps(e.tcpUdp, false);
    reply["icmp"] = FlowMaps(e.icmp, true);
    std::vector<Map> vdev;
    for (const auto& [secure, target] : e.vdev) vdev.push_back(Map{{"secure_ip", secure}, {"target_ip", target}});
    reply["vdev"] = std::move(vdev);
  }
  for (const auto& [key, count] : gw->GetNATStats()) reply[key] = count;
  reply["nat_enabled"] = natActive ? natActive() : firewall::Default().IsMasqueradeActive();
  reply["Success"] = true;
  return reply;
}

void RegisterNATMethods(daemonrpc::MethodTable& methods, GatewaySource gateway, NATActiveSource natActive) {
  methods.Register("Daemon.GetNATStats",
                   [gateway = std::move(gateway), natActive = std::move(natActive)](
                       const Map& args, const platform::PipeCaller&) -> common::Result<Map> {
                     return NATStatsReply(args, gateway, natActive);
                   });
}

}  // namespace lumarest::daemonmethods
