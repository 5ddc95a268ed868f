#pragma once
// The system's adapter table (GetAdaptersAddresses), shared by the Windows host-network and device code.
#include <cstdint>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::wireguard {

// Fills buf with the table; the caller walks its IP_ADAPTER_ADDRESSES list while buf lives.
common::Status ListAdapters(std::vector<std::uint8_t>& buf);

}  // namespace lumarest::wireguard
