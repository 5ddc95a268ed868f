#include "intern/apiserver/records.h"

#include <algorithm>

#include "intern/models/json-record.h"

namespace lumarest::apiserver {

namespace {
template <typename R>
common::Result<R> Decode(std::string_view text, std::size_t maxBytes) {
  auto j = models::json::ParseText(text, {.maxBytes = maxBytes});
  if (!j) return j.error();
  if (!j->is_object())
    return common::Error("cannot unmarshal " + std::string(models::json::KindName(*j)) + " into a record",
                         common::ErrorKind::kOther);
  R r;
  if (auto st = models::json::DecodeRecord(*j, r, "record"); !st.ok())
    return common::Error(st.error().Message(), common::ErrorKind::kOther);
  return r;
}
}  // namespace

std::string EncodeConnTestRequest(const ConnTestRequest& r) { return models::json::ToText(r, -1); }
std::string EncodeConnTestResponse(const ConnTestResponse& r) { return models::json::ToText(r, -1); }

common::Result<ConnTestRequest> DecodeConnTestRequest(std::string_view text, std::size_t maxBytes) {
  return Decode<ConnTestRequest>(text, maxBytes);
}
common::Result<ConnTestResponse> DecodeConnTestResponse(std::string_view text, std::size_t maxBytes) {
  return Decode<ConnTestResponse>(text, maxBytes);
}
common::Result<PeerIDdata> DecodePeerIDdata(std::string_view text, std::size_t maxBytes) {
  return Decode<PeerIDdata>(text, maxBytes);
}

IdentityReply ParseIdentityReply(std::string_view body) {
  IdentityReply r;
  r.marked = body.find("Hello Lumarest!") != std::string_view::npos;
  if (r.marked) r.word = std::string(body.substr(0, std::min<std::size_t>(body.find(' '), 64)));
  return r;
}

}  // namespace lumarest::apiserver
