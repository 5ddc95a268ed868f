#include "pkg/endpoint/endpoint.h"

#include <charconv>
#include <vector>

namespace lumarest::endpoint {

namespace {

std::optional<std::array<std::uint8_t, 4>> ParseV4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    std::size_t end = i < 3 ? s.find('.') : s.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view part = s.substr(0, end);
    if (part.empty() || part.size() > 3) return std::nullopt;
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    unsigned v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(v);
    s = i < 3 ? s.substr(end + 1) : std::string_view();
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<std::uint8_t, 16>> ParseV6(std::string_view s) {
  std::vector<std::uint16_t> head, tail;
  bool gap = false;
  std::vector<std::uint16_t>* cur = &head;
  if (s.size() >= 2 && s.substr(0, 2) == "::") {
    gap = true;
    cur = &tail;
    s.remove_prefix(2);
  } else if (!s.empty() && s[0] == ':') {
    return std::nullopt;
  }
  bool v4Tail = false;
  std::array<std::uint8_t, 4> v4{};
  while (!s.empty()) {
    std::size_t colon = s.find(':');
    std::string_view group = s.substr(0, colon);
    if (group.find('.') != std::string_view::npos) {
      // An embedded IPv4 address ends the literal.
      if (colon != std::string_view::npos) return std::nullopt;
      auto a = ParseV4(group);
      if (!a) return std::nullopt;
      v4 = *a;
      v4Tail = true;
      s = {};
      break;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : group) {
      int d = HexDigit(c);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    cur->push_back(static_cast<std::uint16_t>(v));
    if (colon == std::string_view::npos) {
      s = {};
      break;
    }
    s.remove_prefix(colon + 1);
    if (!s.empty() && s[0] == ':') {
      if (gap) return std::nullopt;
      gap = true;
      cur = &tail;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return std::nullopt;  // trailing single colon
    }
  }
  std::size_t groups = head.size() + tail.size() + (v4Tail ? 2 : 0);
  if (gap ? groups > 7 : groups != 8) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::size_t i = 0;
  for (auto g : head) {
    out[i++] = static_cast<std::uint8_t>(g >> 8);
    out[i++] = static_cast<std::uint8_t>(g);
  }
  i = 16 - tail.size() * 2 - (v4Tail ? 4 : 0);
  for (auto g : tail) {
    out[i++] = static_cast<std::uint8_t>(g >> 8);
    out[i++] = static_cast<std::uint8_t>(g);
  }
  if (v4Tail)
    for (auto b : v4) out[i++] = b;
  return out;
}

bool InV4(const Addr& a, std::uint8_t b0, std::uint8_t b1, int bits) {
  Prefix p;
  p.addr.bytes[0] = b0;
  p.addr.bytes[1] = b1;
  p.bits = bits;
  return !a.v6 && p.Contains(a);
}

}  // namespace

bool Prefix::Contains(const Addr& a) const {
  if (a.v6 != addr.v6) return false;
  int full = bits / 8;
  for (int i = 0; i < full; ++i)
    if (a.bytes[i] != addr.bytes[i]) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a.bytes[full] & mask) == (addr.bytes[full] & mask);
}

std::optional<Addr> ParseAddr(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Addr a;
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseV4(text);
    if (!v4) return std::nullopt;
    std::copy(v4->begin(), v4->end(), a.bytes.begin());
    return a;
  }
  auto v6 = ParseV6(text);
  if (!v6) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(std::begin(kMapped), std::end(kMapped), v6->begin())) {
    std::copy(v6->begin() + 12, v6->end(), a.bytes.begin());
    return a;
  }
  a.v6 = true;
  a.bytes = *v6;
  return a;
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = ParseAddr(text.substr(0, slash));
  if (!a) return std::nullopt;
  std::string_view bitsText = text.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  if (bitsText.size() > 1 && bitsText[0] == '0') return std::nullopt;
  int bits = 0;
  auto [ptr, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (ec != std::errc() || ptr != bitsText.data() + bitsText.size()) return std::nullopt;
  // An IPv4-mapped literal keeps its IPv6 prefix length meaning.
  int maxBits = text.substr(0, slash).find(':') != std::string_view::npos ? 128 : a->Bits();
  if (bits < 0 || bits > maxBits) return std::nullopt;
  if (!a->v6 && maxBits == 128) {
    if (bits < 96) return std::nullopt;
    bits -= 96;
  }
  return Prefix{*a, bits};
}

std::string_view HostPart(std::string_view s) {
  if (!s.empty() && s[0] == '[') {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos) return s;
    std::string_view rest = s.substr(close + 1);
    if (rest.empty() || (rest[0] == ':' && rest.find(':', 1) == std::string_view::npos))
      return s.substr(1, close - 1);
    return s;
  }
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return s;
  return s.substr(0, colon);
}

bool IsUndialable(std::string_view text) {
  if (text.empty()) return false;
  auto a = ParseAddr(HostPart(text));
  if (!a) return false;
  if (!a->v6) {
    return InV4(*a, 127, 0, 8) || InV4(*a, 10, 0, 8) || InV4(*a, 172, 16, 12) || InV4(*a, 192, 168, 16) ||
           InV4(*a, 169, 254, 16) || InV4(*a, 224, 0, 24) || InV4(*a, 100, 64, 10);
  }
  const auto& b = a->bytes;
  static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (b == kLoopback) return true;
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  if (b[0] == 0xFF && (b[1] & 0x0F) == 0x02) return true;  // link-local scope multicast
  return false;
}

}  // namespace lumarest::endpoint
