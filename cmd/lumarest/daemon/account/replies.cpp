#include "cmd/lumarest/daemon/account/replies.h"

#include <string>

#include "intern/common/bounded-json.h"
#include "intern/logging/logging.h"

namespace lumarest::daemon {

namespace {

// What went wrong, in the words the user sees: a syntax error is "not JSON" whatever the parser
// says; a text past its bounds says which bound.
std::string Why(std::string_view body, const common::JsonLimits& limits, const common::Error& parseError,
                const char* notJson) {
  return common::CheckJsonBounds(body, limits).ok() ? std::string(notJson) : parseError.Message();
}

}  // namespace

common::Result<nlohmann::ordered_json> ParseLoginReply(std::string_view body) {
  const common::JsonLimits limits{.maxBytes = common::kMaxServerReplyJson};
  auto answer = common::ParseOrderedJson(body, limits);
  if (!answer || !answer->is_object()) {
    const std::string why = answer ? std::string("the reply is not a JSON object")
                                   : Why(body, limits, answer.error(), "invalid character in the reply, not JSON");
    logging::Debugf("daemon", "failed to parse response: {}", why);
    return common::Error("failed to parse response: " + why, common::ErrorKind::kInvalid);
  }
  return std::move(*answer);
}

common::Result<nlohmann::ordered_json> ParsePingReply(std::string_view body) {
  const common::JsonLimits limits{.maxBytes = common::kMaxSmallReplyJson};
  auto answer = common::ParseOrderedJson(body, limits);
  if (!answer || !answer->is_object())
    return common::Error("failed to decode ping response: " +
                         (answer ? std::string("not a JSON object") : Why(body, limits, answer.error(), "not JSON")));
  return std::move(*answer);
}

}  // namespace lumarest::daemon
