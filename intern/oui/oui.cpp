#include "intern/oui/oui.h"

#include <algorithm>
#include <optional>

namespace lumarest::oui {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), Lower);
  return out;
}

}  // namespace

std::optional<std::string_view> FindVendor(const Table& table, std::string_view key) {
  if (key.size() != 6) return std::nullopt;
  std::uint32_t prefix = 0;
  for (char c : key) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    prefix = prefix << 4 | static_cast<std::uint32_t>(d);
  }
  const std::uint32_t* end = table.prefixes + table.size;
  const std::uint32_t* it = std::lower_bound(table.prefixes, end, prefix);
  if (it == end || *it != prefix) return std::nullopt;
  std::size_t i = static_cast<std::size_t>(it - table.prefixes);
  return std::string_view(table.blob + table.offsets[i], table.lengths[i]);
}

VendorLookup::VendorLookup(const Table& table, std::set<std::string> ownMACs)
    : table_(table), ownMACs_(ownMACs.begin(), ownMACs.end()) {}

bool VendorLookup::IsOwnMAC(std::string_view mac) const { return ownMACs_.contains(LowerCase(mac)); }

std::string VendorLookup::LookupVendor(std::string_view mac) const {
  if (mac.empty() || mac == "00:00:00:00:00:00") return std::string(kUnknown);
  if (mac.size() != 17) return std::string(kUnknownVendor);
  int hi = HexDigit(mac[0]), lo = HexDigit(mac[1]);
  if (hi >= 0 && lo >= 0 && ((hi << 4 | lo) & 0x02) != 0) {
    return std::string(IsOwnMAC(mac) ? kGateway : kUnregistered);
  }
  // Only colons are separators: any other character stays in the key, which then matches nothing.
  std::string key;
  for (char c : mac.substr(0, 8)) {
    if (c != ':') key.push_back(Lower(c));
  }
  if (auto name = FindVendor(table_, key)) return std::string(*name);
  return std::string(kUnknownVendor);
}

std::set<std::string> OwnMACs(const std::vector<platform::Adapter>& adapters) {
  std::set<std::string> out;
  for (const auto& a : adapters) {
    if (!a.mac.empty()) out.insert(LowerCase(a.mac));
  }
  return out;
}

const VendorLookup& Default() {
  static const VendorLookup lookup = [] {
    auto adapters = platform::Adapters();
    return VendorLookup(kRegistryTable, adapters ? OwnMACs(*adapters) : std::set<std::string>{});
  }();
  return lookup;
}

std::string LookupVendor(std::string_view mac) { return Default().LookupVendor(mac); }

bool IsOwnMAC(std::string_view mac) { return Default().IsOwnMAC(mac); }

}  // namespace lumarest::oui
