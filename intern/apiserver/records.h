#pragma once
// The two-sided connection test's records as they travel over HTTP, and the body a caller may post to
// the identity path.
#include <string>
#include <string_view>

#include "intern/common/fields.h"
#include "intern/common/result.h"
#include "intern/models/exchange-records.h"

namespace lumarest::apiserver {

struct PeerIDdata {
  std::string NodeID;
  std::string GUID;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("NodeID", &PeerIDdata::NodeID), common::Field("GUID", &PeerIDdata::GUID));
  }
};

// The shared records: one form on every path they travel.
using ConnTestRequest = models::ConnTestRequest;
using ConnTestResponse = models::ConnTestResponse;

// Compact JSON.
std::string EncodeConnTestRequest(const ConnTestRequest& r);
std::string EncodeConnTestResponse(const ConnTestResponse& r);

// Outside bytes: at most maxBytes, nesting bounded. kInvalid names a syntax or size fault,
// kOther a value of the wrong kind.
common::Result<ConnTestRequest> DecodeConnTestRequest(std::string_view text, std::size_t maxBytes);
common::Result<ConnTestResponse> DecodeConnTestResponse(std::string_view text, std::size_t maxBytes);
common::Result<PeerIDdata> DecodePeerIDdata(std::string_view text, std::size_t maxBytes);

// The identity reply of "/": "<GUID> Hello Lumarest!". marked: the marker is in the body; word:
// the text before the first blank when marked (at most 64 characters), else empty.
struct IdentityReply {
  bool marked = false;
  std::string word;
};
IdentityReply ParseIdentityReply(std::string_view body);

}  // namespace lumarest::apiserver
