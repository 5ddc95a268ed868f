#include "intern/discovery/host-env.h"

#include "intern/config/paths.h"
#include "intern/discovery/net.h"
#include "intern/discovery/onvif.h"
#include "intern/oui/oui.h"
#include "intern/platform/platform.h"
#include "intern/platform/process.h"
#include "intern/platform/tcp-probe.h"
#include "intern/platform/udp.h"
#include "intern/wireguard/host-net-query.h"

namespace lumarest::discovery {

namespace {

std::vector<std::uint32_t> InterfaceIPv4s() {
  std::vector<std::uint32_t> out;
  auto list = platform::Adapters();
  if (!list.ok()) return out;
  for (const auto& a : *list) {
    if (!a.up || a.loopback) continue;
    for (const auto& addr : a.addresses)
      if (addr.ip.size() == 4)
        out.push_back((std::uint32_t{addr.ip[0]} << 24) | (std::uint32_t{addr.ip[1]} << 16) |
                      (std::uint32_t{addr.ip[2]} << 8) | addr.ip[3]);
  }
  return out;
}

}  // namespace

Env HostEnv() {
  Env e;
  e.clock = common::RealClock();
  e.defaultNetwork = [] { return wireguard::GetDefaultNetwork(); };
  e.defaultIP = []() -> std::string {
    auto ip = wireguard::GetDefaultIP();
    return ip ? ip->String() : std::string();
  };
  e.tcpPing = [](const std::string& ip, std::stop_token) {
    (void)platform::TcpConnectProbe(ip, 80, kSweepConnectTimeout);
  };
  e.discoverOnvif = [](std::stop_token stop) {
    return DiscoverOnvif(InterfaceIPv4s(), kWSDiscoveryGroup, kOnvifListen, stop);
  };
  e.runArp = []() -> common::Result<std::string> {
    auto r = platform::RunTool(platform::JoinPath(config::Dirs().system32Dir, "arp.exe"), {"-a"},
                               {.timeout = std::chrono::seconds(10)});
    if (!r.ok()) return r.error();
    if (r->exitCode != 0) return common::Error("exit status " + std::to_string(r->exitCode));
    return std::move(r->out);
  };
  e.arpCacheUpdate = [] { return wireguard::ArpCacheUpdate(); };
  e.lookupVendor = [](std::string_view mac) { return oui::LookupVendor(mac); };
  e.reverseLookup = [](const std::string& ip, std::stop_token) -> common::Result<std::vector<std::string>> {
    const auto v4 = ParseIPv4(ip);
    if (!v4) return common::Error("not an IPv4 address", common::ErrorKind::kInvalid);
    auto name = platform::ReverseResolve4(*v4);
    if (!name.ok()) return name.error();
    return std::vector<std::string>{*name};
  };
  e.exchange = [](const std::string& ip, std::uint16_t port, std::span<const std::uint8_t> request,
                  std::stop_token stop) { return UdpExchange(ip, port, request, kQueryTimeout, stop); };
  return e;
}

}  // namespace lumarest::discovery
