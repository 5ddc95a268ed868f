#include "cmd/lumarest/screens/format.h"

#include <cctype>

#include <fmt/format.h>

#include <mutex>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "cmd/lumarest/screens/net.h"
#include "intern/logging/logging.h"
#include "intern/platform/adapters.h"

namespace lumarest::screens {

std::string Reset, Bold, Black, Red, Green, Yellow, Blue, Magenta, Cyan, White;

void WriteRaw(std::FILE* stream, const std::string& text) {
  std::fflush(stream);
#ifdef _WIN32
  int old = _setmode(_fileno(stream), _O_BINARY);
#endif
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
#ifdef _WIN32
  if (old != -1) _setmode(_fileno(stream), old);
#endif
}

std::string CountIEC(std::int64_t bytes) {
  constexpr std::int64_t kUnit = 1024;
  if (bytes < kUnit) return fmt::format("{}B", bytes);
  std::int64_t div = kUnit;
  int exp = 0;
  for (std::int64_t n = bytes / kUnit; n >= kUnit && exp < 5; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f}{}", static_cast<double>(bytes) / static_cast<double>(div), "KMGTPE"[exp]);
}

namespace {
std::mutex hooksMu;
InterfaceLister lister;
Resolver resolver;

InterfaceLister CurrentLister() {
  std::lock_guard lock(hooksMu);
  if (lister) return lister;
  return []() -> common::Result<std::vector<HostInterface>> {
    auto list = platform::Adapters();
    if (!list) return list.error();
    std::vector<HostInterface> out;
    for (auto& a : *list) {
      HostInterface h{a.name, {}};
      for (auto& x : a.addresses) h.addresses.push_back(std::move(x.ip));
      out.push_back(std::move(h));
    }
    return out;
  };
}

Resolver CurrentResolver() {
  std::lock_guard lock(hooksMu);
  if (resolver) return resolver;
  return ResolveHost;
}

bool IsIPLiteral(const std::string& host) { return ParseIP(host).has_value(); }
}  // namespace

void SetInterfaceLister(InterfaceLister l) {
  std::lock_guard lock(hooksMu);
  lister = std::move(l);
}

void SetResolver(Resolver r) {
  std::lock_guard lock(hooksMu);
  resolver = std::move(r);
}

common::Result<std::string> GetIfIP(const std::string& ifname) {
  auto list = CurrentLister()();
  if (!list) {
    logging::Errorf("cli", "{}", list.error().Message());
    return list.error();
  }
  for (const auto& itf : *list) {
    if (itf.name != ifname) continue;
    for (const auto& a : itf.addresses) {
      if (a.size() == 4) return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
      if (a.size() == 16) {
        bool mapped = a[10] == 0xff && a[11] == 0xff;
        for (int i = 0; i < 10 && mapped; ++i) mapped = a[i] == 0;
        if (mapped) return fmt::format("{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
      }
    }
    return std::string();
  }
  return std::string();
}

std::string SelfSecureIP(const std::string& ifname, const models::Config& cfg) {
  const auto& self = cfg.Wireguard.Self;
  if (self && !self->SecureIP.empty()) return self->SecureIP;
  auto ip = GetIfIP(ifname);
  return ip ? *ip : std::string();
}

std::string ResolveProxyEndpoint(const std::string& endpoint, const std::map<std::string, std::string>& endpoints) {
  if (endpoint.rfind("127.", 0) != 0) return endpoint;
  std::string ep = endpoint;
  auto colon = ep.rfind(':');
  if (colon != std::string::npos) {
    auto it = endpoints.find(ep.substr(colon + 1));
    if (it != endpoints.end()) ep = it->second;
  }
  auto hp = SplitHostPort(ep);
  if (!hp) return ep;
  if (IsIPLiteral(hp->first)) return ep;
  auto addrs = CurrentResolver()(hp->first);
  if (addrs.empty()) return ep;
  return addrs.front() + ":" + hp->second;
}

SelfEndpoint SelfEndpointAndProxy(int proxyPort, int listenPort, const std::vector<std::string>& peerEndpoints) {
  SelfEndpoint out{fmt::format("0.0.0.0:{}", listenPort), ""};
  for (const auto& ep : peerEndpoints) {
    if (ep.rfind("127.", 0) != 0) continue;
    out.proxy = fmt::format("lo:{}", listenPort);
    if (proxyPort > 0) out.endpoint = fmt::format("0.0.0.0:{}", proxyPort);
    break;
  }
  return out;
}

std::string CutBytes(std::string_view name, std::size_t column) {
  if (name.size() <= column || column == 0) return std::string(name);
  std::size_t end = column - 1;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end)) + "\xE2\x80\xA6";
}

std::vector<std::string> FilterWords(std::string_view text, bool lower) {
  std::vector<std::string> words;
  if (text.empty()) return words;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    std::string w(piece);
    if (lower)
      for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    words.push_back(std::move(w));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return words;
}

bool AnyWordIn(const std::vector<std::string>& words, std::string_view text) {
  if (words.empty()) return true;
  for (const auto& w : words)
    if (!w.empty() && text.find(w) != std::string_view::npos) return true;
  return false;
}

std::string CompactDuration(std::chrono::seconds d) {
  auto s = d.count();
  if (s < 0) s = 0;
  if (s >= 3600) return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
  if (s >= 60) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

}  // namespace lumarest::screens
