#include "intern/platform/dns-servers.h"

namespace lumarest::platform {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Strict dotted quad: four decimal parts of 0..255, no signs, no leading "0x".
bool ParseDotted4(std::string_view s, std::uint32_t& out) {
  std::uint32_t ip = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') v = v * 10 + unsigned(s[n++] - '0');
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return false;  // no octal look-alikes
    ip = (ip << 8) | v;
    s.remove_prefix(n);
  }
  if (!s.empty()) return false;
  out = ip;
  return true;
}

}  // namespace

std::vector<std::uint32_t> ParseResolvConf(std::string_view text) {
  std::vector<std::uint32_t> out;
  while (!text.empty() && out.size() < kMaxDnsServers) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    constexpr std::string_view kKey = "nameserver";
    if (!line.starts_with(kKey) || line.size() == kKey.size() || !IsBlank(line[kKey.size()])) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    std::size_t end = 0;
    while (end < line.size() && !IsBlank(line[end]) && line[end] != '#' && line[end] != ';') ++end;
    std::uint32_t ip = 0;
    if (!ParseDotted4(line.substr(0, end), ip)) continue;  // IPv6 and names are not ours to ask
    bool seen = false;
    for (auto s : out) seen = seen || s == ip;
    if (!seen) out.push_back(ip);
  }
  return out;
}

}  // namespace lumarest::platform
