#include "intern/windivfw/ipv4.h"

#include <fmt/format.h>

namespace lumarest::windivfw {

std::optional<std::uint32_t> ParseIPv4(std::string_view text) {
  std::uint32_t out = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t start = i;
    unsigned v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) v = v * 10 + unsigned(text[i++] - '0');
    if (i == start || v > 255 || (i - start > 1 && text[start] == '0')) return std::nullopt;
    out = out << 8 | v;
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

namespace detail {
std::atomic<std::uint64_t> addressesFormatted{0};
}

std::uint64_t AddressesFormatted() { return detail::addressesFormatted.load(std::memory_order_relaxed); }

std::string FormatIPv4(std::uint32_t ip) { return fmt::format("{}", IPv4Text{ip}); }

NetworkParse ParseNetwork(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return {std::nullopt, fmt::format("invalid CIDR address: {}", text)};
  auto ip = ParseIPv4(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  int prefix = 0;
  bool ok = ip.has_value() && !bits.empty() && bits.size() <= 2;
  for (char c : bits) {
    if (c < '0' || c > '9') ok = false;
    else prefix = prefix * 10 + (c - '0');
  }
  if (!ok || prefix > 32 || (bits.size() > 1 && bits[0] == '0'))
    return {std::nullopt, fmt::format("invalid CIDR address: {}", text)};
  Network n;
  n.prefix = prefix;
  n.mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
  n.addr = *ip & n.mask;
  return {n, {}};
}

}  // namespace lumarest::windivfw
