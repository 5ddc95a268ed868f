#include "intern/wireguard/host-net-query.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <set>

#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/netwk/dial.h"
#include "intern/platform/dns-cache.h"
#include "intern/platform/tcp-probe.h"
#include "intern/platform/udp.h"
#include "intern/platform/platform.h"
#include "intern/powershell/powershell.h"
#include "intern/wireguard/host-net.h"

namespace lumarest::wireguard {

namespace {

constexpr std::string_view kArea = "netwk";

std::mutex& DepsMu() {
  static std::mutex mu;
  return mu;
}
HostNetDeps& TheDeps() {
  static HostNetDeps d;
  return d;
}

HostNetDeps Deps() {
  HostNetDeps d;
  {
    std::lock_guard lock(DepsMu());
    d = TheDeps();
  }
  if (!d.RunTool) d.RunTool = platform::RunTool;
  if (!d.Adapters) d.Adapters = platform::Adapters;
  if (!d.ListeningTcp) d.ListeningTcp = platform::ListeningTcp;
  if (!d.FlushDnsCache) d.FlushDnsCache = platform::FlushDnsCache;
  if (!d.Connect) d.Connect = platform::TcpConnectProbe;
  if (!d.DialControl) d.DialControl = netwk::BypassDialControl;
  if (!d.Clock) d.Clock = common::RealClock();
  if (d.InternetProbes.empty()) d.InternetProbes = DefaultInternetProbes();
  return d;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !IsSpace(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool IsIP(std::string_view s) { return IPAddr::Parse(s).has_value(); }

bool IsIndex(std::string_view s) {
  if (s.empty() || s.size() > 10) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Sys32(const std::string& tool) { return platform::JoinPath(config::Dirs().system32Dir, tool); }

// Ok with the output, or the run's error (a non-zero exit status counts as one).
common::Result<std::string> RunCombined(const HostNetDeps& d, const std::string& tool, const std::vector<std::string>& args) {
  auto r = d.RunTool(Sys32(tool), args, {.combineOutput = true});
  if (!r) return r.error();
  if (r->exitCode != 0) return common::Error(fmt::format("exit status {}", r->exitCode));
  return std::move(r->out);
}

// An IPv4 address (4-byte or IPv4-mapped) as 4 bytes.
std::optional<std::array<std::uint8_t, 4>> V4Of(const std::vector<std::uint8_t>& ip) {
  std::array<std::uint8_t, 4> out{};
  if (ip.size() == 4) {
    std::copy(ip.begin(), ip.end(), out.begin());
    return out;
  }
  if (ip.size() == 16) {
    for (int i = 0; i < 10; ++i)
      if (ip[i] != 0) return std::nullopt;
    if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
    std::copy(ip.begin() + 12, ip.end(), out.begin());
    return out;
  }
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 4>> V4Of(const IPAddr& a) {
  if (a.v4) return std::array<std::uint8_t, 4>{a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]};
  return V4Of(std::vector<std::uint8_t>(a.bytes.begin(), a.bytes.end()));
}

std::uint32_t U32(const std::array<std::uint8_t, 4>& b) {
  return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

std::uint32_t MaskOf(int prefix) {
  prefix = std::clamp(prefix, 0, 32);
  return prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
}

std::string Dotted(std::uint32_t v) { return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff); }

std::string AddrText(const platform::AdapterAddress& a) {
  if (auto v4 = V4Of(a.ip)) return fmt::format("{}/{}", Dotted(U32(*v4)), a.prefix);
  IPAddr x;
  x.v4 = false;
  std::copy(a.ip.begin(), a.ip.end(), x.bytes.begin());
  return fmt::format("{}/{}", x.String(), a.prefix);
}

const platform::AdapterAddress* FirstV4(const platform::Adapter& a) {
  for (const auto& x : a.addresses)
    if (V4Of(x.ip)) return &x;
  return nullptr;
}

// 10/8, 172.16/12, 192.168/16; -1 outside them.
int RFC1918Class(std::string_view text) {
  auto a = IPAddr::Parse(text);
  if (!a) return -1;
  auto v4 = V4Of(*a);
  if (!v4) return -1;
  std::uint32_t v = U32(*v4);
  if ((v & MaskOf(8)) == 0x0a000000u) return 0;
  if ((v & MaskOf(12)) == 0xac100000u) return 1;
  if ((v & MaskOf(16)) == 0xc0a80000u) return 2;
  return -1;
}

// A Go-style duration text: "850ms", "2s", "2.004s".
std::string DurationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string s = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + "s";
}

struct ArpState {
  std::mutex mu;
  std::shared_ptr<const std::vector<ArpEntry>> table = std::make_shared<const std::vector<ArpEntry>>();
};
ArpState& Arp() {
  static ArpState s;
  return s;
}
std::shared_ptr<const std::vector<ArpEntry>> ArpSnapshot() {
  std::lock_guard lock(Arp().mu);
  return Arp().table;
}

}  // namespace

// ---- tool output

std::string ParseNetshDefaultGateway(std::string_view text) {
  for (auto line : Lines(text)) {
    auto f = Fields(line);
    for (std::size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] != "0.0.0.0/0") continue;
      if (IsIP(f[i + 1])) return std::string(f[i + 1]);
      // netsh prints the interface index between the prefix and the gateway.
      if (IsIndex(f[i + 1]) && i + 2 < f.size() && IsIP(f[i + 2])) return std::string(f[i + 2]);
    }
  }
  return "";
}

std::string ParseRoutePrintDefaultGateway(std::string_view text) {
  for (auto line : Lines(text)) {
    if (line.find("0.0.0.0") == std::string_view::npos || line.find("On-link") != std::string_view::npos) continue;
    auto f = Fields(line);
    for (std::size_t i = 2; i < 5 && i < f.size(); ++i)
      if (IsIP(f[i])) return std::string(f[i]);
  }
  return "";
}

std::vector<ArpEntry> ParseArpOutput(std::string_view text) {
  std::string low;
  low.reserve(text.size());
  for (char c : text)
    if (c != '\r') low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<ArpEntry> out;
  for (auto line : Lines(low)) {
    auto f = Fields(line);
    if (f.size() < 3 || f[2] != "dynamic") continue;
    std::string mac(f[1]);
    std::replace(mac.begin(), mac.end(), '-', ':');
    out.push_back({std::string(f[0]), mac});
  }
  return out;
}

// ---- default route and interface

std::string GetDefaultGateway() {
  auto d = Deps();
  auto netsh = RunCombined(d, "netsh.exe", {"interface", "ipv4", "show", "route"});
  if (!netsh) {
    logging::Debugf(kArea, "GetDefaultGateway: netsh failed: {}", netsh.error().Message());
    return "";
  }
  if (auto gw = ParseNetshDefaultGateway(*netsh); !gw.empty()) return gw;
  auto route = RunCombined(d, "route.exe", {"print", "0.0.0.0"});
  if (!route) {
    logging::Debugf(kArea, "GetDefaultGateway: route print failed: {}", route.error().Message());
    return "";
  }
  return ParseRoutePrintDefaultGateway(*route);
}

bool IsDefaultRoute() { return !GetDefaultGateway().empty(); }

bool WaitForNetwork(int n, std::stop_token stop) {
  auto d = Deps();
  logging::Debugf(kArea, "Waiting for network");
  const auto deadline = d.Clock->Now() + std::chrono::seconds(n);
  for (;;) {
    if (IsDefaultRoute()) {
      logging::Debugf(kArea, "Network is running");
      return true;
    }
    const auto now = d.Clock->Now();
    if (now >= deadline || stop.stop_requested()) break;
    logging::Debugf(kArea, "Waiting for network to start");
    if (!d.Clock->SleepUntil(std::min(now + std::chrono::seconds(1), deadline), stop)) break;
  }
  logging::Debugf(kArea, "Network failed to start");
  return false;
}

common::Result<std::string> ChooseDefaultInterface(const std::vector<platform::Adapter>& adapters,
                                                   const std::string& gateway) {
  std::vector<const platform::Adapter*> candidates;
  for (const auto& a : adapters)
    if (a.up && !a.loopback) candidates.push_back(&a);
  if (gateway.empty()) {
    for (auto* a : candidates)
      if (FirstV4(*a)) return a->name;
    return common::Error("no suitable network interface found", common::ErrorKind::kNotExist);
  }
  auto gw = IPAddr::Parse(gateway);
  auto gw4 = gw ? V4Of(*gw) : std::nullopt;
  if (!gw) return common::Error("invalid gateway IP: " + gateway, common::ErrorKind::kInvalid);
  if (gw4) {
    for (auto* a : candidates) {
      for (const auto& x : a->addresses) {
        auto v4 = V4Of(x.ip);
        if (!v4) continue;
        std::uint32_t m = MaskOf(x.prefix);
        if ((U32(*v4) & m) == (U32(*gw4) & m)) {
          logging::Tracef(kArea, "network - system - found default interface {} (gateway {})", a->name, gateway);
          return a->name;
        }
      }
    }
  }
  for (auto* a : candidates) {
    std::string low = a->name;
    for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (low.find("ethernet") != std::string::npos || low.find("wi-fi") != std::string::npos) return a->name;
  }
  return common::Error("could not determine default interface", common::ErrorKind::kNotExist);
}

common::Result<std::string> GetDefaultInterfaceName() {
  auto d = Deps();
  auto list = d.Adapters();
  if (!list) return list.error();
  return ChooseDefaultInterface(*list, GetDefaultGateway());
}

namespace {
// The default interface's record from the listing; false when it is gone.
bool FindAdapter(const std::vector<platform::Adapter>& list, const std::string& name, platform::Adapter& out) {
  for (const auto& a : list)
    if (a.name == name) {
      out = a;
      return true;
    }
  return false;
}
}  // namespace

DefaultInterface GetDefaultInterface() {
  auto name = GetDefaultInterfaceName();
  if (!name) {
    logging::Debugf(kArea, "GetDefaultInterface GetDefaultInterfaceName error: {}", name.error().Message());
    return {};
  }
  auto list = Deps().Adapters();
  platform::Adapter a;
  if (!list || !FindAdapter(*list, *name, a)) {
    logging::Debugf(kArea, "InterfaceByName error or nil interface: {}",
                    list ? fmt::format("interface {} not found", *name) : list.error().Message());
    return {};
  }
  DefaultInterface out{a.name, a.mac, ""};
  if (auto* v4 = FirstV4(a))
    out.address = AddrText(*v4);
  else if (!a.addresses.empty())
    out.address = AddrText(a.addresses.front());
  return out;
}

std::optional<IPAddr> GetDefaultIP() {
  auto ifc = GetDefaultInterface();
  if (ifc.address.empty()) {
    logging::Debugf(kArea, "GetDefaultIP: no valid interface address found");
    return std::nullopt;
  }
  auto slash = ifc.address.find('/');
  auto ip = IPAddr::Parse(std::string_view(ifc.address).substr(0, slash));
  if (!ip || !IPNet::ParseCIDR(ifc.address)) {
    logging::Debugf(kArea, "GetDefaultIP: failed to parse CIDR: invalid CIDR address: {}", ifc.address);
    return std::nullopt;
  }
  return ip;
}

std::pair<std::string, std::string> GetDefaultNetwork() {
  auto name = GetDefaultInterfaceName();
  if (!name) {
    logging::Debugf(kArea, "GetDefaultNetwork: {}", name.error().Message());
    return {};
  }
  auto list = Deps().Adapters();
  if (!list) {
    logging::Debugf(kArea, "GetDefaultNetwork: failed to get addresses: {}", list.error().Message());
    return {};
  }
  platform::Adapter a;
  if (!FindAdapter(*list, *name, a)) {
    logging::Debugf(kArea, "GetDefaultNetwork: interface {} not found: route ip+net: no such network interface", *name);
    return {};
  }
  auto* v4 = FirstV4(a);
  if (!v4) {
    logging::Debugf(kArea, "GetDefaultNetwork: no IPv4 address found on default interface");
    return {};
  }
  std::uint32_t net = U32(*V4Of(v4->ip)) & MaskOf(v4->prefix);
  return {Dotted(net), std::to_string(std::clamp(v4->prefix, 0, 32))};
}

// ---- ARP

common::Status ArpCacheUpdate() {
  auto out = RunCombined(Deps(), "arp.exe", {"-a"});
  if (!out) return out.error();
  auto next = std::make_shared<const std::vector<ArpEntry>>(ParseArpOutput(*out));
  std::lock_guard lock(Arp().mu);
  Arp().table = std::move(next);
  return common::Ok();
}

std::string ArpGetIp(const std::string& mac) {
  auto t = ArpSnapshot();
  if (t->empty()) {
    (void)ArpCacheUpdate();
    t = ArpSnapshot();
  }
  for (const auto& e : *t)
    if (e.mac == mac) return e.ip;
  return "";
}

std::string ArpGetMAC(const std::string& ip) {
  auto t = ArpSnapshot();
  if (t->empty()) {
    (void)ArpCacheUpdate();
    t = ArpSnapshot();
  }
  for (const auto& e : *t)
    if (e.ip == ip) return e.mac;
  return "";
}

// ---- address texts

bool IsIPOrCIDR(std::string_view text) {
  if (text.find('/') != std::string_view::npos) {
    auto slash = text.find('/');
    return IPNet::ParseCIDR(text).ok() && IsIP(text.substr(0, slash));
  }
  return IsIP(text);
}

common::Result<IPNet> ParseCIDRtoIPNet(std::string_view network) {
  auto net = IPNet::ParseCIDR(network);
  if (!net) logging::Tracef(kArea, "Cannot parse IP: {}", net.error().Message());
  return net;
}

bool IsRFC1918(std::string_view address) { return RFC1918Class(address) >= 0; }

bool IsLocalIP(std::string_view address) {
  auto a = IPAddr::Parse(address);
  if (!a) return false;
  if (a->IsLoopback()) return true;
  bool unspecified = std::all_of(a->bytes.begin(), a->bytes.begin() + (a->v4 ? 4 : 16), [](std::uint8_t b) { return b == 0; });
  if (unspecified) return true;
  auto list = Deps().Adapters();
  if (!list) return false;
  auto mine = V4Of(*a);
  for (const auto& ad : *list)
    for (const auto& x : ad.addresses) {
      if (mine) {
        if (auto v4 = V4Of(x.ip); v4 && *v4 == *mine) return true;
      } else if (x.ip.size() == 16 && std::equal(x.ip.begin(), x.ip.end(), a->bytes.begin())) {
        return true;
      }
    }
  return false;
}

bool SameRFC1918Class(std::string_view a, std::string_view b) {
  int ca = RFC1918Class(a);
  return ca >= 0 && ca == RFC1918Class(b);
}

// ---- Internet, listeners, network category, DNS cache

const std::vector<InternetProbe>& DefaultInternetProbes() {
  static const std::vector<InternetProbe> probes = {
      {"1.1.1.1", 53, std::chrono::seconds(1)},
      {"1.1.1.1", 443, std::chrono::seconds(1)},
      {"8.8.8.8", 53, std::chrono::seconds(4)},
      {"8.8.8.8", 443, std::chrono::seconds(4)},
  };
  return probes;
}

bool IsInternetUp() {
  auto d = Deps();
  logging::Debugf("internet", "check - starting connectivity test");
  const auto start = d.Clock->Now();
  auto since = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(d.Clock->Now() - start); };
  for (const auto& p : d.InternetProbes) {
    std::string endpoint = fmt::format("{}:{}", p.ip, p.port);
    d.DialControl("tcp4", endpoint);
    auto st = d.Connect(p.ip, p.port, p.timeout);
    if (st.ok()) {
      logging::Debugf("internet", "check - success via {} in {}", endpoint, DurationText(since()));
      return true;
    }
    logging::Tracef("internet", "check - failed {} after {} timeout: {}", endpoint, DurationText(p.timeout),
                    st.Message());
  }
  logging::Tracef("internet", "check - all endpoints failed after {}", DurationText(since()));
  return false;
}

common::Result<std::vector<platform::ListeningSocket>> ListeningTCP() { return Deps().ListeningTcp(); }

std::vector<int> ReachablePorts(const std::vector<platform::ListeningSocket>& listeners, const std::string& ip,
                                const std::vector<int>& wanted) {
  std::optional<std::array<std::uint8_t, 16>> want;
  if (auto a = IPAddr::Parse(ip)) {
    std::array<std::uint8_t, 16> m{};
    if (a->v4) {
      m[10] = m[11] = 0xff;
      std::copy(a->bytes.begin(), a->bytes.begin() + 4, m.begin() + 12);
    } else {
      m = a->bytes;
    }
    want = m;
  }
  std::set<int> wantedSet(wanted.begin(), wanted.end()), counted;
  for (const auto& l : listeners) {
    if (!wantedSet.count(l.port) || counted.count(l.port)) continue;
    if (l.Wildcard() || (want && l.ip == *want)) counted.insert(l.port);
  }
  return {counted.begin(), counted.end()};
}

namespace {

constexpr const char* kAliasVar = "LUMAREST_IFALIAS";

// The alias travels in the environment and the script reads it from there, so no interface name
// ever becomes script text.
common::Result<std::string> RunProfileScript(const std::string& alias, const std::string& script) {
  if (alias.empty() || alias.size() > 256 ||
      std::any_of(alias.begin(), alias.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return common::Error(fmt::format("invalid interface alias \"{}\"", alias), common::ErrorKind::kInvalid);
  auto d = Deps();
  auto r = d.RunTool(powershell::getPowerShellPath(), {"-NoProfile", "-NonInteractive", "-Command", script}, {.extraEnv = {{kAliasVar, alias}}});
  if (!r) return r.error();
  if (r->exitCode != 0) {
    std::string_view err = r->err;
    while (!err.empty() && IsSpace(err.front())) err.remove_prefix(1);
    while (!err.empty() && IsSpace(err.back())) err.remove_suffix(1);
    std::string msg = fmt::format("exit status {}", r->exitCode);
    if (!err.empty()) msg += fmt::format(": {}", err);
    return common::Error(msg);
  }
  return std::move(r->out);
}

}  // namespace

common::Result<std::string> GetNetworkProfile(const std::string& alias) {
  auto out = RunProfileScript(alias, std::string("Get-NetConnectionProfile -InterfaceAlias $env:") + kAliasVar +
                                         " -ErrorAction Stop | Select-Object -ExpandProperty NetworkCategory");
  if (!out) return common::Error(fmt::format("failed to get network profile for {}: {}", alias, out.error().Message()), out.error().Kind());
  std::string_view t = *out;
  while (!t.empty() && IsSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && IsSpace(t.back())) t.remove_suffix(1);
  if (t.empty()) return common::Error(fmt::format("no network profile found for interface {}", alias), common::ErrorKind::kNotExist);
  return std::string(t);
}

common::Status SetNetworkProfile(const std::string& alias, bool isPublic) {
  const char* category = isPublic ? "Public" : "Private";
  auto out = RunProfileScript(alias, std::string("Set-NetConnectionProfile -InterfaceAlias $env:") + kAliasVar +
                                         " -NetworkCategory " + category + " -ErrorAction Stop");
  if (!out)
    return common::Error(fmt::format("failed to set network profile to {} for {}: {}", category, alias, out.error().Message()),
                         out.error().Kind());
  return common::Ok();
}

void flushDNSCache() {
  if (auto st = Deps().FlushDnsCache(); !st.ok()) logging::Warnf(kArea, "flush DNS cache: {}", st.Message());
}

// ---- reachability probes

bool IsSafeHostArgument(std::string_view host) {
  if (IsIP(host)) return true;
  if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '.') {
      if (label == 0 || host[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || (label == 0 && c == '-') || ++label > 63) return false;
  }
  return host.back() != '-';
}

bool parseOutput(std::string_view pingOutput) {
  for (auto line : Lines(pingOutput)) {
    // A line longer than any ping writes is not one of its reply lines.
    if (line.size() > 64 * 1024) continue;
    if (line.find("bytes from") != std::string_view::npos || line.find("time=") != std::string_view::npos ||
        line.find("TTL=") != std::string_view::npos)
      return true;
  }
  return false;
}

common::Result<bool> PingFast(const std::string& host) {
  if (!IsSafeHostArgument(host))
    return common::Error(fmt::format("invalid host \"{}\"", host), common::ErrorKind::kInvalid);
  auto r = Deps().RunTool(Sys32("ping.exe"), {"-n", "1", "-w", "1000", host}, {});
  if (!r) return r.error();
  if (r->exitCode != 0) return common::Error(fmt::format("exit status {}", r->exitCode));
  return parseOutput(r->out);
}

bool IsPortInUse(const std::string& network, int port) {
  if (port < 0 || port > 65535) return false;
  if (network == "udp") {
    auto s = platform::UdpSocket::Listen(fmt::format(":{}", port));
    return !s.ok();
  }
  return Deps().Connect("127.0.0.1", static_cast<std::uint16_t>(port), std::chrono::seconds(1)).ok();
}

TCPingResult TCPing(const std::string& host, int port, std::chrono::milliseconds timeout) {
  auto d = Deps();
  const auto start = std::chrono::steady_clock::now();
  auto taken = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  auto ip = IPAddr::Parse(host);
  if (!ip || !ip->v4 || port < 0 || port > 65535) return {false, taken()};
  bool ok = d.Connect(host, static_cast<std::uint16_t>(port), timeout).ok();
  return {ok, taken()};
}

std::string dnsZone(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::vector<std::string_view> labels;
  while (true) {
    auto dot = name.find('.');
    labels.push_back(name.substr(0, dot));
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  if (labels.size() <= 4) return "";
  std::string out;
  for (std::size_t i = 3; i < labels.size(); ++i) {
    if (i > 3) out += '.';
    out += labels[i];
  }
  return out;
}

void SetHostNetDeps(HostNetDeps deps) {
  {
    std::lock_guard lock(DepsMu());
    TheDeps() = std::move(deps);
  }
  std::lock_guard lock(Arp().mu);
  Arp().table = std::make_shared<const std::vector<ArpEntry>>();
}

}  // namespace lumarest::wireguard
