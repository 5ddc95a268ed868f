#pragma once
// The cross-platform WireGuard control protocol (get=1 / set=1), keys in hex.
#include <string>
#include <string_view>

#include "intern/common/result.h"
#include "intern/wireguard/device.h"

namespace lumarest::wireguard {

// The whole "set=1" request with its final empty line. A change that the device would refuse
// part-way (it applies a failing request up to the bad line) is rejected here as kInvalid.
common::Result<std::string> EncodeSetRequest(const DeviceChange& change);
// The answer to "get=1" up to and including "errno=N"; the device's public key is derived.
// Without peers only the device's own fields are read (the peer lines are passed over unchecked).
common::Result<Device> ParseGetResponse(std::string_view text, bool withPeers = true);
// The errno of an answer to "set=1" (0 is success).
common::Status ParseSetResponse(std::string_view text);

}  // namespace lumarest::wireguard
