#include "intern/discovery/parse.h"

#include <algorithm>
#include <cctype>

namespace lumarest::discovery {
namespace {

using common::Error;
using common::ErrorKind;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// "aa-bb-cc-dd-ee-ff" (either case, "-" or ":") to the lower-case colon form; empty otherwise.
std::string NormalMac(std::string_view s) {
  if (s.size() != 17) return {};
  std::string out;
  for (std::size_t i = 0; i < 17; ++i) {
    if (i % 3 == 2) {
      if (s[i] != '-' && s[i] != ':') return {};
      out.push_back(':');
    } else {
      if (!IsHex(s[i])) return {};
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s[i]))));
    }
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !IsBlank(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

Error TooLarge(std::string_view what) { return Error(std::string(what) + " too large", ErrorKind::kInvalid); }

// Past a possibly compressed name: labels end at a zero byte or at a pointer's two bytes.
std::size_t SkipName(std::span<const std::uint8_t> msg, std::size_t off) {
  while (off < msg.size()) {
    const std::uint8_t len = msg[off];
    if (len == 0) return off + 1;
    if (len >= 192) return off + 2;
    off += 1 + std::size_t{len};
  }
  return off;
}

}  // namespace

std::optional<std::uint32_t> ParseIPv4(std::string_view text) {
  std::uint32_t ip = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    std::uint32_t v = 0;
    std::size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      v = v * 10 + static_cast<std::uint32_t>(text[i] - '0');
      if (++digits > 3 || v > 255) return std::nullopt;
      ++i;
    }
    if (digits > 1 && text[i - digits] == '0') return std::nullopt;  // no octal-looking parts
    ip = (ip << 8) | v;
    if (++parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return ip;
}

std::string FormatIPv4(std::uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." + std::to_string((ip >> 8) & 0xff) +
         "." + std::to_string(ip & 0xff);
}

common::Result<std::vector<ArpEntry>> ParseArpOutput(std::string_view text) {
  if (text.size() > kMaxArpBytes) return TooLarge("arp output");
  std::vector<ArpEntry> rows;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const auto f = Fields(line);
    if (f.size() < 3 || f[0].find('.') == std::string_view::npos || f[1].find('-') == std::string_view::npos) continue;
    // A row whose address column is not a hardware address is left out rather than shown.
    std::string mac = NormalMac(f[1]);
    if (mac.empty()) continue;
    if (rows.size() >= kMaxArpRows) return TooLarge("arp table");
    rows.push_back({std::string(f[0]), std::move(mac)});
  }
  return rows;
}

bool HasOnlyHostnameBytes(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '-' || c == '_' || c == '.';
  });
}

bool IsValidHostname(std::string_view name) {
  if (name.size() < 2 || name.size() > 63) return false;
  if (name.find(':') != std::string_view::npos) return false;
  if (std::count(name.begin(), name.end(), '.') == 3) return false;
  if (name.size() > 10 && std::all_of(name.begin(), name.end(), [](char c) { return IsHex(c) || c == '-'; }))
    return false;
  return true;
}

std::array<std::uint8_t, 50> BuildNetBIOSRequest() {
  std::array<std::uint8_t, 50> r{};
  r[1] = 0x01;  // transaction ID
  r[5] = 0x01;  // one question
  r[12] = 0x20;
  r[13] = 0x43;
  r[14] = 0x4B;
  for (int i = 15; i < 45; ++i) r[i] = 0x41;
  r[45] = 0x00;
  r[46] = 0x00;
  r[47] = 0x21;  // NBSTAT
  r[48] = 0x00;
  r[49] = 0x01;  // IN
  return r;
}

common::Result<std::string> ParseNetBIOSResponse(std::span<const std::uint8_t> msg) {
  if (msg.size() > kMaxAnswerBytes) return TooLarge("NetBIOS answer");
  if (msg.size() < 57) return std::string();
  const std::size_t count = msg[56];
  if (count == 0 || msg.size() < 75) return std::string();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 57 + 18 * i;
    if (at + 18 > msg.size()) break;
    const std::uint8_t suffix = msg[at + 15];
    if (suffix != 0x00 && suffix != 0x20) continue;
    std::string_view name(reinterpret_cast<const char*>(msg.data() + at), 15);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.remove_suffix(1);
    if (!name.empty() && IsValidHostname(name) && HasOnlyHostnameBytes(name)) return Lower(name);
  }
  return std::string();
}

std::string BuildReverseName(std::string_view ipv4) {
  const auto ip = ParseIPv4(ipv4);
  if (!ip) return {};
  return std::to_string(*ip & 0xff) + "." + std::to_string((*ip >> 8) & 0xff) + "." +
         std::to_string((*ip >> 16) & 0xff) + "." + std::to_string(*ip >> 24) + ".in-addr.arpa";
}

common::Result<std::vector<std::uint8_t>> BuildMDNSQuery(std::string_view name) {
  if (name.size() > kMaxNameBytes) return TooLarge("query name");
  std::vector<std::uint8_t> q(12, 0);
  q[5] = 0x01;
  while (!name.empty()) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (label.empty()) continue;
    if (label.size() > 63) return Error("query label too long", ErrorKind::kInvalid);
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0x00, 0x00, 0x0C, 0x00, 0x01});
  return q;
}

common::Result<std::string> ReadDNSName(std::span<const std::uint8_t> msg, std::size_t offset) {
  if (msg.size() > kMaxAnswerBytes) return TooLarge("DNS message");
  std::string name;
  int labels = 0;
  std::size_t runStart = offset;
  std::size_t pos = offset;
  while (pos < msg.size()) {
    const std::uint8_t len = msg[pos];
    if (len == 0) break;
    if (len >= 192) {
      if (pos + 1 >= msg.size()) break;
      const std::size_t target = (std::size_t{len & 0x3fu} << 8) | msg[pos + 1];
      // Only strictly backward jumps, so every name ends.
      if (target >= runStart) break;
      runStart = pos = target;
      continue;
    }
    if (pos + 1 + len > msg.size()) break;
    if (++labels > kMaxNameLabels) return TooLarge("DNS name");
    if (!name.empty()) name.push_back('.');
    name.append(reinterpret_cast<const char*>(msg.data() + pos + 1), len);
    if (name.size() > kMaxNameBytes) return TooLarge("DNS name");
    pos += 1 + std::size_t{len};
  }
  return name;
}

common::Result<std::string> ParseMDNSResponse(std::span<const std::uint8_t> msg) {
  if (msg.size() > kMaxAnswerBytes) return TooLarge("mDNS answer");
  if (msg.size() < 12 || (msg[2] & 0x80) == 0 || (msg[6] == 0 && msg[7] == 0)) return std::string();
  std::size_t off = SkipName(msg, 12) + 4;
  off = SkipName(msg, off) + 10;
  if (off > msg.size()) return std::string();
  return ReadDNSName(msg, off);
}

std::string MDNSHostname(std::string_view name) {
  if (name.size() > 5 && name.ends_with(".local")) name.remove_suffix(6);
  if (name.ends_with('.')) name.remove_suffix(1);
  if (!HasOnlyHostnameBytes(name)) return {};
  return Lower(name);
}

std::string ReverseDNSHostname(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.find("router") != std::string_view::npos || name.find("gateway") != std::string_view::npos ||
      name.starts_with("dhcp-") || name.starts_with("dynamic-"))
    return {};
  const auto dot = name.find('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  if (!IsValidHostname(name) || !HasOnlyHostnameBytes(name)) return {};
  return Lower(name);
}

namespace {

std::string_view LocalName(std::string_view qname) {
  const auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// The host of "scheme://[user@]host[:port]/...", brackets of an IPv6 literal removed.
std::string_view UrlHost(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  std::string_view auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (const auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  if (auth.starts_with('[')) {
    const auto close = auth.find(']');
    return close == std::string_view::npos ? std::string_view() : auth.substr(1, close - 1);
  }
  return auth.substr(0, auth.find(':'));
}

}  // namespace

common::Result<ProbeMatches> ParseProbeMatches(std::string_view xml) {
  if (xml.size() > kMaxProbeMatchBytes) return TooLarge("WS-Discovery reply");
  const Error malformed("malformed WS-Discovery reply", ErrorKind::kInvalid);
  ProbeMatches out;
  int depth = 0;
  int matchDepth = 0;  // depth of the open ProbeMatch element, 0 outside one
  bool matchHasAddr = false;
  std::size_t matches = 0;
  std::size_t i = 0;
  while ((i = xml.find('<', i)) != std::string_view::npos) {
    const std::string_view rest = xml.substr(i);
    if (rest.starts_with("<?") || rest.starts_with("<!--") || rest.starts_with("<![CDATA[") || rest.starts_with("<!")) {
      const std::string_view end = rest.starts_with("<?") ? "?>" : rest.starts_with("<!--") ? "-->"
                                                         : rest.starts_with("<![CDATA[") ? "]]>" : ">";
      const auto e = xml.find(end, i + 2);
      if (e == std::string_view::npos) return malformed;
      i = e + end.size();
      continue;
    }
    // The end of the tag, skipping quoted attribute values.
    std::size_t j = i + 1;
    char quote = 0;
    for (; j < xml.size(); ++j) {
      const char c = xml[j];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (j >= xml.size()) return malformed;
    std::string_view tag = xml.substr(i + 1, j - i - 1);
    i = j + 1;
    if (tag.starts_with('/')) {
      if (depth == 0) return malformed;
      if (depth == matchDepth) matchDepth = 0;
      --depth;
      continue;
    }
    const bool selfClosing = tag.ends_with('/');
    const std::string_view local = LocalName(tag.substr(0, tag.find_first_of(" \t\r\n/")));
    if (local.empty()) return malformed;
    if (selfClosing) continue;
    if (++depth > kMaxXmlDepth) return Error("WS-Discovery reply nested too deeply", ErrorKind::kInvalid);
    if (local == "ProbeMatch" && matchDepth == 0) {
      if (++matches > kMaxProbeMatches) return TooLarge("WS-Discovery match list");
      matchDepth = depth;
      matchHasAddr = false;
    } else if (local == "XAddrs" || local == "RelatesTo") {
      const auto e = xml.find('<', i);
      const std::string_view text = Trim(xml.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i));
      if (local == "RelatesTo") {
        if (out.relatesTo.empty()) out.relatesTo = std::string(text);
      } else if (matchDepth != 0 && !matchHasAddr) {
        matchHasAddr = true;
        const auto first = Fields(text);
        if (!first.empty()) {
          const auto host = UrlHost(first[0]);
          if (!host.empty() && host.size() <= kMaxNameBytes) out.hosts.emplace_back(host);
        }
      }
    }
  }
  if (depth != 0) return malformed;
  return out;
}

}  // namespace lumarest::discovery
