#pragma once
// Alert webhooks: which destinations receive an alert, and the one POST to each.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/result.h"
#include "intern/models/alerts.h"
#include "intern/models/config.h"
#include "intern/netwk/http-client.h"

namespace lumarest::peerstate {

inline constexpr std::chrono::milliseconds AlertPostTimeout{3000};

inline constexpr std::int64_t kEventConnected = 1;
inline constexpr std::int64_t kEventDisconnected = 2;
inline constexpr std::int64_t kEventTest = 3;

// Trimmed and lower-cased; "edge" becomes "edgenode".
std::string normalizeNodeType(std::string_view type);
// Whether a comma-separated list of device types names this device type; an empty one names none.
bool wantsNodeType(std::string_view types, std::string_view deviceType);

// Scheme and host only: a webhook's path and query often carry its token.
std::string WebhookLogURL(std::string_view url);

// The alert as posted: one blank per level, keys in record order, Created with the local offset.
common::Result<std::string> EncodeAlert(const models::Alert& alert);

// RFC 3339 with the fraction digits needed and this computer's UTC offset.
std::string FormatTimeLocal(common::TimePoint t);

class Webhooks {
 public:
  using ClientFactory = std::function<std::unique_ptr<netwk::HttpClient>(std::chrono::milliseconds limit)>;

  // Posts over the host's routing (not the server dialler) within the limit.
  Webhooks() : Webhooks(AlertPostTimeout) {}
  explicit Webhooks(std::chrono::milliseconds limit, ClientFactory client = {});

  // One POST; only 200 succeeds ("HTTP %d" otherwise). An API key goes only over https or to a
  // loopback host: otherwise nothing is sent and the error is of kind kDenied.
  common::Status postAlert(const std::string& url, const std::string& apiKey, const std::string& body) const;

  // Posts to every webhook with a URL whose types name the device type, one after the other
  // (a stop ends the round before the next one); the number posted to.
  int sendAlert(bool enabled, const std::vector<models::Webhook>& webhooks, const std::string& deviceType,
                const models::Alert& alert, std::stop_token stop = {}) const;

  // A test alert to every webhook whatever its URL and types, alerts on or off; one result each.
  std::vector<common::Status> TestWebhooks(const std::vector<models::Webhook>& webhooks, const std::string& sourceID,
                                           const std::string& sourceName) const;

  std::chrono::milliseconds Limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
  ClientFactory client_;
};

// The command line's webhook test, with the fixed post limit.
std::vector<common::Status> TestWebhooks(const std::vector<models::Webhook>& webhooks, const std::string& sourceID,
                                         const std::string& sourceName);

}  // namespace lumarest::peerstate
