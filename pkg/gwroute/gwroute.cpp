#include "pkg/gwroute/gwroute.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace lumarest::gwroute {

namespace {

std::string TrimLower(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

endpoint::Prefix Masked(endpoint::Prefix p) {
  int bytes = p.addr.v6 ? 16 : 4;
  for (int i = 0; i < bytes; ++i) {
    int keep = std::clamp(p.bits - i * 8, 0, 8);
    p.addr.bytes[i] &= static_cast<std::uint8_t>(keep == 0 ? 0 : (0xff << (8 - keep)) & 0xff);
  }
  return p;
}

// The well-known NAT64 prefix 64:ff9b::/96.
const endpoint::Addr& Nat64Prefix() {
  static const endpoint::Addr a = *endpoint::ParseAddr("64:ff9b::");
  return a;
}

}  // namespace

std::string NormalizeDest(std::string_view dest) {
  std::string t = TrimLower(dest);
  if (t == "0/0" || t == "all" || t == "0.0.0.0/0" || t == "0.0.0.0/1" || t == "128.0.0.0/1")
    return std::string(kAllTraffic);
  return std::string(dest);
}

bool IsForbiddenAll(std::string_view dest) {
  std::string t = TrimLower(dest);
  return t == "::/0" || t == "::/1" || t == "8000::/1";
}

std::optional<endpoint::Prefix> ParseNet(std::string_view text) {
  std::string t(text);
  if (t.find('/') == std::string::npos) t += "/32";
  auto p = endpoint::ParsePrefix(t);
  if (!p) return std::nullopt;
  return Masked(*p);
}

std::string AddrString(const endpoint::Addr& a) {
  const auto& b = a.bytes;
  if (!a.v6) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  std::uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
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

std::string NetString(const endpoint::Prefix& p) { return AddrString(Masked(p).addr) + "/" + std::to_string(p.bits); }

bool Overlap(std::string_view a, std::string_view b) {
  auto pa = ParseNet(a), pb = ParseNet(b);
  if (!pa || !pb) return false;
  return pa->Contains(pb->addr) || pb->Contains(pa->addr);
}

bool samePrefix(std::string_view a, std::string_view b) {
  auto pa = ParseNet(a), pb = ParseNet(b);
  return pa && pb && NetString(*pa) == NetString(*pb);
}

common::Status CheckPrefixes(std::string_view dest, const std::vector<std::string>& prefixes, std::string_view mesh,
                             const std::vector<Claim>& claims) {
  for (const auto& p : prefixes) {
    if (p == kAllTraffic) continue;
    if (!mesh.empty() && Overlap(p, mesh)) return common::Error(fmt::format("{} is inside the Lumarest network", p));
    for (const auto& c : claims) {
      if (c.Dest == dest) continue;
      for (const auto& held : c.Prefixes)
        if (samePrefix(p, held)) return common::Error(fmt::format("{} is already routed by {}", p, c.Dest));
    }
  }
  return common::Ok();
}

std::vector<std::string> DNS64Prefixes(std::string_view networks) {
  std::vector<std::string> out;
  while (true) {
    auto comma = networks.find(',');
    std::string part = TrimLower(networks.substr(0, comma));
    if (part.find('/') != std::string::npos) {
      if (auto p = endpoint::ParsePrefix(part); p && !p->addr.v6) {
        endpoint::Prefix q = Masked(*p);
        endpoint::Prefix v6{Nat64Prefix(), 96 + q.bits};
        std::copy(q.addr.bytes.begin(), q.addr.bytes.begin() + 4, v6.addr.bytes.begin() + 12);
        out.push_back(NetString(v6));
      }
    }
    if (comma == std::string_view::npos) break;
    networks.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> HoldAddresses(std::map<std::string, std::int64_t>& seen,
                                       const std::vector<std::string>& current, common::TimePoint now,
                                       common::Duration hold) {
  const std::int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(hold).count();
  for (const auto& a : current) seen[a] = t;
  std::vector<std::string> kept;
  for (auto it = seen.begin(); it != seen.end();) {
    if (t - it->second > limit) {
      it = seen.erase(it);
    } else {
      kept.push_back(it->first);
      ++it;
    }
  }
  return kept;  // map order is text order
}

}  // namespace lumarest::gwroute
