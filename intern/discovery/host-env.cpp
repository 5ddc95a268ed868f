#include "intern/discovery/host-env.h"

#include <mutex>

#include "intern/config/paths.h"
#include "intern/discovery/net.h"
#include "intern/discovery/onvif.h"
#include "intern/logging/logging.h"
#include "intern/netwk/dns-client.h"
#include "intern/oui/oui.h"
#include "intern/platform/dns-servers.h"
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

std::string HostsFilePath() {
#ifdef _WIN32
  return platform::JoinPath(config::Dirs().system32Dir, "drivers", "etc", "hosts");
#else
  return "/etc/hosts";
#endif
}

// What the system resolver would consult, read once per scan: the hosts file, then the DNS servers.
class ReverseResolver {
 public:
  common::Result<std::vector<std::string>> Lookup(const std::string& ip, common::Duration limit, std::stop_token stop) {
    const auto v4 = ParseIPv4(ip);
    if (!v4) return common::Error("not an IPv4 address", common::ErrorKind::kInvalid);
    std::call_once(once_, [this] { Load(); });
    if (auto names = HostsFileNames(hosts_, *v4); !names.empty()) return names;
    if (servers_.empty()) return common::Error("no DNS servers", common::ErrorKind::kNotExist);
    // The servers in turn, each with its share of what is left, so that a silent first server
    // leaves the next one time to answer.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    common::Error last("lookup " + ip + ": i/o timeout", common::ErrorKind::kTimeout);
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      const auto left = std::chrono::floor<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0) || stop.stop_requested()) break;
      const auto share = left / static_cast<long>(servers_.size() - i);
      auto names = netwk::QueryPTR(FormatIPv4(servers_[i]) + ":53", *v4, share, stop);
      // A name error is the server's answer, not its failure: the next server is not asked.
      if (names.ok() || names.error().Is(common::ErrorKind::kNotExist)) return names;
      last = names.error();
    }
    return last;
  }

 private:
  void Load() {
    const std::string path = HostsFilePath();
    if (auto text = platform::ReadSmallFile(path, kMaxHostsFileBytes); text.ok())
      hosts_ = std::move(*text);
    else if (!text.error().Is(common::ErrorKind::kNotExist))
      logging::Debugf("discovery", "hosts file not read: {}", text.error().Message());
    if (auto servers = platform::SystemDnsServers4(); servers.ok())
      servers_ = std::move(*servers);
    else
      logging::Debugf("discovery", "DNS servers not known: {}", servers.error().Message());
  }

  std::once_flag once_;
  std::string hosts_;
  std::vector<std::uint32_t> servers_;
};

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
  e.reverseLookup = [r = std::make_shared<ReverseResolver>()](const std::string& ip, common::Duration limit,
                                                              std::stop_token stop) {
    return r->Lookup(ip, limit, stop);
  };
  e.exchange = [](const std::string& ip, std::uint16_t port, std::span<const std::uint8_t> request,
                  std::stop_token stop) { return UdpExchange(ip, port, request, kQueryTimeout, stop); };
  return e;
}

}  // namespace lumarest::discovery
