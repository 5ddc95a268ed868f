#include "intern/netwk/dial.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "intern/common/bounded-json.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/netwk/dns-client.h"
#include "intern/netwk/http-client.h"
#include "intern/platform/file.h"
#include "intern/platform/platform.h"
#include "pkg/endpoint/endpoint.h"

namespace lumarest::netwk {

const std::string ServiceDomain = "lumarest.net";

namespace {

std::mutex gHooksMu;
DialControl gDialControl;
std::function<std::vector<std::string>()> gUplinkDNS;
Resolver gSystemResolverForTest;

// knownMu guards the cache, its first load and every write of the file.
std::mutex knownMu;
bool knownLoaded = false;
std::map<std::string, std::vector<std::string>> knownHosts;
std::string hostCacheFileOverride;

common::Result<std::vector<std::string>> SystemResolve(const std::string& host, std::chrono::milliseconds limit) {
  Resolver r;
  {
    std::lock_guard lock(gHooksMu);
    r = gSystemResolverForTest;
  }
  if (r) return r(host, limit);
  return SystemLookup(host, limit);
}

void loadKnownLocked() {
  if (knownLoaded) return;
  knownLoaded = true;
  knownHosts.clear();
  auto text = platform::ReadWholeFile(HostCacheFile());
  if (!text) return;
  auto parsed = common::ParseJson(*text, {.maxBytes = common::kMaxStateFileJson});
  if (!parsed) return;
  try {
    const auto& j = *parsed;
    std::map<std::string, std::vector<std::string>> decoded;
    for (auto it = j.begin(); it != j.end(); ++it) decoded[it.key()] = it.value().get<std::vector<std::string>>();
    knownHosts = std::move(decoded);
  } catch (const std::exception&) {
    knownHosts.clear();
  }
}

}  // namespace

void SetBypassDialControl(DialControl hook) {
  std::lock_guard lock(gHooksMu);
  gDialControl = std::move(hook);
}

void BypassDialControl(const std::string& network, const std::string& address) {
  DialControl hook;
  {
    std::lock_guard lock(gHooksMu);
    hook = gDialControl;
  }
  if (hook) hook(network, address);
}

void SetUplinkDNSFunc(std::function<std::vector<std::string>()> fn) {
  std::lock_guard lock(gHooksMu);
  gUplinkDNS = std::move(fn);
}

void SetSystemResolverForTest(Resolver r) {
  std::lock_guard lock(gHooksMu);
  gSystemResolverForTest = std::move(r);
}

void SetHostCacheFileForTest(const std::string& path) {
  std::lock_guard lock(knownMu);
  hostCacheFileOverride = path;
  knownLoaded = false;
  knownHosts.clear();
}

std::string HostCacheFile() {
  if (!hostCacheFileOverride.empty()) return hostCacheFileOverride;
  return platform::JoinPath(config::Dirs().configDir, "host-cache.json");
}

std::optional<Resolver> UplinkResolver() {
  std::function<std::vector<std::string>()> fn;
  {
    std::lock_guard lock(gHooksMu);
    fn = gUplinkDNS;
  }
  if (!fn) return std::nullopt;
  const auto servers = fn();
  if (servers.empty()) return std::nullopt;
  const std::string server = JoinHostPort(servers.front(), "53");
  return Resolver([server](const std::string& host, std::chrono::milliseconds limit) {
    BypassDialControl("udp", server);
    return QueryA(server, host, std::min(limit, kUplinkLookupTimeout));
  });
}

common::Result<std::vector<std::string>> LookupHost(const std::string& host, const Resolver* resolver) {
  auto result = resolver && *resolver ? (*resolver)(host, kLookupTimeout) : SystemResolve(host, kLookupTimeout);
  if (!result) {
    if (auto uplink = UplinkResolver()) result = (*uplink)(host, kUplinkLookupTimeout);
  }
  if (result && !result->empty()) {
    RememberHost(host, *result);
    return result;
  }
  if (auto remembered = RememberedHost(host); !remembered.empty()) return remembered;
  if (!result) return result.error();
  return common::Error("no address for " + host, common::ErrorKind::kNotExist);
}

std::vector<std::string> ForNetwork(std::string_view network, const std::vector<std::string>& addresses) {
  std::vector<std::string> v4, other;
  for (const auto& a : addresses) {
    auto parsed = endpoint::ParseAddr(a);
    (parsed && !parsed->v6 ? v4 : other).push_back(a);
  }
  const char last = network.empty() ? '\0' : network.back();
  if (last == '4') return v4;
  if (last == '6') return other;
  v4.insert(v4.end(), other.begin(), other.end());
  return v4;
}

void RememberHost(const std::string& host, const std::vector<std::string>& addresses) {
  std::vector<std::string> sorted = addresses;
  std::sort(sorted.begin(), sorted.end());
  std::lock_guard lock(knownMu);
  loadKnownLocked();
  auto it = knownHosts.find(host);
  if (it != knownHosts.end() && it->second == sorted) return;
  if (it == knownHosts.end() && knownHosts.size() >= kMaxKnownHosts) return;
  knownHosts[host] = sorted;
  std::string text;
  try {
    text = nlohmann::json(knownHosts).dump();
  } catch (const std::exception&) {
    return;
  }
  // The cache is best effort: a failed write keeps the previous file and is not reported.
  const std::string path = HostCacheFile();
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << text;
    out.close();
    if (!out) return;
  }
  (void)platform::ReplaceFile(tmp, path);
}

std::vector<std::string> RememberedHost(const std::string& host) {
  std::lock_guard lock(knownMu);
  loadKnownLocked();
  auto it = knownHosts.find(host);
  return it == knownHosts.end() ? std::vector<std::string>{} : it->second;
}

bool SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (hp.empty()) return false;
  if (hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = std::string(hp.substr(1, close - 1));
    port = std::string(hp.substr(close + 2));
    return port.find(':') == std::string::npos;
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (hp.substr(0, colon).find(':') != std::string_view::npos) return false;  // bare IPv6: too many colons
  host = std::string(hp.substr(0, colon));
  port = std::string(hp.substr(colon + 1));
  return true;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

bool IsIPLiteral(std::string_view host) { return endpoint::ParseAddr(host).has_value(); }

common::Result<std::vector<std::string>> DialTargets(const std::string& network, const std::string& address,
                                                     const Resolver* resolver) {
  std::string host, port;
  if (!SplitHostPort(address, host, port) || IsIPLiteral(host)) return std::vector<std::string>{address};
  auto addrs = LookupHost(host, resolver);
  if (!addrs) return addrs.error().Wrap("dial " + network);
  std::vector<std::string> out;
  for (const auto& a : ForNetwork(network, *addrs)) out.push_back(JoinHostPort(a, port));
  if (out.empty()) return common::Error("no " + network + " address for " + host, common::ErrorKind::kNotExist);
  return out;
}

namespace {
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
common::Result<int> ParsePort(std::string_view port) {
  if (!AllDigits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535)
    return common::Error("parsing \"" + std::string(port) + "\": invalid syntax", common::ErrorKind::kInvalid);
  return std::stoi(std::string(port));
}
}  // namespace

common::Result<UDPAddr> ResolveUDP(const std::string& hostPort) {
  std::string host, port;
  if (!SplitHostPort(hostPort, host, port))
    return common::Error("address " + hostPort + ": missing port in address", common::ErrorKind::kInvalid);
  auto p = ParsePort(port);
  if (!p) return p.error();
  if (IsIPLiteral(host)) return UDPAddr{host, *p};
  auto addrs = LookupHost(host);
  if (!addrs) return addrs.error();
  return UDPAddr{ForNetwork("udp", *addrs).front(), *p};
}

namespace {
std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}
}  // namespace

common::Result<std::string> NormalizeConfigServer(std::string_view text) {
  std::string s = Trim(text);
  if (s.empty()) return common::Error("empty server", common::ErrorKind::kInvalid);
  if (!s.starts_with("http://") && !s.starts_with("https://")) s = "https://" + s + "." + ServiceDomain;
  auto parts = SplitUrl(s);
  if (!parts) return common::Error("invalid URL format: " + parts.error().Message(), common::ErrorKind::kInvalid);
  if (parts->host.empty()) return common::Error("no hostname found in URL", common::ErrorKind::kInvalid);
  return s;
}

common::Result<std::vector<std::string>> NameToSubnets32(std::string_view text) {
  std::string s = Trim(text);
  if (s.empty()) return common::Error("empty name", common::ErrorKind::kInvalid);
  std::string host = s;
  if (s.find("://") != std::string::npos) {
    if (auto parts = SplitUrl(s)) host = parts->host;
  }
  if (endpoint::ParsePrefix(host)) return std::vector<std::string>{host};
  if (auto a = endpoint::ParseAddr(host)) {
    if (a->v6) return std::vector<std::string>{};
    return std::vector<std::string>{host + "/32"};
  }
  auto addrs = SystemResolve(host, std::chrono::milliseconds(3000));
  if (!addrs) {
    logging::Debugf("netwk", "Failed to resolve hostname: {}", addrs.error().Message());
    return addrs.error();
  }
  std::vector<std::string> out;
  for (const auto& a : ForNetwork("ip4", *addrs)) out.push_back(a + "/32");
  return out;
}

}  // namespace lumarest::netwk
