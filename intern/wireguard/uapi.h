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

// Gathers one answer from the reads of a connection, up to its "errno=N" line and the empty line
// after it. With dropPeers the peers that follow the device's own fields are dropped as they
// arrive: the text keeps those fields and the errno line.
class AnswerReader {
 public:
  AnswerReader(bool dropPeers, std::size_t maxBytes) : dropPeers_(dropPeers), maxBytes_(maxBytes) {}
  // One read's bytes: true once the answer is whole; an error once more than maxBytes arrived.
  common::Result<bool> Take(std::string_view bytes);
  std::string& Text() { return out_; }

 private:
  bool dropPeers_;
  std::size_t maxBytes_;
  std::size_t total_ = 0, searched_ = 0, errnoAt_ = std::string::npos;
  bool dropping_ = false;
  std::string out_;
  std::string rest_;  // while dropping: the bytes not yet searched for the errno line
};

}  // namespace lumarest::wireguard
