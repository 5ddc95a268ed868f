#include "intern/wireguard/ipnet.h"

#include <charconv>

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace lumarest::wireguard {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ParseV4(std::string_view s, std::uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    unsigned v = 0;
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 3) v = v * 10 + unsigned(s[n++] - '0');
    if (v > 255 || (n > 1 && s[0] == '0')) return false;
    out[part] = static_cast<std::uint8_t>(v);
    s.remove_prefix(n);
    if (part < 3) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
  }
  return s.empty();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseV6(std::string_view s, std::uint8_t* out) {
  std::uint16_t words[8] = {};
  int count = 0, gap = -1;
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
  } else if (s.starts_with(":")) {
    return false;
  }
  while (!s.empty()) {
    if (count == 8) return false;
    // A trailing dotted IPv4 part fills two words.
    if (s.find('.') != std::string_view::npos && s.find(':') == std::string_view::npos) {
      std::uint8_t v4[4];
      if (count > 6 || !ParseV4(s, v4)) return false;
      words[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      words[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      s = {};
      break;
    }
    unsigned v = 0;
    std::size_t n = 0;
    while (n < s.size() && n < 4 && HexDigit(s[n]) >= 0) v = v * 16 + unsigned(HexDigit(s[n++]));
    if (n == 0) return false;
    words[count++] = static_cast<std::uint16_t>(v);
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':') return false;
    s.remove_prefix(1);
    if (!s.empty() && s[0] == ':') {
      if (gap >= 0) return false;
      gap = count;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;
    }
  }
  if (gap < 0 && count != 8) return false;
  if (gap >= 0 && count > 7) return false;
  std::uint16_t full[8] = {};
  if (gap >= 0) {
    for (int i = 0; i < gap; ++i) full[i] = words[i];
    int tail = count - gap;
    for (int i = 0; i < tail; ++i) full[8 - tail + i] = words[gap + i];
  } else {
    std::copy(words, words + 8, full);
  }
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(full[i] & 0xff);
  }
  return true;
}

}  // namespace

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  IPAddr a;
  if (ParseV4(text, a.bytes.data())) {
    a.v4 = true;
    return a;
  }
  if (ParseV6(text, a.bytes.data())) {
    a.v4 = false;
    return a;
  }
  return std::nullopt;
}

std::string IPAddr::String() const {
  if (v4) {
    // Written by hand: every peer's address and endpoint is formatted for each status view.
    char buf[16];
    char* at = buf;
    for (int i = 0; i < 4; ++i) {
      if (i) *at++ = '.';
      at = std::to_chars(at, buf + sizeof(buf), bytes[i]).ptr;
    }
    return std::string(buf, at);
  }
  std::uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of two or more zero words becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) bestStart = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", w[i]);
  }
  return out;
}

bool IPAddr::IsLoopback() const {
  if (v4) return bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

std::string IPNet::String() const { return addr.String() + "/" + std::to_string(prefix); }

common::Result<IPNet> IPNet::ParseCIDR(std::string_view text) {
  auto slash = text.find('/');
  auto bad = [&] { return common::Error(fmt::format("invalid CIDR address: {}", text), common::ErrorKind::kInvalid); };
  if (slash == std::string_view::npos) return bad();
  auto a = IPAddr::Parse(text.substr(0, slash));
  auto p = text.substr(slash + 1);
  if (!a || p.empty() || p.size() > 3) return bad();
  int prefix = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return bad();
    prefix = prefix * 10 + (c - '0');
  }
  if (p.size() > 1 && p[0] == '0') return bad();
  int bits = a->v4 ? 32 : 128;
  if (prefix > bits) return bad();
  IPNet n{*a, prefix};
  for (int i = 0; i < bits / 8; ++i) {
    int keep = std::clamp(prefix - i * 8, 0, 8);
    n.addr.bytes[i] &= static_cast<std::uint8_t>(keep == 0 ? 0 : (0xff << (8 - keep)) & 0xff);
  }
  return n;
}

std::string UdpEndpoint::String() const {
  std::string out = ip.v4 ? ip.String() : "[" + ip.String() + "]";
  out += ':';
  out += std::to_string(port);
  return out;
}

std::optional<UdpEndpoint> UdpEndpoint::Parse(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with("[")) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto ip = IPAddr::Parse(host);
  if (!ip || (text.starts_with("[") == ip->v4) || port.empty() || port.size() > 5) return std::nullopt;
  unsigned p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + unsigned(c - '0');
  }
  if (p > 65535) return std::nullopt;
  return UdpEndpoint{*ip, static_cast<std::uint16_t>(p)};
}

std::vector<IPNet> ParseIPList(std::string_view text) {
  std::vector<IPNet> out;
  while (true) {
    auto comma = text.find(',');
    auto entry = Trim(text.substr(0, comma));
    if (!entry.empty()) {
      std::string e(entry);
      if (e.find('/') == std::string::npos) e += "/32";
      if (auto n = IPNet::ParseCIDR(e)) out.push_back(*n);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string FormatIPNets(const std::vector<IPNet>& nets) {
  std::string out = "[";
  for (std::size_t i = 0; i < nets.size(); ++i) {
    if (i) out += ", ";
    out += nets[i].String();
  }
  return out + "]";
}

bool ContainsIPNets(const std::vector<IPNet>& a, const std::vector<IPNet>& b) {
  std::set<std::string> have;
  for (const auto& n : a) have.insert(n.String());
  return std::all_of(b.begin(), b.end(), [&](const IPNet& n) { return have.count(n.String()) > 0; });
}

bool IPNetsEqual(const std::vector<IPNet>& a, const std::vector<IPNet>& b) {
  return a.size() == b.size() && ContainsIPNets(a, b);
}

}  // namespace lumarest::wireguard
