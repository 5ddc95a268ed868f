#pragma once
// The records of the two-sided connection test as they travel over HTTP (and the signal channel),
// and the body a caller may post to the identity path.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "intern/common/fields.h"
#include "intern/common/result.h"

namespace lumarest::apiserver {

struct PeerIDdata {
  std::string NodeID;
  std::string GUID;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("NodeID", &PeerIDdata::NodeID), common::Field("GUID", &PeerIDdata::GUID));
  }
};

struct ConnTestRequest {
  std::string NodeID;
  std::string GUID;
  std::string TestType;
  bool Enable = false;
  std::int64_t Duration = 0;  // seconds
  std::map<std::string, std::string> Params;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("NodeID", &ConnTestRequest::NodeID),
                           common::Field("GUID", &ConnTestRequest::GUID),
                           common::Field("TestType", &ConnTestRequest::TestType),
                           common::Field("Enable", &ConnTestRequest::Enable),
                           common::Field("Duration", &ConnTestRequest::Duration, common::kOmitEmpty),
                           common::Field("Params", &ConnTestRequest::Params, common::kOmitEmpty));
  }
};

struct ConnTestResponse {
  std::string GUID;
  std::string Status;
  std::string Message;
  std::string Error;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("GUID", &ConnTestResponse::GUID),
                           common::Field("Status", &ConnTestResponse::Status),
                           common::Field("Message", &ConnTestResponse::Message),
                           common::Field("Error", &ConnTestResponse::Error, common::kOmitEmpty));
  }
  bool operator==(const ConnTestResponse& o) const { return common::FieldsEqual(*this, o); }
};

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
