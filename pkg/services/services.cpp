#include "pkg/services/services.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

namespace lumarest::services {

namespace {

constexpr std::array<std::string_view, 9> kProtos = {"ftp", "rdp", "smb", "ssh", "vnc", "http", "none", "rtsp", "https"};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Characters, not bytes: every byte that does not continue a UTF-8 sequence starts one.
std::size_t CharCount(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

const std::vector<Def>& DefaultDefs() {
  static const std::vector<Def> defs = {
      {21, "ftp", "FTP"},           {22, "ssh", "Terminal"},          {80, "http", "Web"},
      {443, "https", "Web"},        {445, "smb", "Files"},            {554, "rtsp", "Camera"},
      {2283, "http", "Immich"},     {3000, "http", "Web"},            {3389, "rdp", "Remote Desktop"},
      {5000, "http", "Web"},        {5001, "https", "Web"},           {5900, "vnc", "Screen Share"},
      {8000, "http", "Web"},        {8006, "https", "Proxmox"},       {8080, "http", "Web"},
      {8096, "http", "Media Server"}, {8123, "http", "Home Assistant"}, {8443, "https", "Web"},
      {8888, "http", "Web"},        {9000, "http", "Web"},            {9090, "http", "Web"},
      {9443, "https", "Web"},       {32400, "http", "Plex"},
  };
  return defs;
}

bool Valid(int port, std::string_view proto, std::string_view label) {
  if (port < 1 || port > 65535) return false;
  if (std::find(kProtos.begin(), kProtos.end(), proto) == kProtos.end()) return false;
  std::size_t n = CharCount(Trim(label));
  return n >= 1 && n <= kMaxLabelChars;
}

std::vector<Def> Merge(const std::vector<Def>& defaults, const std::vector<Def>& custom) {
  std::map<int, Def> byPort;
  for (const auto& d : defaults) byPort[d.Port] = d;
  for (const auto& c : custom) {
    if (!Valid(c.Port, c.Proto, c.Label)) continue;
    auto it = byPort.find(c.Port);
    if (it != byPort.end()) {
      it->second = c;
    } else if (byPort.size() < kMaxPorts) {
      byPort.emplace(c.Port, c);
    }
  }
  std::vector<Def> out;
  out.reserve(byPort.size());
  for (auto& [port, d] : byPort) out.push_back(d);
  return out;
}

std::vector<int> Ports(const std::vector<Def>& defs) {
  std::vector<int> out;
  out.reserve(defs.size());
  for (const auto& d : defs) out.push_back(d.Port);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<Def> Lookup(const std::vector<Def>& defs, int port) {
  for (const auto& d : defs)
    if (d.Port == port) return d;
  return std::nullopt;
}

std::pair<std::string, std::string> DefaultPortService(std::string_view text, const std::vector<Def>& defs) {
  std::vector<int> ports;
  for (;;) {
    std::size_t comma = text.find(',');
    std::string_view piece = Trim(text.substr(0, comma));
    int v = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (!piece.empty() && piece[0] != '-' && ec == std::errc() && ptr == piece.data() + piece.size() && v > 0)
      ports.push_back(v);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (ports.empty()) return {"", ""};
  std::sort(ports.begin(), ports.end());
  for (std::string_view proto : {"https", "http"}) {
    for (int p : ports) {
      auto d = Lookup(defs, p);
      if (d && d->Proto == proto) return {std::to_string(p), std::string(proto)};
    }
  }
  auto d = Lookup(defs, ports.front());
  std::string proto = d && d->Proto != "none" ? d->Proto : "";
  return {std::to_string(ports.front()), proto};
}

}  // namespace lumarest::services
