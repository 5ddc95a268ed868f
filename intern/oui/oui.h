#pragma once
// MAC address to adapter maker, with fixed answers for what the registry cannot say.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "intern/oui/vendor-table.h"
#include "intern/platform/adapters.h"

namespace lumarest::oui {

inline constexpr std::string_view kUnknown = "Unknown";
inline constexpr std::string_view kGateway = "Lumarest Gateway";
inline constexpr std::string_view kUnregistered = "Unregistered Device";
inline constexpr std::string_view kUnknownVendor = "Unknown Vendor";

class VendorLookup {
 public:
  // ownMACs: this host's hardware addresses, lower case, colon form.
  VendorLookup(const Table& table, std::set<std::string> ownMACs);

  // The vendor name, or one of the fixed answers above. Takes the 17-character colon form.
  std::string LookupVendor(std::string_view mac) const;
  // True when the lower-case form of mac is one of this host's adapters.
  bool IsOwnMAC(std::string_view mac) const;

 private:
  const Table& table_;
  std::set<std::string, std::less<>> ownMACs_;
};

// The hardware addresses of the given interfaces; interfaces without one add nothing.
std::set<std::string> OwnMACs(const std::vector<platform::Adapter>& adapters);

// The process-wide lookup: the built-in registry and the interfaces listed on first use (none when the
// list cannot be read). Never refreshed.
const VendorLookup& Default();
std::string LookupVendor(std::string_view mac);
bool IsOwnMAC(std::string_view mac);

}  // namespace lumarest::oui
